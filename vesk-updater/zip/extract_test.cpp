// The extractor's passes, through real directories: content, kinds and metadata of a whole
// run, how names become paths, every failure text, the order of the file calls, and the
// Windows path rules on any host.
#include <gtest/gtest.h>

#if defined(__linux__)
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "common/process.h"
#include "common/text.h"
#include "tests/zip/scratch.h"
#include "tests/zip/test_util.h"
#include "vesk-updater/zip/fs.h"
#include "vesk-updater/zip/zip.h"

namespace zip {
namespace {

using namespace testutil;

TEST(Extract, WritesFilesDirectoriesAndMetadata) {
  Scratch s;
  const std::string big(200000, 'b');
  std::vector<Crafted> entries = {
      {.name = "docs/", .attrs = kDir755, .extra = Ut(1300000000)},
      {.name = "docs/readme.txt", .data = "hello\n", .method = 8, .extra = Ut(1400000000)},
      {.name = "docs/big.bin", .data = big, .method = 8},
      {.name = "ro.txt", .data = "read only", .attrs = 0100444u << 16},
      {.name = "dos-ro.txt", .data = "dos", .host = 0, .attrs = 0x21},
      {.name = "nobits.txt", .data = "host 10", .host = 10, .attrs = 0},
      {.name = "empty", .data = ""},
      {.name = "deep/er/tree/x.txt", .data = "x"},
      {.name = "stored-dd.txt", .data = "descriptor", .descriptor = true},
      {.name = "deflated-dd-nosig.txt", .data = "descriptor2", .method = 8, .descriptor = true,
       .descriptorSig = false},
      {.name = "z64.txt", .data = "zip64 entry", .method = 8, .zip64 = true},
      {.name = "dos-time.txt", .data = "t", .host = 0, .attrs = 0x20,
       .dosDate = (30 << 9) | (7 << 5) | 6, .dosTime = (12 << 11)},
  };
  auto st = s.Run(Build(entries));
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(ReadBytes(s.target / "docs" / "readme.txt"), "hello\n");
  EXPECT_EQ(ReadBytes(s.target / "docs" / "big.bin"), big);
  EXPECT_EQ(ReadBytes(s.target / "deep" / "er" / "tree" / "x.txt"), "x");
  EXPECT_EQ(ReadBytes(s.target / "stored-dd.txt"), "descriptor");
  EXPECT_EQ(ReadBytes(s.target / "deflated-dd-nosig.txt"), "descriptor2");
  EXPECT_EQ(ReadBytes(s.target / "z64.txt"), "zip64 entry");
  EXPECT_TRUE(fs::is_regular_file(s.target / "empty"));
  EXPECT_EQ(fs::file_size(s.target / "empty"), 0u);
  EXPECT_EQ(MTime(s.target / "docs" / "readme.txt"), 1400000000);
  // The directory entry comes before its files and still keeps its own time.
  EXPECT_EQ(MTime(s.target / "docs"), 1300000000);
  // MS-DOS time read as UTC: 2010-07-06 12:00:00Z.
  EXPECT_EQ(MTime(s.target / "dos-time.txt"), 1278417600);
  EXPECT_TRUE(Writable(s.target / "docs" / "readme.txt"));
  EXPECT_FALSE(Writable(s.target / "ro.txt"));
  EXPECT_FALSE(Writable(s.target / "dos-ro.txt"));
  EXPECT_FALSE(Writable(s.target / "nobits.txt"));
  // Parents made on the way get no time from the archive.
  EXPECT_GT(MTime(s.target / "deep"), 1600000000);
  if (!kWindows) {
    EXPECT_EQ(fs::status(s.target / "docs").permissions() & fs::perms::all, fs::perms(0755));
    EXPECT_EQ(fs::status(s.target / "ro.txt").permissions() & fs::perms::all, fs::perms(0444));
  }
}

TEST(Extract, NamesAreJoinedInsideTheTarget) {
  Scratch s;
  std::vector<Crafted> entries = {
      {.name = "/abs.txt", .data = "1"},
      {.name = "\\back.txt", .data = "2"},
      {.name = "sub/../up.txt", .data = "3"},
      {.name = "a\\b\\c.txt", .data = "4"},
      {.name = "fran\x87" "ais", .data = "5"},
      {.name = "../fifo", .attrs = 010644u << 16},  // skipped without a look at its name
      {.name = "/dev/null-like", .attrs = 020644u << 16},
  };
  auto st = s.Run(Build(entries));
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(ReadBytes(s.target / "abs.txt"), "1");
  EXPECT_EQ(ReadBytes(s.target / "back.txt"), "2");
  EXPECT_EQ(ReadBytes(s.target / "up.txt"), "3");
  EXPECT_EQ(ReadBytes(s.target / "a" / "b" / "c.txt"), "4");
  EXPECT_EQ(ReadBytes(s.target / TempDir::FromU8("fran\xef\xbf\xbd" "ais")), "5");
  EXPECT_FALSE(fs::exists(s.dir.path() / "fifo"));
  EXPECT_FALSE(fs::exists(s.target / "dev"));
}

TEST(Extract, EmptyArchiveChangesNothing) {
  Scratch s;
  ASSERT_TRUE(s.Run(Build({})));
  EXPECT_TRUE(fs::is_empty(s.target));
}

// Each row of the failure table, from crafted archives. {T} and {P} stand for the target
// directory and its parent, / for the separator. Every row runs on both ways of decoding:
// streaming only, and whole entries where the sizes allow, which must end with the same
// text (byte for byte, the decoder's offset included); the rows marked so must have gone
// to the whole-entry decoder.
TEST(Extract, FailureTexts) {
  const std::string text = "The quick brown fox jumps over the lazy dog. ";
  std::string longText;
  for (int i = 0; i < 100; ++i) longText += text + std::to_string(i);
  const std::string deflated = testutil::RawDeflate(longText);
  std::string corrupt = deflated;
  corrupt[0] = static_cast<char>(0xFF);  // reserved block type 3
  std::string corruptMidway = deflated;
  for (size_t i = deflated.size() / 2; i < deflated.size() / 2 + 8; ++i) corruptMidway[i] = static_cast<char>(0xA5);
  // An entry that lies first in the package, beside the one that fails: the two share
  // one batch and so one read of the package; the failure must be the same.
  const Crafted lead{.name = "lead.txt", .data = "read along"};
  const size_t leadLocal = 30 + lead.name.size() + lead.data.size();
  Crafted cutDescriptor{.name = "dd.txt", .data = longText, .method = 8, .descriptor = true};
  {
    // Its compressed size is stretched so the descriptor would start 8 bytes before the end.
    const size_t size = Build({cutDescriptor}).size();
    cutDescriptor.csize = size - 8 - (30 + 6);
  }
  Crafted cutDescriptorBehindLead = cutDescriptor;
  cutDescriptorBehindLead.csize = Build({lead, cutDescriptor}).size() - 8 - (30 + 6) - leadLocal;
  struct Case {
    const char* what;
    std::vector<Crafted> entries;
    std::string want;  // exact text; a trailing '*' compares the prefix
    bool decodes = false;  // the failing entry reaches the whole-entry decoder
  } cases[] = {
      {"method 12", {{.name = "a", .data = "x", .method = 12}}, "zip: unsupported compression algorithm"},
      {"method 14", {{.name = "a", .data = "x", .method = 14}}, "zip: unsupported compression algorithm"},
      {"method 99", {{.name = "a", .data = "x", .method = 99, .flags = 1}}, "zip: unsupported compression algorithm"},
      {"crc mismatch", {{.name = "a", .data = "x", .crc = 7}}, "zip: checksum error"},
      {"descriptor crc differs", {{.name = "a", .data = "x", .descriptor = true, .descriptorCrc = 9}},
       "zip: checksum error"},
      {"data crc differs from descriptor", {{.name = "a", .data = "x", .descriptor = true, .crc = 5}},
       "zip: checksum error"},
      {"more bytes than recorded", {{.name = "a", .data = "xyz", .usize = 2}}, "unexpected EOF"},
      {"fewer bytes than recorded", {{.name = "a", .data = "xyz", .usize = 4}}, "unexpected EOF"},
      // Sizes past 4 GiB whose low 32 bits match the data: only 64-bit counts see the shortfall.
      {"fewer bytes than a size past 4 GiB", {{.name = "a", .data = "xyz", .usize = (1ull << 32) + 3, .zip64 = true}},
       "unexpected EOF"},
      {"deflated, fewer bytes than a size past 4 GiB",
       {{.name = "a", .data = longText, .method = 8, .usize = (1ull << 32) + longText.size(), .zip64 = true}},
       "unexpected EOF"},
      {"stored data cut by the end of the file, sizes past 4 GiB",
       {{.name = "a", .data = "xyz", .usize = (1ull << 32) + 3, .csize = (1ull << 32) + 3, .zip64 = true}},
       "unexpected EOF"},
      {"deflated, crc mismatch", {{.name = "a", .data = longText, .method = 8, .crc = 7}}, "zip: checksum error",
       true},
      {"deflated, descriptor crc differs",
       {{.name = "a", .data = longText, .method = 8, .descriptor = true, .descriptorCrc = 9}}, "zip: checksum error",
       true},
      {"deflated, data crc differs from descriptor",
       {{.name = "a", .data = longText, .method = 8, .descriptor = true, .crc = 5}}, "zip: checksum error", true},
      {"deflated, more bytes than recorded",
       {{.name = "a", .data = longText, .method = 8, .usize = longText.size() - 1}}, "unexpected EOF", true},
      {"deflated, fewer bytes than recorded",
       {{.name = "a", .data = longText, .method = 8, .usize = longText.size() + 1}}, "unexpected EOF", true},
      {"deflated, nothing recorded", {{.name = "a", .data = longText, .method = 8, .usize = 0}}, "unexpected EOF",
       true},
      {"deflate cut off", {{.name = "a", .data = longText, .method = 8, .raw = deflated.substr(0, 20)}},
       "unexpected EOF", true},
      {"deflate without its last byte",
       {{.name = "a", .data = longText, .method = 8, .raw = deflated.substr(0, deflated.size() - 1)}},
       "unexpected EOF", true},
      {"descriptor cut off", {cutDescriptor}, "unexpected EOF", true},
      {"descriptor cut off behind an entry", {lead, cutDescriptorBehindLead}, "unexpected EOF", true},
      {"bad deflate data", {{.name = "a", .data = longText, .method = 8, .raw = corrupt}},
       "flate: corrupt input before offset 1 (invalid block type)", true},
      // Whatever the streaming decoder makes of it, the whole-entry path gives the same.
      {"deflate data corrupt midway", {{.name = "a", .data = longText, .method = 8, .raw = corruptMidway}}, "*",
       true},
      {"local header signature", {{.name = "a", .data = "x", .badLocalSig = true}}, "zip: not a valid zip file"},
      // Offsets and sizes near 2^64 are checked against the package before any read.
      {"ZIP64 header offset 2^63", {{.name = "a", .data = "x", .offset = uint64_t{1} << 63, .zip64 = true}},
       "zip: not a valid zip file"},
      {"ZIP64 compressed size past the end",
       {{.name = "a", .data = longText, .method = 8, .csize = ~uint64_t{0}, .zip64 = true}}, "unexpected EOF"},
      {"compressed size wraps the descriptor offset",
       {{.name = "a", .data = longText, .method = 8, .descriptor = true, .csize = ~uint64_t{0} - 40, .zip64 = true}},
       "unexpected EOF"},
      {"extra overrun", {{.name = "a", .data = "x", .extra = std::string("\x55\x54\x09\x00\x01", 5)}},
       "unexpected EOF"},
      {"ownership layout", {{.name = "a", .data = "x", .extra = Field(0x7875, std::string("\x01\x09\x00", 3))}},
       "invalid extra field format"},
      {"dot-dot", {{.name = "ok", .data = "1"}, {.name = "../x.dll", .data = "x"}},
       "{P}/x.dll cannot be extracted outside of chroot ({T})"},
      {"sibling with the target's prefix", {{.name = "../t2/x.dll", .data = "x"}},
       "{P}/t2/x.dll cannot be extracted outside of chroot ({T})"},
      {"backslash dot-dot", {{.name = "..\\..\\x.dll", .data = "x"}},
       "{PP}/x.dll cannot be extracted outside of chroot ({T})"},
      {"link out", {{.name = "l", .data = "../target", .attrs = kLink}},
       "{P}/target cannot be extracted outside of chroot ({T})"},
      {"directory in the way of a file", {{.name = "full/", .attrs = kDir755}, {.name = "full/x", .data = "1"},
                                          {.name = "full", .data = "2", .attrs = kFile644}},
       "remove {T}/full: *"},
      {"parent is a file", {{.name = "f", .data = "1"}, {.name = "f/g", .data = "2"}}, "mkdir {T}/f: *"},
      {"judged directory replaced by a file",
       {{.name = "d/e/", .attrs = kDir755}, {.name = "d/e", .data = "1"}, {.name = "d/e/f", .data = "2"}},
       "mkdir {T}/d/e: *"},
  };
  for (const auto& c : cases) {
    for (bool behindLead : {false, true}) {
    // (The cut descriptor is measured from the package's end: its row behind an entry is
    // measured again.)
    if (behindLead && (c.entries[0].name == lead.name || c.entries[0].name == cutDescriptor.name)) continue;
    std::vector<Crafted> entries = c.entries;
    if (behindLead) entries.insert(entries.begin(), lead);
    // The text (the scratch area's path taken out) and what the failing entry "a" left on
    // disk, streaming only.
    std::string streamed, streamedFile;
    for (bool whole : {false, true}) {
    SCOPED_TRACE(std::string(c.what) + (behindLead ? ", behind an entry" : "") +
                 (whole ? ", whole entries" : ", streaming only"));
    Scratch s;
    if (!whole) s.wholeLimit = 0;
    auto st = s.Run(Build(entries), 1);
    ASSERT_FALSE(st);
    std::string shown = st.error().message;
    for (size_t at; (at = shown.find(s.P())) != std::string::npos;) shown.replace(at, s.P().size(), "{P}");
    const std::string file = fs::is_regular_file(s.target / "a") ? ReadBytes(s.target / "a") : "(none)";
    if (!whole) {
      streamed = shown;
      streamedFile = file;
      EXPECT_EQ(s.whole.tried, 0u);
    } else {
      EXPECT_EQ(shown, streamed);
      EXPECT_EQ(file, streamedFile);
      if (c.decodes) {
        EXPECT_GT(s.whole.tried, 0u);
      }
      EXPECT_EQ(s.whole.decoded, 0u);  // a failing entry is never decoded whole
    }
    std::string want = s.Expand(c.want);
    if (!want.empty() && want.back() == '*') {
      want.pop_back();
      EXPECT_EQ(st.error().message.substr(0, want.size()), want) << c.what << ": " << st.error().message;
    } else {
      EXPECT_EQ(st.error().message, want) << c.what << (behindLead ? " behind an entry" : "");
    }
    if (behindLead && c.entries[0].attrs != kLink) {
      EXPECT_EQ(ReadBytes(s.target / lead.name), lead.data) << c.what;
    }
    }
    }
  }
}

// The operating-system failures, injected into the file layer: "op path: reason".
TEST(Extract, FileLayerFailuresCarryOpAndPath) {
  const std::vector<Crafted> entries = {
      {.name = "d/", .attrs = kDir755},
      {.name = "d/f.txt", .data = std::string(70000, 'z'), .method = 8},
  };
  struct Case {
    const char* op;
    const char* suffix;
    const char* path;  // under the target
  } cases[] = {
      {"mkdir", "d", "d"},          {"remove", "f.txt", "d/f.txt"},  {"open", "f.txt", "d/f.txt"},
      {"write", "f.txt", "d/f.txt"}, {"close", "f.txt", "d/f.txt"}, {"chtimes", "f.txt", "d/f.txt"},
      {"chmod", "f.txt", "d/f.txt"}, {"chtimes", "d", "d"},         {"chmod", "d", "d"},
      {"lstat", "d", "d"},
  };
  for (const auto& c : cases) {
    Scratch s;
    auto layer = std::make_shared<testutil::FaultFs>(NativeFileSystem(), c.op, Sep() + c.suffix);
    auto st = s.Run(Build(entries), 2, layer);
    ASSERT_FALSE(st) << c.op;
    std::string rel = c.path;
    if (kWindows) rel = containment::NativeSeps(rel, vesk::path::Style::kWindows);
    EXPECT_EQ(st.error().message, std::string(c.op) + " " + s.In(rel) + ": injected fault");
  }
}

TEST(Extract, SymlinkFailureText) {
  Scratch s;
  auto layer = std::make_shared<testutil::FaultFs>(NativeFileSystem(), "symlink", Sep() + "l");
  auto st = s.Run(Build({{.name = "l", .data = "a/b", .attrs = kLink}}), 2, layer);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "symlink a/b " + s.In("l") + ": injected fault");
}

TEST(Extract, SymlinksInsideAreCreated) {
  REQUIRE_SYMLINKS();
  Scratch s;
  auto st = s.Run(Build({
      {.name = "lib/real.so", .data = "so"},
      {.name = "lib/link.so", .data = "real.so", .attrs = kLink},
      {.name = "bin/up", .data = "../lib", .attrs = kLink},
      {.name = "d1/d2/s", .data = "../..", .attrs = kLink},
      // Through the link to the top: lands in t/up/x, inside.
      {.name = "d1/d2/s/up/x", .data = "in"},
  }));
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_TRUE(fs::is_symlink(s.target / "lib" / "link.so"));
  EXPECT_EQ(ReadBytes(s.target / "lib" / "link.so"), "so");
  EXPECT_EQ(ReadBytes(s.target / "bin" / "up" / "real.so"), "so");
  EXPECT_EQ(ReadBytes(s.target / "up" / "x"), "in");
}

TEST(Extract, CancelledBeforeStartWritesNothing) {
  Scratch s;
  const fs::path pkg = s.dir.path() / "pkg.zip";
  WriteBytes(pkg, Build({{.name = "a", .data = "1"}}));
  auto ex = Extractor::Open(TempDir::U8(pkg), s.T());
  ASSERT_TRUE(ex);
  CancelToken stop;
  stop.cancelled = true;
  auto st = (*ex)->Extract(stop);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "zip: extraction cancelled");
  EXPECT_FALSE(fs::exists(s.target / "a"));
}

TEST(Extract, OpenFailures) {
  Scratch s;
  auto missing = Extractor::Open(TempDir::U8(s.dir.path() / "none.zip"), s.T());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message.substr(0, 5 + s.P().size()), "open " + s.P());
  WriteBytes(s.dir.path() / "bad.zip", "not a zip");
  auto bad = Extractor::Open(TempDir::U8(s.dir.path() / "bad.zip"), s.T());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "zip: not a valid zip file");
}

// Close releases the package and gives what closing its file said; called again it has
// nothing to release, and nothing can be extracted after it.
TEST(Extract, CloseReleasesThePackageAndReportsItsClose) {
  class CloseFails : public ForwardingFs {
   public:
    using ForwardingFs::ForwardingFs;
    vesk::Result<std::unique_ptr<ReaderAt>> OpenPackage(const std::string& p) override {
      auto r = ForwardingFs::OpenPackage(p);
      if (!r) return r;
      return std::unique_ptr<ReaderAt>(new Failing(std::move(*r), &closes));
    }
    int closes = 0;

   protected:
    std::optional<vesk::Error> Before(const std::string&, const std::string&) override { return std::nullopt; }

   private:
    struct Failing : ReaderAt {
      Failing(std::unique_ptr<ReaderAt> r, int* closes) : r(std::move(r)), closes(closes) {}
      vesk::Result<size_t> ReadAt(uint64_t off, void* buf, size_t n) override { return r->ReadAt(off, buf, n); }
      uint64_t Size() const override { return r->Size(); }
      vesk::Status Close() override {
        ++*closes;
        (void)r->Close();
        return vesk::Fail("close pkg.zip: Input/output error");
      }
      std::unique_ptr<ReaderAt> r;
      int* closes;
    };
  };
  Scratch s;
  const fs::path pkg = s.dir.path() / "pkg.zip";
  WriteBytes(pkg, Build({{.name = "a", .data = "1"}}));
  auto layer = std::make_shared<CloseFails>(NativeFileSystem());
  auto ex = Extractor::Open(TempDir::U8(pkg), s.T(), Options{1, layer});
  ASSERT_TRUE(ex);
  CancelToken never;
  ASSERT_TRUE((*ex)->Extract(never));
  auto closed = (*ex)->Close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message, "close pkg.zip: Input/output error");
  EXPECT_TRUE((*ex)->Close());
  EXPECT_EQ(layer->closes, 1);
  auto after = (*ex)->Extract(never);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message, "zip: extractor closed");
}

#if defined(__linux__)
// The real layer's package: its descriptor is closed by Close, not left for later.
TEST(Extract, CloseClosesThePackageFile) {
  auto openFiles = [] {
    int n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  Scratch s;
  const fs::path pkg = s.dir.path() / "pkg.zip";
  WriteBytes(pkg, Build({{.name = "a", .data = "1"}}));
  const int before = openFiles();
  auto ex = Extractor::Open(TempDir::U8(pkg), s.T());
  ASSERT_TRUE(ex);
  EXPECT_EQ(openFiles(), before + 1);
  ASSERT_TRUE((*ex)->Close());
  EXPECT_EQ(openFiles(), before);
}
#endif

// The order of the file calls, recorded: parents before entries, remove before create,
// file metadata after its content (through the open file, before it is closed), directory
// metadata after every file, nothing for a skipped entry.
TEST(Extract, OrderOfFileCalls) {
  Scratch s;
  auto rec = std::make_shared<testutil::RecordingFs>(NativeFileSystem());
  auto st = s.Run(Build({
                      {.name = "d/", .attrs = kDir755},
                      {.name = "d/e/f.txt", .data = std::string(40000, 'f')},
                      {.name = "fifo", .attrs = 010644u << 16},
                      {.name = "g.txt", .data = "g"},
                  }),
                  1, rec);
  ASSERT_TRUE(st) << st.error().message;
  std::vector<std::string> calls;
  for (const auto& c : rec->Calls())
    if (c.find("pkg.zip") == std::string::npos) calls.push_back(c);
  const std::string f = s.In(kWindows ? "d\\e\\f.txt" : "d/e/f.txt");
  const std::vector<std::string> want = {
      "mkdir " + s.In("d"),
      "mkdir " + s.In(kWindows ? "d\\e" : "d/e"),
      "remove " + f,
      "open " + f,
      "write " + f,
      "write " + f,
      "chtimes " + f,
      "chmod " + f,
      "close " + f,
      "remove " + s.In("g.txt"),
      "open " + s.In("g.txt"),
      "write " + s.In("g.txt"),
      "chtimes " + s.In("g.txt"),
      "chmod " + s.In("g.txt"),
      "close " + s.In("g.txt"),
      "chtimes " + s.In("d"),
      "chmod " + s.In("d"),
  };
  EXPECT_EQ(calls, want);
}

// Shows a directory of the real layer as drive Z: with Windows paths, so the extractor's
// Windows path rules (drive roots, backslashes, link texts) run on any host. caseBlind: as
// Windows, names that differ in letter case are one file (ASCII letters are lower-cased on
// the way to the host), and a file open for writing cannot be opened again ("sharing
// violation"), each file being held open a moment longer; stubLinks: as wine, making a link
// reports success and makes nothing.
class DriveZ : public FileSystem {
 public:
  explicit DriveZ(const std::string& root, bool caseBlind = false, bool stubLinks = false)
      : base_(NativeFileSystem()), root_(root), caseBlind_(caseBlind), stubLinks_(stubLinks) {
    realRoot_ = *base_->RealPath(root);
  }
  vesk::path::Style Style() const override { return vesk::path::Style::kWindows; }
  vesk::Result<std::unique_ptr<ReaderAt>> OpenPackage(const std::string& p) override {
    return base_->OpenPackage(Host(p));
  }
  vesk::Result<std::string> FullPath(const std::string& p) override { return vesk::path::Clean(p, Style()); }
  vesk::Result<FileKind> Lstat(const std::string& p) override { return base_->Lstat(Host(p)); }
  vesk::Result<FileKind> Stat(const std::string& p) override { return base_->Stat(Host(p)); }
  vesk::Result<std::string> RealPath(const std::string& p) override {
    auto r = base_->RealPath(Host(p));
    if (!r) return r;
    if (!containment::Contained(*r, realRoot_, base_->Style())) return "C:\\elsewhere" + Win(r->substr(0));
    return "Z:\\" + Win(r->substr(std::min(r->size(), realRoot_.size() + 1)));
  }
  vesk::Result<std::string> ReadLink(const std::string& p) override { return base_->ReadLink(Host(p)); }
  vesk::Result<bool> IsOwnProgram(const std::string&) override { return false; }
  vesk::Status MoveAside(const std::string& p) override { return base_->MoveAside(Host(p)); }
  vesk::Status MakeDir(const std::string& p) override { return base_->MakeDir(Host(p)); }
  vesk::Error NotADirectory(const std::string& op, const std::string& p) const override {
    return base_->NotADirectory(op, p);
  }
  vesk::Status Remove(const std::string& p) override { return base_->Remove(Host(p)); }
  vesk::Result<std::unique_ptr<WritableFile>> Create(const std::string& p, uint32_t perm) override {
    if (!caseBlind_) return base_->Create(Host(p), perm);
    const std::string host = Host(p);
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (!open_.insert(host).second) return vesk::Fail(vesk::Error{"open " + p + ": sharing violation", 32});
    }
    auto f = base_->Create(host, perm);
    if (!f) {
      std::lock_guard<std::mutex> lk(mu_);
      open_.erase(host);
      return f;
    }
    return std::unique_ptr<WritableFile>(new HeldFile(this, std::move(*f), host));
  }
  vesk::Status SetTimes(const std::string& p, Instant t) override { return base_->SetTimes(Host(p), t); }
  vesk::Status SetMode(const std::string& p, uint32_t perm) override { return base_->SetMode(Host(p), perm); }
  vesk::Status Symlink(const std::string& text, const std::string& p) override {
    if (stubLinks_) return {};
    return base_->Symlink(text, Host(p));
  }

 private:
  class HeldFile : public WritableFile {
   public:
    HeldFile(DriveZ* fs, std::unique_ptr<WritableFile> f, std::string host)
        : fs_(fs), f_(std::move(f)), host_(std::move(host)) {}
    vesk::Status Write(const void* d, size_t n) override { return f_->Write(d, n); }
    vesk::Status SetTimes(Instant t) override { return f_->SetTimes(t); }
    vesk::Status SetMode(uint32_t perm) override { return f_->SetMode(perm); }
    vesk::Status Close() override {
      vesk::SleepMilliseconds(20);  // the system's sleep: see common/process.h
      auto st = f_->Close();
      std::lock_guard<std::mutex> lk(fs_->mu_);
      fs_->open_.erase(host_);
      return st;
    }

   private:
    DriveZ* fs_;
    std::unique_ptr<WritableFile> f_;
    std::string host_;
  };
  std::string Host(const std::string& p) const {
    EXPECT_EQ(p.rfind("Z:\\", 0), 0u) << p;  // every path the extractor passes is absolute
    std::string rel = containment::NativeSeps(p.substr(3), base_->Style());
    if (caseBlind_) rel = vesk::AsciiLower(rel);
    return root_ + vesk::path::Sep(base_->Style()) + rel;
  }
  static std::string Win(const std::string& s) { return containment::NativeSeps(s, vesk::path::Style::kWindows); }
  std::shared_ptr<FileSystem> base_;
  std::string root_, realRoot_;
  const bool caseBlind_, stubLinks_;
  std::mutex mu_;
  std::set<std::string> open_;  // host paths open for writing
};

TEST(WindowsPaths, DriveRootAndDirectoryTargets) {
  struct Case {
    const char* what;
    const char* target;  // on drive Z:
    std::vector<Crafted> entries;
    const char* want;    // "" for success
    const char* written; // a file that must exist afterwards, under the drive
  } cases[] = {
      {"drive root: dot-dot stops at the root", "Z:\\", {{.name = "..\\..\\x.dll", .data = "x"}}, "", "x.dll"},
      {"drive root: nested", "Z:\\", {{.name = "a/b\\c.txt", .data = "c"}}, "", "a/b/c.txt"},
      {"leading backslash stays inside", "Z:\\App", {{.name = "\\x.dll", .data = "x"}}, "", "App/x.dll"},
      {"sibling sharing the prefix", "Z:\\App", {{.name = "..\\App2\\x.dll", .data = "x"}},
       "Z:\\App2\\x.dll cannot be extracted outside of chroot (Z:\\App)", nullptr},
      {"forward-slash dot-dot", "Z:\\App\\sub", {{.name = "../../x.dll", .data = "x"}},
       "Z:\\x.dll cannot be extracted outside of chroot (Z:\\App\\sub)", nullptr},
      {"link with a leading separator is drive-relative", "Z:\\App",
       {{.name = "l", .data = "/Windows", .attrs = kLink}},
       "Z:\\Windows cannot be extracted outside of chroot (Z:\\App)", nullptr},
      {"link with another drive", "Z:\\App", {{.name = "l", .data = "C:\\Windows", .attrs = kLink}},
       "C:\\Windows cannot be extracted outside of chroot (Z:\\App)", nullptr},
      {"link with backslash dot-dot", "Z:\\App", {{.name = "d/l", .data = "..\\..\\x", .attrs = kLink}},
       "Z:\\x cannot be extracted outside of chroot (Z:\\App)", nullptr},
  };
  for (const auto& c : cases) {
    TempDir drive;
    fs::create_directory(drive.path() / "App");
    fs::create_directory(drive.path() / "App" / "sub");
    WriteBytes(drive.path() / "pkg.zip", Build(c.entries));
    auto ex = Extractor::Open("Z:\\pkg.zip", c.target, Options{2, std::make_shared<DriveZ>(drive.str())});
    ASSERT_TRUE(ex) << c.what << ": " << ex.error().message;
    EXPECT_EQ((*ex)->TargetDir(), c.target) << c.what;
    (*ex)->RegisterDecompressor(kMethodDeflate, Deflate());
    CancelToken never;
    auto st = (*ex)->Extract(never);
    EXPECT_EQ(st ? "" : st.error().message, c.want) << c.what;
    if (c.written) {
      EXPECT_TRUE(fs::is_regular_file(drive.path() / c.written)) << c.what;
    }
  }
}

// Names that differ only in letter case are one file on Windows, on any host: twins go to
// the workers one after the other (the later wins, as for any same-name pair), and the
// memory of judged directories forgets and finds a name whatever its case.
TEST(WindowsPaths, CaseTwinsGoToTheWorkersInTurn) {
    std::vector<Crafted> entries;
    for (int i = 0; i < 8; ++i) {
      // Each bigger than a batch, so that each goes to a worker alone.
      entries.push_back({.name = "data/big" + std::to_string(i) + ".bin", .data = std::string(300000, 'a' + i)});
      entries.push_back({.name = "DATA/big" + std::to_string(i) + ".BIN", .data = std::string(300001, 'A' + i)});
    }
    TempDir drive;
    fs::create_directory(drive.path() / "app");
    WriteBytes(drive.path() / "pkg.zip", Build(entries));
    auto ex = Extractor::Open("Z:\\pkg.zip", "Z:\\App", Options{2, std::make_shared<DriveZ>(drive.str(), true)});
    ASSERT_TRUE(ex) << ex.error().message;
    CancelToken never;
    auto st = (*ex)->Extract(never);
    ASSERT_TRUE(st) << st.error().message;
    for (int i = 0; i < 8; ++i)
      EXPECT_EQ(ReadBytes(drive.path() / "app" / "data" / ("big" + std::to_string(i) + ".bin")), entries[2 * i + 1].data);
}

TEST(WindowsPaths, JudgedDirectoriesAreForgottenWhateverTheCase) {
    // After "a/", the link "A" takes the place of "a" (here, as under wine, the link itself
    // is not made): "a/evil.txt" must look at "a" again, not take it for the directory
    // judged before.
    TempDir drive;
    fs::create_directory(drive.path() / "app");
    WriteBytes(drive.path() / "pkg.zip", Build({{.name = "a/", .attrs = kDir755},
                                                {.name = "A", .data = ".", .attrs = kLink},
                                                {.name = "a/evil.txt", .data = "judged"}}));
    auto ex = Extractor::Open("Z:\\pkg.zip", "Z:\\App", Options{2, std::make_shared<DriveZ>(drive.str(), true, true)});
    ASSERT_TRUE(ex) << ex.error().message;
    CancelToken never;
    auto st = (*ex)->Extract(never);
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_EQ(ReadBytes(drive.path() / "app" / "a" / "evil.txt"), "judged");
}

}  // namespace
}  // namespace zip
