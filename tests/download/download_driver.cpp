// Drives the download operations from the command line for the black-box tests:
//   download_driver [-v] get <file> <url>
//   download_driver [-v] verify <file> <sum>
//   download_driver [-v] run <file> <url> <sum>   (get, then verify)
// The operations write their own lines on standard output; the driver reports each
// result on standard error ("ok <value>" or "error <text>") and ends with status 0
// when all succeeded, 3 when one returned an error.
#include <string>
#include <vector>

#include "common/process.h"
#include "vesk-updater/download/download.h"
#include "vesk-updater/log/log.h"

namespace {

int Usage() {
  vesk::WriteStderr("usage: download_driver [-v] get FILE URL | verify FILE SUM | run FILE URL SUM\n");
  return 2;
}

bool Get(const std::string& file, const std::string& url) {
  auto got = download::FromURL(file, url);
  if (!got) {
    vesk::WriteStderr("error " + got.error().message + "\n");
    return false;
  }
  vesk::WriteStderr("ok " + *got + "\n");
  return true;
}

bool Verify(const std::string& file, const std::string& sum) {
  auto ok = download::VerifyChecksum(file, sum);
  if (!ok) {
    vesk::WriteStderr("error " + ok.error().message + "\n");
    return false;
  }
  vesk::WriteStderr("ok\n");
  return true;
}

}  // namespace

int vesk::ProgramMain(std::vector<std::string>& args) {
  vesk::InitStdio();
  logging::UseLogWriter();
  size_t i = 1;
  if (i < args.size() && args[i] == "-v") {
    download::Verbose = true;
    ++i;
  }
  if (i >= args.size()) return Usage();
  const std::string op = args[i++];
  const size_t left = args.size() - i;
  if (op == "get" && left == 2) return Get(args[i], args[i + 1]) ? 0 : 3;
  if (op == "verify" && left == 2) return Verify(args[i], args[i + 1]) ? 0 : 3;
  if (op == "run" && left == 3) return Get(args[i], args[i + 1]) && Verify(args[i], args[i + 2]) ? 0 : 3;
  return Usage();
}
