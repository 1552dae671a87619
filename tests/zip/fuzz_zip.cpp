// Fuzz target: the central-directory reader over the input, then the extraction of the
// input as a package into a fresh temporary directory. Nothing may appear beside the
// target directory.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "vesk-updater/zip/archive.h"
#include "tests/zip/test_util.h"
#include "vesk-updater/zip/zip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  zip::testutil::MemReader mem(bytes);
  auto entries = zip::ReadDirectory(mem);
  if (!entries) return 0;
  for (const auto& e : *entries) {
    (void)zip::Classify(e);
    (void)zip::ModTime(e);
    (void)zip::CheckExtraArea(e.extra);
    (void)zip::CheckOwnership(e.extra);
  }

  zip::testutil::TempDir dir;
  const auto target = dir.path() / "t";
  std::filesystem::create_directory(target);
  zip::testutil::WriteBytes(dir.path() / "pkg.zip", bytes);
  zip::Options options;
  options.workers = 2;
  auto ex = zip::Extractor::Open(zip::testutil::TempDir::U8(dir.path() / "pkg.zip"),
                                 zip::testutil::TempDir::U8(target), options);
  if (!ex) return 0;
  (*ex)->RegisterDecompressor(zip::kMethodDeflate, zip::Deflate());
  zip::CancelToken never;
  (void)(*ex)->Extract(never);
  (void)(*ex)->Close();
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    const auto name = e.path().filename();
    if (name != "t" && name != "pkg.zip") std::abort();  // written outside the target
  }
  return 0;
}
