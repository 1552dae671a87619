// Extraction into real directories: content, kinds, metadata, every failure text, the
// physical containment, workers and slots, and a fault-injection torture loop.
#include <gtest/gtest.h>

#if defined(__linux__)
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#endif

#include <chrono>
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

#include "vesk-updater/zip/fs.h"
#include "tests/zip/test_util.h"
#include "vesk-updater/zip/zip.h"

namespace zip {
namespace {

namespace fs = std::filesystem;
using testutil::Build;
using testutil::Field;
using testutil::Put32;
using testutil::ReadBytes;
using testutil::Crafted;
using testutil::TempDir;
using testutil::WriteBytes;

constexpr uint32_t kFile644 = 0100644u << 16;
constexpr uint32_t kDir755 = 040755u << 16;
constexpr uint32_t kLink = 0120777u << 16;

std::string Le32(uint32_t v) {
  std::string s;
  Put32(s, v);
  return s;
}
std::string Ut(uint32_t t) { return Field(0x5455, "\x01" + Le32(t)); }

int64_t MTime(const fs::path& p) {
  auto ft = fs::last_write_time(p);
  auto sys = std::chrono::file_clock::to_sys(ft);
  return std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count();
}
bool Writable(const fs::path& p) {
  return (fs::status(p).permissions() & fs::perms::owner_write) != fs::perms::none;
}

// Links made through our own layer (the C++ library of the Windows build has none).
vesk::Status MakeLink(const std::string& text, const fs::path& at) {
  return NativeFileSystem()->Symlink(text, TempDir::U8(at));
}

// Empty when directory links can be made and followed here, else why not.
std::string NoSymlinks() {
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
bool SymlinksWork() { return NoSymlinks().empty(); }
#define REQUIRE_SYMLINKS() \
  if (!SymlinksWork()) GTEST_SKIP() << NoSymlinks()

const bool kWindows = NativeFileSystem()->Style() == vesk::path::Style::kWindows;
std::string Sep() { return kWindows ? "\\" : "/"; }

// A scratch area: the package beside the target directory t.
struct Scratch {
  TempDir dir;
  fs::path target = dir.path() / "t";
  Scratch() { fs::create_directory(target); }
  std::string T() const { return TempDir::U8(target); }
  std::string P() const { return dir.str(); }
  std::string In(const std::string& rel) const { return T() + Sep() + rel; }

  // at: where bytes lie in the package (see testutil::Build's base).
  vesk::Status Run(const std::string& bytes, int workers = 2, std::shared_ptr<FileSystem> layer = nullptr,
                   uint64_t at = 0) {
    const fs::path pkg = dir.path() / "pkg.zip";
    WriteBytes(pkg, bytes, at);
    auto ex = Extractor::Open(TempDir::U8(pkg), T(), Options{workers, layer});
    if (!ex) return vesk::Fail(ex.error());
    (*ex)->RegisterDecompressor(8, Deflate());
    CancelToken never;
    auto st = (*ex)->Extract(never);
    (void)(*ex)->Close();
    return st;
  }
};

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

#if defined(__linux__)
// A default ACL of three entries (owner rwx, group and others nothing): files created
// below get their permission bits cut to the owner's instead of by the creation mask.
bool SetOwnerOnlyDefaultAcl(const fs::path& dir, std::string* why) {
  std::string acl = Le32(2);  // the format's version
  for (const auto& [tag, perm] : {std::pair{0x01, 7}, std::pair{0x04, 0}, std::pair{0x20, 0}})
    acl += std::string{char(tag), 0, char(perm), 0} + Le32(0xFFFFFFFFu);
  if (::setxattr(dir.c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0) == 0) return true;
  *why = std::string("default ACLs cannot be set here: ") + std::strerror(errno);
  return false;
}

// A file made new gets the entry's permission bits exactly, whatever the creation mask
// and a directory's default ACL would take away (both narrow what a new file gets).
TEST(Extract, NewFilesGetTheirBitsWhateverTheMaskAndDefaultAcl) {
  const std::vector<uint32_t> perms = {0644, 0600, 0755, 0444, 0666, 0700, 0640, 0000};
  struct Case {
    mode_t mask;
    bool defaultAcl;
  };
  for (const Case c : {Case{022, false}, Case{077, false}, Case{0, false}, Case{022, true}, Case{0, true}}) {
    SCOPED_TRACE(testing::Message() << "umask " << std::oct << c.mask << (c.defaultAcl ? " with default ACL" : ""));
    Scratch s;
    std::string why;
    if (c.defaultAcl && !SetOwnerOnlyDefaultAcl(s.target, &why)) {
      std::printf("row skipped: %s\n", why.c_str());
      continue;
    }
    std::vector<Crafted> entries;
    for (uint32_t perm : perms) {
      for (const char* dir : {"", "made/"})  // in the target, and in a directory made on the way
        entries.push_back({.name = dir + std::to_string(perm), .data = "x", .attrs = (0100000u | perm) << 16});
    }
    const mode_t old = ::umask(c.mask);
    auto st = s.Run(Build(entries));
    ::umask(old);
    ASSERT_TRUE(st) << st.error().message;
    for (uint32_t perm : perms) {
      for (const fs::path& p : {s.target / std::to_string(perm), s.target / "made" / std::to_string(perm)})
        EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms(perm)) << p;
    }
  }
}
#endif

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

TEST(Extract, ReplacesReadOnlyFilesAndEmptyDirectories) {
  Scratch s;
  WriteBytes(s.target / "old.txt", "old content that is longer");
  fs::permissions(s.target / "old.txt", fs::perms::owner_read);
  fs::create_directory(s.target / "was-dir");
  auto st = s.Run(Build({{.name = "old.txt", .data = "new"}, {.name = "was-dir", .data = "file now"}}));
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(ReadBytes(s.target / "old.txt"), "new");
  EXPECT_TRUE(Writable(s.target / "old.txt"));
  EXPECT_EQ(ReadBytes(s.target / "was-dir"), "file now");
}

// A file where a link was: the link goes, nothing is written through it.
TEST(Extract, FileReplacesALinkWithoutFollowingIt) {
  REQUIRE_SYMLINKS();
  Scratch s;
  WriteBytes(s.dir.path() / "outside.txt", "outside");
  ASSERT_TRUE(MakeLink(TempDir::U8(s.dir.path() / "outside.txt"), s.target / "to-outside"));
  ASSERT_TRUE(MakeLink("nowhere", s.target / "dangling"));
  auto st = s.Run(Build({{.name = "to-outside", .data = "1"}, {.name = "dangling", .data = "2", .method = 8}}));
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_FALSE(fs::is_symlink(s.target / "to-outside"));
  EXPECT_FALSE(fs::is_symlink(s.target / "dangling"));
  EXPECT_EQ(ReadBytes(s.target / "to-outside"), "1");
  EXPECT_EQ(ReadBytes(s.target / "dangling"), "2");
  EXPECT_EQ(ReadBytes(s.dir.path() / "outside.txt"), "outside");
  EXPECT_FALSE(fs::exists(s.target / "nowhere"));
}

// Equal names go to different workers or to one batch; the later entry wins either way.
TEST(Extract, LaterEntryWithTheSameNameWins) {
  struct Case {
    int entries, names, workers;
    size_t size;  // of entry i: size + i
  } cases[] = {{20, 1, 4, 50000}, {700, 3, 2, 10}, {300, 50, 3, 100}};
  for (const auto& c : cases) {
    Scratch s;
    std::vector<Crafted> entries;
    for (int i = 0; i < c.entries; ++i)
      entries.push_back({.name = "same" + std::to_string(i % c.names), .data = std::string(c.size + i, 'a' + i % 26),
                         .method = static_cast<uint16_t>(i % 2 ? 8 : 0)});
    auto st = s.Run(Build(entries), c.workers);
    ASSERT_TRUE(st) << st.error().message;
    for (int i = c.entries - c.names; i < c.entries; ++i)
      EXPECT_EQ(ReadBytes(s.target / entries[i].name), entries[i].data) << c.entries << " entries: " << i;
  }
}

// The local header, the data and its descriptor are read together when they fit; around
// and past that size, and with a local extra area longer than the central one, every byte
// still comes from the right place.
TEST(Extract, DataBesideTheLocalHeader) {
  std::string noise;
  uint32_t x = 1;
  for (int i = 0; i < 70000; ++i) noise.push_back(static_cast<char>((x = x * 1103515245 + 12345) >> 24));
  const std::string longExtra = Field(0x7777, std::string(1000, 'e'));
  struct Case {
    size_t size;
    uint16_t method;
    bool descriptor;
    std::string localExtra;
  } cases[] = {
      {0, 0, true, ""},          {5, 0, false, longExtra},  {5, 8, true, longExtra},
      {32600, 0, true, ""},      {32700, 0, true, ""},      {32768 - 30 - 9, 0, false, ""},
      {32768, 0, true, ""},      {40000, 8, true, ""},      {70000, 0, true, longExtra},
      {20000, 8, false, longExtra},
  };
  Scratch s;
  std::vector<Crafted> entries;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    entries.push_back({.name = "f" + std::to_string(i), .data = noise.substr(0, c.size), .method = c.method,
                       .descriptor = c.descriptor, .descriptorSig = i % 2 == 0, .localExtra = c.localExtra});
  }
  auto st = s.Run(Build(entries), 2);
  ASSERT_TRUE(st) << st.error().message;
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(ReadBytes(s.target / entries[i].name), entries[i].data) << i;
}

// A package larger than 4 GiB (a sparse file): the entries' local headers, the central
// directory and the end records lie past 2^32, reached through ZIP64 values.
TEST(Extract, EntriesPastFourGiB) {
  Scratch s;
  const uint64_t hole = (uint64_t{1} << 32) + 12345;
  const std::string text(100000, 'z');
  auto st = s.Run(Build({{.name = "d/stored.txt", .data = "stored past 4 GiB", .zip64 = true},
                         {.name = "d/deflated.txt", .data = text, .method = 8, .zip64 = true}},
                        true, "", hole),
                  2, nullptr, hole);
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(ReadBytes(s.target / "d" / "stored.txt"), "stored past 4 GiB");
  EXPECT_EQ(ReadBytes(s.target / "d" / "deflated.txt"), text);
}

TEST(Extract, EmptyArchiveChangesNothing) {
  Scratch s;
  ASSERT_TRUE(s.Run(Build({})));
  EXPECT_TRUE(fs::is_empty(s.target));
}

TEST(Extract, AlteredDataKeepsCompletedWrites) {
  Scratch s;
  std::string data(40000, 'q');
  auto st = s.Run(Build({{.name = "f.bin", .data = data, .crc = 1234}}), 1);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "zip: checksum error");
  EXPECT_EQ(ReadBytes(s.target / "f.bin"), data.substr(0, 32768));
}

// Each row of the failure table, from crafted archives. {T} and {P} stand for the target
// directory and its parent, / for the separator.
TEST(Extract, FailureTexts) {
  const std::string text = "The quick brown fox jumps over the lazy dog. ";
  std::string longText;
  for (int i = 0; i < 100; ++i) longText += text + std::to_string(i);
  const std::string deflated = testutil::RawDeflate(longText);
  std::string corrupt = deflated;
  corrupt[0] = static_cast<char>(0xFF);  // reserved block type 3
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
      {"deflate cut off", {{.name = "a", .data = longText, .method = 8, .raw = deflated.substr(0, 20)}},
       "unexpected EOF"},
      {"descriptor cut off", {cutDescriptor}, "unexpected EOF"},
      {"descriptor cut off behind an entry", {lead, cutDescriptorBehindLead}, "unexpected EOF"},
      {"bad deflate data", {{.name = "a", .data = longText, .method = 8, .raw = corrupt}},
       "flate: corrupt input before offset *"},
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
  };
  for (const auto& c : cases) {
    for (bool behindLead : {false, true}) {
    // (The cut descriptor is measured from the package's end: its row behind an entry is
    // measured again.)
    if (behindLead && (c.entries[0].name == lead.name || c.entries[0].name == cutDescriptor.name)) continue;
    std::vector<Crafted> entries = c.entries;
    if (behindLead) entries.insert(entries.begin(), lead);
    Scratch s;
    auto st = s.Run(Build(entries), 1);
    ASSERT_FALSE(st) << c.what << (behindLead ? " behind an entry" : "");
    std::string want = c.want;
    auto repl = [&](const std::string& from, const std::string& to) {
      for (size_t at; (at = want.find(from)) != std::string::npos;) want.replace(at, from.size(), to);
    };
    repl("{T}", s.T());
    repl("{PP}", TempDir::U8(s.dir.path().parent_path()));
    repl("{P}", s.P());
    if (kWindows) repl("/", "\\");
    if (!want.empty() && want.back() == '*') {
      want.pop_back();
      EXPECT_EQ(st.error().message.substr(0, want.size()), want) << c.what << ": " << st.error().message;
    } else {
      EXPECT_EQ(st.error().message, want) << c.what << (behindLead ? " behind an entry" : "");
    }
    if (behindLead && c.entries[0].attrs != kLink) EXPECT_EQ(ReadBytes(s.target / lead.name), lead.data) << c.what;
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

// Containment on the physical location: links, old or new, never lead writes outside.
TEST(Extract, PhysicalContainment) {
  REQUIRE_SYMLINKS();
  struct Case {
    const char* what;
    std::string oldLink;  // text of a link t/out made before the run ("" for none)
    std::vector<Crafted> entries;
    std::string want;
  } cases[] = {
      {"file through an old link", "{P}/outside", {{.name = "out/x", .data = "evil"}},
       "{P}/outside/x cannot be extracted outside of chroot ({T})"},
      {"new directory through an old link", "{P}/outside", {{.name = "out/new/x", .data = "evil"}},
       "{P}/outside/new/x cannot be extracted outside of chroot ({T})"},
      {"directory entry through an old link", "{P}/outside", {{.name = "out/", .attrs = kDir755}},
       "{P}/outside cannot be extracted outside of chroot ({T})"},
      {"link leading up through a new link", "",
       {{.name = "d1/d2/s", .data = "../..", .attrs = kLink}, {.name = "d1/d2/s/up", .data = "..", .attrs = kLink}},
       "{P} cannot be extracted outside of chroot ({T})"},
      {"dot-dot after a link to the top", "",
       {{.name = "l", .data = ".", .attrs = kLink}, {.name = "m", .data = "l/../outside", .attrs = kLink}},
       "{P}/outside cannot be extracted outside of chroot ({T})"},
      {"link through an old link", "{P}/outside", {{.name = "l", .data = "out/x", .attrs = kLink}},
       "{P}/outside/x cannot be extracted outside of chroot ({T})"},
      {"dot-dot below a missing name", "", {{.name = "l", .data = "nothing/../x", .attrs = kLink}},
       "{T}/x cannot be extracted outside of chroot ({T})"},
      {"file through an old dangling link", "../nothing-here", {{.name = "out/x", .data = "evil"}},
       "{P}/nothing-here/x cannot be extracted outside of chroot ({T})"},
      {"directory through an old dangling link", "../nothing-here", {{.name = "out/d/", .attrs = kDir755}},
       "{P}/nothing-here/d cannot be extracted outside of chroot ({T})"},
  };
  for (const auto& c : cases) {
    Scratch s;
    fs::create_directory(s.dir.path() / "outside");
    if (!c.oldLink.empty()) {
      std::string text = c.oldLink;
      if (text.rfind("{P}", 0) == 0) text = s.P() + text.substr(3);
      ASSERT_TRUE(MakeLink(text, s.target / "out"));
    }
    auto st = s.Run(Build(c.entries), 2);
    ASSERT_FALSE(st) << c.what;
    std::string want = c.want;
    auto repl = [&](const std::string& from, const std::string& to) {
      for (size_t at; (at = want.find(from)) != std::string::npos;) want.replace(at, from.size(), to);
    };
    repl("{T}", s.T());
    repl("{P}", TempDir::U8(fs::canonical(s.dir.path())));
    if (kWindows) repl("/", "\\");
    EXPECT_EQ(st.error().message, want) << c.what;
    EXPECT_TRUE(fs::is_empty(s.dir.path() / "outside")) << c.what;
    EXPECT_FALSE(fs::exists(s.dir.path() / "x")) << c.what;
    EXPECT_FALSE(fs::exists(s.dir.path() / "nothing-here")) << c.what;
  }
}

// Windows cannot remove a running program's file, only rename it: an entry that replaces
// this program's own file moves the running one aside (a fresh name beside it, removed at
// a later start) and is written as usual. Any other file held open still fails.
TEST(Extract, RunningProgramIsMovedAside) {
  const std::string pkg = Build({{.name = "vesk-updater.exe", .data = "new program"}, {.name = "other.txt", .data = "other"}});
  const std::string prefix = LeftoverPrefix("vesk-updater.exe");
  auto aside = [&](const Scratch& s) {
    std::vector<fs::path> out;
    for (const auto& f : fs::directory_iterator(s.target))
      if (TempDir::U8(f.path().filename()).rfind(prefix, 0) == 0) out.push_back(f.path());
    return out;
  };
  {
    Scratch s;
    WriteBytes(s.target / "vesk-updater.exe", "old program");
    fs::permissions(s.target / "vesk-updater.exe", fs::perms::owner_read);
    auto layer = std::make_shared<testutil::HeldOpenFs>(NativeFileSystem(), std::vector<std::string>{s.In("vesk-updater.exe")},
                                                       s.In("vesk-updater.exe"));
    auto st = s.Run(pkg, 2, layer);
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_EQ(ReadBytes(s.target / "vesk-updater.exe"), "new program");
    EXPECT_EQ(ReadBytes(s.target / "other.txt"), "other");
    const auto old = aside(s);
    ASSERT_EQ(old.size(), 1u);
    EXPECT_EQ(ReadBytes(old[0]), "old program");
  }
  {
    Scratch s;
    WriteBytes(s.target / "other.txt", "held");
    auto layer = std::make_shared<testutil::HeldOpenFs>(NativeFileSystem(), std::vector<std::string>{s.In("other.txt")},
                                                       s.In("vesk-updater.exe"));
    auto st = s.Run(pkg, 1, layer);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "remove " + s.In("other.txt") + ": in use");
    EXPECT_EQ(ReadBytes(s.target / "other.txt"), "held");
    EXPECT_TRUE(aside(s).empty());
  }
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
// Windows path rules (drive roots, backslashes, link texts) run on any host.
class DriveZ : public FileSystem {
 public:
  explicit DriveZ(const std::string& root) : base_(NativeFileSystem()), root_(root) {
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
  bool NotFound(const vesk::Error& e) const override { return base_->NotFound(e); }
  vesk::Result<std::string> ReadLink(const std::string& p) override { return base_->ReadLink(Host(p)); }
  vesk::Result<bool> IsOwnProgram(const std::string&) override { return false; }
  vesk::Status MoveAside(const std::string& p) override { return base_->MoveAside(Host(p)); }
  vesk::Status MakeDir(const std::string& p) override { return base_->MakeDir(Host(p)); }
  bool Exists(const vesk::Error& e) const override { return base_->Exists(e); }
  vesk::Error NotADirectory(const std::string& op, const std::string& p) const override {
    return base_->NotADirectory(op, p);
  }
  vesk::Status Remove(const std::string& p) override { return base_->Remove(Host(p)); }
  vesk::Result<std::unique_ptr<WritableFile>> Create(const std::string& p, uint32_t perm) override {
    return base_->Create(Host(p), perm);
  }
  vesk::Status SetTimes(const std::string& p, Instant t) override { return base_->SetTimes(Host(p), t); }
  vesk::Status SetMode(const std::string& p, uint32_t perm) override { return base_->SetMode(Host(p), perm); }
  vesk::Status Symlink(const std::string& text, const std::string& p) override {
    return base_->Symlink(text, Host(p));
  }

 private:
  std::string Host(const std::string& p) const {
    EXPECT_EQ(p.rfind("Z:\\", 0), 0u) << p;  // every path the extractor passes is absolute
    return root_ + vesk::path::Sep(base_->Style()) + containment::NativeSeps(p.substr(3), base_->Style());
  }
  static std::string Win(const std::string& s) { return containment::NativeSeps(s, vesk::path::Style::kWindows); }
  std::shared_ptr<FileSystem> base_;
  std::string root_, realRoot_;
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
    (*ex)->RegisterDecompressor(8, Deflate());
    CancelToken never;
    auto st = (*ex)->Extract(never);
    EXPECT_EQ(st ? "" : st.error().message, c.want) << c.what;
    if (c.written) {
      EXPECT_TRUE(fs::is_regular_file(drive.path() / c.written)) << c.what;
    }
  }
}

// Counts files in work at once and the size of every write.
class WatchFs : public testutil::ForwardingFs {
 public:
  using ForwardingFs::ForwardingFs;
  int maxOpen = 0;
  std::set<size_t> writeSizes;
  std::map<std::string, std::vector<size_t>> writes;

 protected:
  std::optional<vesk::Error> Before(const std::string& op, const std::string& path) override {
    std::lock_guard<std::mutex> lk(mu_);
    if (op == "open" && path.find("pkg.zip") != std::string::npos) return std::nullopt;
    if (op == "open") maxOpen = std::max(maxOpen, ++open_);
    if (op == "close") --open_;
    return std::nullopt;
  }
  void OnWrite(const std::string& path, size_t n) override {
    std::lock_guard<std::mutex> lk(mu_);
    writes[path].push_back(n);
  }

 private:
  std::mutex mu_;
  int open_ = 0;
};

TEST(Workers, SlotsBoundTheFilesInWorkAndWritesAre32KiB) {
  for (int workers : {1, 3}) {
    Scratch s;
    std::vector<Crafted> entries;
    for (int i = 0; i < 60; ++i)
      entries.push_back({.name = "f" + std::to_string(i), .data = std::string(1000 * i + 7, char('a' + i % 26)),
                       .method = static_cast<uint16_t>(i % 2 ? 8 : 0)});
    auto layer = std::make_shared<WatchFs>(NativeFileSystem());
    auto st = s.Run(Build(entries), workers, layer);
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_LE(layer->maxOpen, workers);
    for (int i = 0; i < 60; ++i) {
      const std::string name = "f" + std::to_string(i);
      EXPECT_EQ(ReadBytes(s.target / name), entries[i].data);
      const auto& w = layer->writes[s.In(name)];
      ASSERT_FALSE(w.empty());
      for (size_t k = 0; k + 1 < w.size(); ++k) EXPECT_EQ(w[k], 32768u) << name;
      EXPECT_LE(w.back(), 32768u);
      EXPECT_GT(w.back(), 0u);
    }
  }
}

TEST(Workers, FirstFailureWinsAndEveryWorkerEnds) {
  struct Case {
    int entries, workers;
    size_t size;
  } cases[] = {{40, 4, 100000}, {2000, 2, 20}};
  for (const auto& c : cases) {
    Scratch s;
    std::vector<Crafted> entries;
    for (int i = 0; i < c.entries; ++i)
      entries.push_back({.name = "f" + std::to_string(i), .data = std::string(c.size, 'x'), .method = 8});
    entries[5].crc = 1;
    entries[30].method = 12;
    auto st = s.Run(Build(entries), c.workers);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message == "zip: checksum error" ||
                st.error().message == "zip: unsupported compression algorithm")
        << st.error().message;
    // The pass stops soon after the failure: the last entries are never started.
    EXPECT_FALSE(fs::exists(s.target / ("f" + std::to_string(c.entries - 1)))) << c.entries;
  }
}

// Fails the k-th file call for every k (path queries and package reads included):
// exactly one error, no crash, no hang.
TEST(Workers, FaultTorture) {
  std::vector<Crafted> entries = {
      {.name = "a/", .attrs = kDir755, .extra = Ut(1200000000)},
      {.name = "a/one.txt", .data = std::string(70000, '1'), .method = 8},
      {.name = "a/b/two.txt", .data = "two"},
      {.name = "three.txt", .data = std::string(40000, '3'), .descriptor = true},
      {.name = "c/", .attrs = kDir755},
      {.name = "c/d/", .attrs = kDir755},
      {.name = "four.txt", .data = "4", .method = 8},
  };
  if (SymlinksWork()) {
    entries.push_back({.name = "c/l", .data = "../a", .attrs = kLink});
    entries.push_back({.name = "c/l/five.txt", .data = "5"});  // through the link: lstat, realpath, stat
  }
  const std::string bytes = Build(entries);
  int calls = 0;
  {
    Scratch s;
    auto counter = std::make_shared<testutil::FaultFs>(NativeFileSystem(), 0);
    auto st = s.Run(bytes, 3, counter);
    ASSERT_TRUE(st) << st.error().message;
    calls = counter->Count();
  }
  ASSERT_GT(calls, 15);
  for (int k = 1; k <= calls; ++k) {
    Scratch s;
    auto st = s.Run(bytes, 3, std::make_shared<testutil::FaultFs>(NativeFileSystem(), k));
    ASSERT_FALSE(st) << "call " << k;
    EXPECT_NE(st.error().message.find(": injected fault"), std::string::npos) << st.error().message;
  }
  // The same calls running out of memory, on a worker or on the pass's thread.
  for (int k = 1; k <= calls; ++k) {
    Scratch s;
    auto layer = std::make_shared<testutil::FaultFs>(NativeFileSystem(), k);
    layer->ThrowInstead(std::make_exception_ptr(std::bad_alloc()));
    auto st = s.Run(bytes, 3, layer);
    ASSERT_FALSE(st) << "call " << k;
    EXPECT_EQ(st.error().message, "out of memory") << "call " << k;
  }
}

// What the standard library throws becomes the extraction's failure, wherever it happens:
// opening the package, the first pass, a worker, the final pass.
TEST(Workers, ExceptionsBecomeTheFailure) {
  const std::vector<Crafted> entries = {
      {.name = "d/", .attrs = kDir755},
      {.name = "d/f.txt", .data = std::string(70000, 'z'), .method = 8},
      {.name = "g.txt", .data = "g"},
  };
  const std::system_error noThread(std::make_error_code(std::errc::resource_unavailable_try_again));
  struct Case {
    const char* op;
    const char* suffix;
    std::exception_ptr thrown;
    std::string want;
  } cases[] = {
      {"open", "pkg.zip", std::make_exception_ptr(std::bad_alloc()), "out of memory"},
      {"mkdir", "d", std::make_exception_ptr(std::bad_alloc()), "out of memory"},
      {"write", "f.txt", std::make_exception_ptr(std::bad_alloc()), "out of memory"},
      {"open", "g.txt", std::make_exception_ptr(std::length_error("vector::reserve")), "out of memory"},
      {"chmod", "f.txt", std::make_exception_ptr(noThread), noThread.what()},
      {"mkdir", "d", std::make_exception_ptr(noThread), noThread.what()},
      {"chtimes", "d", std::make_exception_ptr(std::runtime_error("final pass")), "final pass"},
  };
  for (const auto& c : cases) {
    Scratch s;
    auto layer = std::make_shared<testutil::FaultFs>(NativeFileSystem(), c.op, Sep() + c.suffix);
    layer->ThrowInstead(c.thrown);
    auto st = s.Run(Build(entries), 2, layer);
    ASSERT_FALSE(st) << c.op << " " << c.suffix;
    EXPECT_EQ(st.error().message, c.want) << c.op << " " << c.suffix;
  }
}

// Where the layer offers one, each worker reads the package through a reader of its own
// (on Windows one file object serves one read at a time); else through the shared one.
class OwnReaders : public testutil::ForwardingFs {
 public:
  OwnReaders(std::shared_ptr<FileSystem> base, bool canReopen)
      : ForwardingFs(base), base_(std::move(base)), canReopen_(canReopen) {}
  std::atomic<bool> sharedClosed{false};
  std::atomic<int> reopened{0};
  vesk::Result<std::unique_ptr<ReaderAt>> OpenPackage(const std::string& p) override {
    auto r = base_->OpenPackage(p);
    if (!r) return r;
    return std::unique_ptr<ReaderAt>(new Reader(this, std::move(*r), p, true));
  }

 protected:
  std::optional<vesk::Error> Before(const std::string&, const std::string&) override { return std::nullopt; }

 private:
  class Reader : public ReaderAt {
   public:
    Reader(OwnReaders* fs, std::unique_ptr<ReaderAt> r, std::string path, bool shared)
        : fs_(fs), r_(std::move(r)), path_(std::move(path)), shared_(shared) {}
    vesk::Result<size_t> ReadAt(uint64_t off, void* buf, size_t n) override {
      if (shared_ && fs_->sharedClosed) return vesk::Fail("read through the shared reader");
      return r_->ReadAt(off, buf, n);
    }
    uint64_t Size() const override { return r_->Size(); }
    vesk::Result<std::unique_ptr<ReaderAt>> Reopen() override {
      if (!fs_->canReopen_) return vesk::Fail("cannot reopen");
      ++fs_->reopened;
      auto r = fs_->base_->OpenPackage(path_);
      if (!r) return r;
      return std::unique_ptr<ReaderAt>(new Reader(fs_, std::move(*r), path_, false));
    }

   private:
    OwnReaders* fs_;
    std::unique_ptr<ReaderAt> r_;
    std::string path_;
    bool shared_;
  };
  std::shared_ptr<FileSystem> base_;
  bool canReopen_;
};

TEST(Workers, EachWorkerReadsThroughItsOwnReader) {
  for (bool canReopen : {true, false}) {
    Scratch s;
    std::vector<Crafted> entries;
    for (int i = 0; i < 200; ++i)
      entries.push_back({.name = "f" + std::to_string(i), .data = std::string(100 * i, 'r'), .method = 8});
    const fs::path pkg = s.dir.path() / "pkg.zip";
    WriteBytes(pkg, Build(entries));
    auto layer = std::make_shared<OwnReaders>(NativeFileSystem(), canReopen);
    auto ex = Extractor::Open(TempDir::U8(pkg), s.T(), Options{3, layer});
    ASSERT_TRUE(ex) << ex.error().message;
    (*ex)->RegisterDecompressor(8, Deflate());
    // With readers of their own, the workers never touch the shared one.
    layer->sharedClosed = canReopen;
    CancelToken never;
    auto st = (*ex)->Extract(never);
    ASSERT_TRUE(st) << canReopen << ": " << st.error().message;
    EXPECT_EQ(ReadBytes(s.target / "f199"), entries[199].data);
    if (canReopen) {
      EXPECT_GE(layer->reopened.load(), 1);
      EXPECT_LE(layer->reopened.load(), 3);
    }
  }
}

#if defined(__linux__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Extracts with room for small allocations but none for a thread's stack (new threads ask
// for a bigger one than any an earlier thread left behind for reuse); shows the result.
[[noreturn]] void ExtractWithoutRoomForThreads(Extractor& ex) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, size_t{256} << 20);
  pthread_setattr_default_np(&attr);
  long pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  const rlim_t room = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (1 << 20);
  const struct rlimit limit = {room, room};
  setrlimit(RLIMIT_AS, &limit);
  CancelToken never;
  auto st = ex.Extract(never);
  std::fprintf(stderr, "[%s]", st ? "done" : st.error().message.c_str());
  std::_Exit(3);
}

// A worker that cannot be started is the extraction's failure, with the system's reason,
// not the end of the process.
TEST(Workers, WorkerThatCannotStartIsTheFailure) {
  // The 32-bit build's tests run under a user-mode emulator, whose guest address space is
  // the emulator's reserved range: a limit set from inside, measured against the host
  // process's pages, says nothing about it.
  if (sizeof(void*) == 4) GTEST_SKIP() << "the address-space limit is the emulator's in the 32-bit build";
  Scratch s;
  const fs::path pkg = s.dir.path() / "pkg.zip";
  WriteBytes(pkg, Build({{.name = "a", .data = "1"}, {.name = "b", .data = "2"}}));
  auto ex = Extractor::Open(TempDir::U8(pkg), s.T(), Options{2, nullptr});
  ASSERT_TRUE(ex) << ex.error().message;
  (*ex)->RegisterDecompressor(8, Deflate());
  const std::string reason = std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)).what();
  EXPECT_EXIT(ExtractWithoutRoomForThreads(**ex), testing::ExitedWithCode(3), "\\[" + reason + "\\]");
}
#endif

}  // namespace
}  // namespace zip
