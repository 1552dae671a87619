// The extractor's test scaffolding: a scratch area with a target directory that runs one
// extraction, entry attribute constants, link helpers and the platform's separator.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "tests/zip/test_util.h"
#include "vesk-updater/zip/fs.h"
#include "vesk-updater/zip/zip.h"

namespace zip::testutil {

namespace fs = std::filesystem;

inline constexpr uint32_t kFile644 = 0100644u << 16;
inline constexpr uint32_t kDir755 = 040755u << 16;
inline constexpr uint32_t kLink = 0120777u << 16;

inline std::string Le32(uint32_t v) {
  std::string s;
  Put32(s, v);
  return s;
}
inline std::string Ut(uint32_t t) { return Field(0x5455, "\x01" + Le32(t)); }

inline int64_t MTime(const fs::path& p) {
  auto ft = fs::last_write_time(p);
  auto sys = std::chrono::file_clock::to_sys(ft);
  return std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count();
}
inline bool Writable(const fs::path& p) {
  return (fs::status(p).permissions() & fs::perms::owner_write) != fs::perms::none;
}

// Links made through our own layer (the C++ library of the Windows build has none).
inline vesk::Status MakeLink(const std::string& text, const fs::path& at) {
  return NativeFileSystem()->Symlink(text, TempDir::U8(at));
}

// Empty when directory links can be made and followed here, else why not.
inline std::string NoSymlinks() {
  static const std::string why = [] {
    TempDir d;
    fs::create_directory(d.path() / "dir");
    auto st = MakeLink(TempDir::U8(d.path() / "dir"), d.path() / "probe");
    if (!st) return "this system cannot create symbolic links here: " + st.error().message;
    WriteBytes(d.path() / "probe" / "f", "x");
    if (ReadBytes(d.path() / "dir" / "f") != "x")
      return std::string("creating a symbolic link reports success but no link appears (wine's stub)");
    return std::string();
  }();
  return why;
}
inline bool SymlinksWork() { return NoSymlinks().empty(); }
#define REQUIRE_SYMLINKS() \
  if (!SymlinksWork()) GTEST_SKIP() << NoSymlinks()

inline const bool kWindows = NativeFileSystem()->Style() == vesk::path::Style::kWindows;
inline std::string Sep() { return kWindows ? "\\" : "/"; }

// A scratch area: the package beside the target directory t.
struct Scratch {
  TempDir dir;
  fs::path target = dir.path() / "t";
  Scratch() { fs::create_directory(target); }
  std::string T() const { return TempDir::U8(target); }
  std::string P() const { return dir.str(); }
  std::string In(const std::string& rel) const { return T() + Sep() + rel; }
  // An expected text with the scratch area's paths put in: {T} the target directory, {PP}
  // the scratch directory's parent, {P} the scratch directory (its physical location with
  // physicalP, else as given), and "/" as this system's separator.
  std::string Expand(std::string text, bool physicalP = false) const {
    auto put = [&](const std::string& from, const std::string& to) {
      for (size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
    };
    put("{T}", T());
    put("{PP}", TempDir::U8(dir.path().parent_path()));
    put("{P}", physicalP ? TempDir::U8(fs::canonical(dir.path())) : P());
    if (kWindows) put("/", "\\");
    return text;
  }
  // The whole-entry decoding of the runs (unset: the extractor's own limit; 0: streaming
  // only), and the count of entries that went its way.
  std::optional<uint64_t> wholeLimit;
  WholeCounts whole;

  // at: where bytes lie in the package (see testutil::Build's base).
  vesk::Status Run(const std::string& bytes, int workers = 2, std::shared_ptr<FileSystem> layer = nullptr,
                   uint64_t at = 0) {
    const fs::path pkg = dir.path() / "pkg.zip";
    WriteBytes(pkg, bytes, at);
    auto ex = Extractor::Open(TempDir::U8(pkg), T(), Options{workers, layer, wholeLimit, &whole});
    if (!ex) return vesk::Fail(ex.error());
    (*ex)->RegisterDecompressor(kMethodDeflate, Deflate());
    CancelToken never;
    auto st = (*ex)->Extract(never);
    (void)(*ex)->Close();
    return st;
  }
};

}  // namespace zip::testutil
