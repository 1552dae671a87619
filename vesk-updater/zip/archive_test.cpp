#include "vesk-updater/zip/archive.h"

#include <gtest/gtest.h>

#include "tests/zip/test_util.h"

namespace zip {
namespace {

using testutil::Build;
using testutil::Field;
using testutil::MemReader;
using testutil::Put16;
using testutil::Put32;
using testutil::Put64;
using testutil::Crafted;

vesk::Result<std::vector<Entry>> Read(const std::string& bytes) {
  MemReader r(bytes);
  return ReadDirectory(r);
}

TEST(Reader, ReadsRecordsAndZip64Values) {
  Crafted a{.name = "a.txt", .data = "hello"};
  Crafted b{.name = "dir/b.bin", .data = std::string(1000, 'x'), .method = 8, .zip64 = true};
  auto got = Read(Build({a, b}));
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].name, "a.txt");
  EXPECT_EQ((*got)[0].uncompressedSize, 5u);
  EXPECT_EQ((*got)[1].uncompressedSize, 1000u);
  EXPECT_EQ((*got)[1].headerOffset, 30u + 5 + 5);
  EXPECT_EQ((*got)[1].method, 8);

  auto z64 = Read(Build({a, b}, /*zip64End=*/true));
  ASSERT_TRUE(z64) << z64.error().message;
  EXPECT_EQ(z64->size(), 2u);
}

TEST(Reader, EndRecordFoundBehindLongCommentAndTrailingBytes) {
  Crafted a{.name = "a", .data = "x"};
  EXPECT_TRUE(Read(Build({a}, false, std::string(65535, 'c'))));
  EXPECT_TRUE(Read(Build({a}, false, "note") + "trailing junk"));
  auto empty = Read(Build({}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(Reader, RefusesBrokenArchivesAsNotValid) {
  Crafted a{.name = "a", .data = "x"};
  const std::string good = Build({a});
  const size_t end = good.size() - 22;
  auto patch32 = [&](size_t at, uint32_t v) {
    std::string s = good;
    std::string p;
    Put32(p, v);
    s.replace(at, 4, p);
    return s;
  };
  auto patch16 = [&](size_t at, uint32_t v) {
    std::string s = good;
    std::string p;
    Put16(p, v);
    s.replace(at, 2, p);
    return s;
  };
  // A central record that needs a ZIP64 value it does not carry.
  std::string noZip64 = good;
  {
    const size_t dir = good.size() - 22 - (46 + 1);
    std::string p;
    Put32(p, 0xFFFFFFFF);
    noZip64.replace(dir + 20, 4, p);  // compressed size
  }
  std::string noZip64Offset = good;
  {
    const size_t dir = good.size() - 22 - (46 + 1);
    std::string p;
    Put32(p, 0xFFFFFFFF);
    noZip64Offset.replace(dir + 42, 4, p);
  }
  const std::pair<const char*, std::string> cases[] = {
      {"no end record", "this is not an archive at all, just text"},
      {"too short", "PK\x05\x06"},
      {"directory offset beyond the end", patch32(end + 16, 100000)},
      {"more records counted", patch16(end + 10, 2)},
      {"fewer records counted", patch16(end + 10, 0)},
      {"offset inside but wrong", patch32(end + 16, 1)},
      {"saturated compressed size", noZip64},
      {"saturated header offset", noZip64Offset},
      {"comment past the end", good.substr(0, good.size() - 2) + std::string("\x05\x00", 2)},
  };
  for (const auto& [what, bytes] : cases) {
    auto got = Read(bytes);
    ASSERT_FALSE(got) << what;
    EXPECT_EQ(got.error().message, "zip: not a valid zip file") << what;
  }
}

TEST(Reader, HugeCountsInZip64EndRecordAreRefusedWithoutAllocating) {
  Crafted a{.name = "a", .data = "x"};
  std::string s = Build({a}, true);
  // The ZIP64 end record sits before the 20-byte locator and the 22-byte end record.
  const size_t end64 = s.size() - 22 - 20 - 56;
  std::string p;
  Put64(p, 0x7FFFFFFFFFFFFFFFull);
  s.replace(end64 + 32, 8, p);
  auto got = Read(s);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "zip: not a valid zip file");
}

TEST(Reader, NamesBecomeUtf8WithReplacementAndStopAtNul) {
  Crafted cp437{.name = "fran\x87" "ais", .data = ""};
  Crafted nul{.name = std::string("a\0evil", 6), .data = ""};
  Crafted utf8{.name = "\xed\x95\x9c\xea\xb8\x80.txt", .data = ""};
  auto got = Read(Build({cp437, nul, utf8}));
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)[0].name, "fran\xef\xbf\xbd" "ais");
  EXPECT_EQ((*got)[1].name, "a");
  EXPECT_EQ((*got)[2].name, "\xed\x95\x9c\xea\xb8\x80.txt");
}

TEST(Entries, KindAndPermissionBitsByHost) {
  struct Case {
    uint8_t host;
    uint32_t attrs;
    const char* name;
    Kind kind;
    uint32_t perm;
  } cases[] = {
      {3, 0100644u << 16, "f", Kind::kFile, 0644},
      {3, 0100444u << 16, "f", Kind::kFile, 0444},
      {19, 0100764u << 16, "f", Kind::kFile, 0764},
      {3, 040755u << 16, "d", Kind::kDirectory, 0755},
      {3, 0100644u << 16, "d/", Kind::kDirectory, 0644},
      {3, 0120777u << 16, "l", Kind::kSymlink, 0777},
      {3, 0120777u << 16, "l/", Kind::kDirectory, 0777},
      {3, 010644u << 16, "fifo", Kind::kSkipped, 0644},
      {3, 020644u << 16, "chr/", Kind::kSkipped, 0644},
      {3, 060644u << 16, "blk", Kind::kSkipped, 0644},
      {3, 0140644u << 16, "sock", Kind::kSkipped, 0644},
      {3, 0, "zero", Kind::kFile, 0},
      {0, 0x10, "d", Kind::kDirectory, 0777},
      {0, 0x11, "d", Kind::kDirectory, 0555},
      {0, 0x20, "f", Kind::kFile, 0666},
      {11, 0x21, "f", Kind::kFile, 0444},
      {14, 0x20, "d/", Kind::kDirectory, 0666},
      {0, 0x81b40000u, "f", Kind::kFile, 0666},  // only the low byte counts
      {10, 0100644u << 16, "f", Kind::kFile, 0},
      {10, 0, "d/", Kind::kDirectory, 0},
      {7, 0x10, "f", Kind::kFile, 0},
  };
  for (const auto& c : cases) {
    Entry e;
    e.madeBy = static_cast<uint16_t>(c.host << 8);
    e.externalAttrs = c.attrs;
    e.name = c.name;
    const KindBits kb = Classify(e);
    EXPECT_EQ(kb.kind, c.kind) << int(c.host) << " " << std::hex << c.attrs << " " << c.name;
    EXPECT_EQ(kb.perm, c.perm) << int(c.host) << " " << std::hex << c.attrs << " " << c.name;
  }
  EXPECT_TRUE(ReadOnly(0444));
  EXPECT_FALSE(ReadOnly(0200));
  EXPECT_TRUE(ReadOnly(0));
}

TEST(Entries, MsDosTimeIsUtcWithCalendarCarry) {
  auto at = [](int y, int mo, int d, int h, int mi, int s) {
    return DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
  };
  auto dos = [](int y, int mo, int d, int h, int mi, int s2) {
    return DosInstant(static_cast<uint16_t>((y - 1980) << 9 | mo << 5 | d),
                      static_cast<uint16_t>(h << 11 | mi << 5 | s2));
  };
  EXPECT_EQ(DosInstant(0, 0).sec, at(1979, 11, 30, 0, 0, 0));
  EXPECT_EQ(dos(2024, 1, 2, 12, 0, 0).sec, at(2024, 1, 2, 12, 0, 0));
  EXPECT_EQ(dos(2064, 2, 30, 27, 10, 21).sec, at(2064, 3, 2, 3, 10, 42));
  EXPECT_EQ(dos(2001, 13, 1, 0, 0, 0).sec, at(2002, 1, 1, 0, 0, 0));
  EXPECT_EQ(dos(2001, 15, 31, 31, 63, 31).sec, at(2002, 3, 31, 31, 63, 62));
  EXPECT_EQ(dos(2010, 7, 6, 11, 58, 5).sec, at(2010, 7, 6, 11, 58, 10));
  EXPECT_EQ(at(1970, 1, 1, 0, 0, 0), 0);
}

TEST(Entries, ModTimePrecedenceLastTimeFieldWins) {
  auto le32 = [](uint32_t v) {
    std::string s;
    Put32(s, v);
    return s;
  };
  auto ntfs = [](uint64_t ticks) {
    std::string d(4, '\0');
    Put16(d, 1);
    Put16(d, 24);
    Put64(d, ticks);
    Put64(d, 0);
    Put64(d, 0);
    return Field(0x000A, d);
  };
  const std::string ut = Field(0x5455, "\x01" + le32(1000000000));
  const std::string utNoMod = Field(0x5455, "\x06" + le32(1000000000));
  const std::string unix0d = Field(0x000D, le32(5) + le32(2000000000));
  const std::string ux5855 = Field(0x5855, le32(7) + le32(1500000000));
  const std::string shortUx = Field(0x5855, le32(7));
  const std::string nt = ntfs(116444736000000000ull + 12345678901ull);  // 1234.5678901 s after 1970
  const std::string own = Field(0x7875, std::string("\x01\x04\xe8\x03\x00\x00\x04\xe8\x03\x00\x00", 11));
  const int64_t dos = DosInstant(0x5821, 0x6000).sec;
  struct Case {
    const char* what;
    std::string extra;
    Instant want;
  } cases[] = {
      {"none", "", {dos, 0}},
      {"extended timestamp", ut, {1000000000, 0}},
      {"extended timestamp without mtime bit", utNoMod, {dos, 0}},
      {"unix 0x000D bytes 4-7", unix0d, {2000000000, 0}},
      {"info-zip 0x5855 bytes 4-7", ux5855, {1500000000, 0}},
      {"short 0x5855", shortUx, {dos, 0}},
      {"ntfs with fraction", nt, {1234, 567890100}},
      {"last wins: ntfs then ut", nt + ut, {1000000000, 0}},
      {"last wins: ut then ntfs", ut + own + nt, {1234, 567890100}},
      {"overrun field ends the walk", ut + Field(0x000D, le32(1) + le32(2)).substr(0, 8), {1000000000, 0}},
  };
  for (const auto& c : cases) {
    Entry e;
    e.dosDate = 0x5821;
    e.dosTime = 0x6000;
    e.extra = c.extra;
    EXPECT_EQ(ModTime(e), c.want) << c.what;
  }
}

TEST(Entries, ExtraAreaAndOwnershipChecks) {
  struct Case {
    const char* what;
    std::string extra;
    const char* area;  // expected error of CheckExtraArea, "" for none
    const char* owner;
  } cases[] = {
      {"empty", "", "", ""},
      {"three stray bytes", "abc", "", ""},
      {"overrun", std::string("\x55\x54\x09\x00\x01", 5), "unexpected EOF", ""},
      {"good ownership", Field(0x7875, std::string("\x01\x04\xe8\x03\x00\x00\x04\xe8\x03\x00\x00", 11)), "", ""},
      {"ownership too short", Field(0x7875, std::string("\x01\x00", 2)), "", "invalid extra field format"},
      {"uid past end", Field(0x7875, std::string("\x01\x08\x00\x00", 4)), "", "invalid extra field format"},
      {"gid size missing", Field(0x7875, std::string("\x01\x01\x00", 3)), "", "invalid extra field format"},
      {"gid past end", Field(0x7875, std::string("\x01\x01\x00\x04\x00", 5)), "", "invalid extra field format"},
      {"empty ids", Field(0x7875, std::string("\x01\x00\x00", 3)), "", ""},
  };
  for (const auto& c : cases) {
    auto a = CheckExtraArea(c.extra);
    EXPECT_EQ(a ? "" : a.error().message, c.area) << c.what;
    auto o = CheckOwnership(c.extra);
    EXPECT_EQ(o ? "" : o.error().message, c.owner) << c.what;
  }
}

}  // namespace
}  // namespace zip
