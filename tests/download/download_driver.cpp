// Drives the download operations from the command line for the black-box tests:
// (-t after -v: tell how the sum was taken)
//   download_driver [-v] get <file> <url>
//   download_driver [-v] verify <file> <sum>
//   download_driver [-v] run <file> <url> <sum>   (get, then verify)
//   download_driver [-v] hold <file> <sum> <ms>   (verify, then hold the file that long)
// The operations write their own lines on standard output; the driver reports each
// result on standard error ("ok <value>" or "error <text>") and ends with status 0
// when all succeeded, 3 when one returned an error.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/process.h"
#include "common/stdio.h"
#include "vesk-updater/download/download.h"
#include "vesk-updater/download/download_internal.h"
#include "vesk-updater/log/log.h"

namespace {

bool trace = false;
// What "run" passes from its download to its verification, as the update run does.
download::Downloaded downloaded;

int Usage() {
  vesk::WriteStderr("usage: download_driver [-v] get FILE URL | verify FILE SUM | run FILE URL SUM | hold FILE SUM MS\n");
  return 2;
}

bool Get(const std::string& file, const std::string& url) {
  auto got = download::FromURL(file, url, &downloaded);
  if (!got) {
    vesk::WriteStderr("error " + got.error().message + "\n");
    return false;
  }
  vesk::WriteStderr("ok " + *got + "\n");
  return true;
}

// Reports the verification ("ok"; with -t "ok read" when the file was read to digest it,
// "ok digest" when the download's digest was taken) and keeps the file held for holdMs
// milliseconds.
bool Verify(const std::string& file, const std::string& sum, int holdMs = 0) {
  const uint64_t reads = download::filesDigestedByReading;
  auto ok = download::VerifyChecksum(file, sum, &downloaded);
  if (!ok) {
    vesk::WriteStderr("error " + ok.error().message + "\n");
    return false;
  }
  if (!trace) vesk::WriteStderr("ok\n");
  else vesk::WriteStderr(download::filesDigestedByReading != reads ? "ok read\n" : "ok digest\n");
  if (holdMs > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(holdMs));
    vesk::WriteStderr("released\n");
  }
  return true;
}

}  // namespace

int vesk::ProgramMain(std::vector<std::string>& args) {
  vesk::InitStdio();
  vesk::logging::UseLogWriter();
  size_t i = 1;
  if (i < args.size() && args[i] == "-v") {
    download::Verbose = true;
    ++i;
  }
  if (i < args.size() && args[i] == "-t") {
    trace = true;
    ++i;
  }
  if (i >= args.size()) return Usage();
  const std::string op = args[i++];
  const size_t left = args.size() - i;
  if (op == "get" && left == 2) return Get(args[i], args[i + 1]) ? 0 : 3;
  if (op == "verify" && left == 2) return Verify(args[i], args[i + 1]) ? 0 : 3;
  if (op == "hold" && left == 3) return Verify(args[i], args[i + 1], std::stoi(args[i + 2])) ? 0 : 3;
  if (op == "run" && left == 3) return Get(args[i], args[i + 1]) && Verify(args[i], args[i + 2]) ? 0 : 3;
  return Usage();
}
