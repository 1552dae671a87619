// Test driver: opens an archive, registers the Deflate decoder and extracts it into the
// working directory (or --target DIR), as the update run does. Prints the error text on
// standard output and ends with status 1 on failure, 0 on success.
//   zip_driver <archive> [--workers N] [--target DIR]
#include <string>
#include <vector>

#include "common/process.h"
#include "common/stdio.h"
#include "vesk-updater/zip/zip.h"

int vesk::ProgramMain(std::vector<std::string>& args) {
  if (args.size() < 2) {
    vesk::WriteStderr("usage: zip_driver <archive> [--workers N] [--target DIR]\n");
    return 2;
  }
  zip::Options opts;
  std::string target = ".";
  for (size_t i = 2; i + 1 < args.size(); i += 2) {
    if (args[i] == "--workers") opts.workers = std::stoi(args[i + 1]);
    if (args[i] == "--target") target = args[i + 1];
  }
  auto ex = zip::Extractor::Open(args[1], target, opts);
  if (!ex) {
    vesk::WriteStdout(ex.error().message + "\n");
    return 1;
  }
  (*ex)->RegisterDecompressor(zip::kMethodDeflate, zip::Deflate());
  zip::CancelToken never;
  if (auto st = (*ex)->Extract(never); !st) {
    vesk::WriteStdout(st.error().message + "\n");
    return 1;
  }
  (void)(*ex)->Close();
  return 0;
}
