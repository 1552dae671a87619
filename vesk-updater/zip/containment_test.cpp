#include "vesk-updater/zip/containment.h"

#include <gtest/gtest.h>

#include "vesk-updater/zip/fs.h"

namespace zip::containment {
namespace {

constexpr Style P = Style::kPosix;
constexpr Style W = Style::kWindows;

TEST(Containment, ContainedIsCharacterExactAndRespectsComponentBoundaries) {
  struct Case {
    Style s;
    const char* path;
    const char* dir;
    bool want;
  } cases[] = {
      {P, "/srv/app", "/srv/app", true},
      {P, "/srv/app/x", "/srv/app", true},
      {P, "/srv/app2/x", "/srv/app", false},
      {P, "/srv/x", "/srv/app", false},
      {P, "/x", "/", true},
      {W, "C:\\x", "C:\\", true},
      {W, "D:\\x", "C:\\", false},
      {W, "Z:\\App\\x", "Z:\\App", true},
      {W, "Z:\\App2\\x", "Z:\\App", false},
      {W, "Z:\\app\\x", "Z:\\App", false},  // letter case counts
  };
  for (const auto& c : cases) EXPECT_EQ(Contained(c.path, c.dir, c.s), c.want) << c.path << " in " << c.dir;
}

TEST(Containment, LinkTargetIsRelativeToTheLinkDirectory) {
  struct Case {
    Style s;
    const char* link;
    const char* text;
    const char* want;
  } cases[] = {
      {P, "/t/a/l", "b", "/t/a/b"},
      {P, "/t/a/l", "../../x", "/x"},
      {P, "/t/d1/d2/s", "../..", "/t"},
      {P, "/t/a/l", "/etc", "/etc"},
      {P, "/t/a/l", "..\\..\\x", "/x"},
      {W, "Z:\\t\\a\\l", "../b", "Z:\\t\\b"},
      {W, "Z:\\t\\a\\l", "\\x", "Z:\\x"},
      {W, "Z:\\t\\a\\l", "/t/y", "Z:\\t\\y"},
      {W, "Z:\\t\\a\\l", "C:\\Windows", "C:\\Windows"},
      {W, "Z:\\t\\a\\l", "C:x", "C:x"},
  };
  for (const auto& c : cases) EXPECT_EQ(LinkTarget(c.link, c.text, c.s), c.want) << c.link << " -> " << c.text;
}

TEST(Containment, EntryNameReadsBothSeparators) {
  EXPECT_EQ(EntryName("a\\b/c", P), "a/b/c");
  EXPECT_EQ(EntryName("a\\b/c", W), "a\\b\\c");
}

// The fold of names where the system compares them case-blind: the pure one (layers that
// show Windows paths in tests), then the native layer's own.
TEST(Containment, FoldCaseUpperCasesAsciiAndLatin1) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"C:\\App\\data\\big0.bin", "C:\\APP\\DATA\\BIG0.BIN"},
      {"az AZ 09 _-~/", "AZ AZ 09 _-~/"},
      {"\xc3\xa0\xc3\xa9\xc3\xbe", "\xc3\x80\xc3\x89\xc3\x9e"},  // à é þ
      {"\xc3\xb7\xc3\x9f", "\xc3\xb7\xc3\x9f"},                  // ÷ and ß have no upper case
      {"\xc3\xbf\xc2\xb5", "\xc5\xb8\xce\x9c"},                  // ÿ -> Ÿ, µ -> Μ
      {"\xcf\x89", "\xcf\x89"},                                  // ω: beyond Latin-1, left alone
      {"a\xff" "b", "A\xff" "B"},                                // an invalid byte stays
  };
  for (const auto& c : cases) EXPECT_EQ(FoldCase(c.in), c.want) << c.in;
}

TEST(Containment, NativeNameKeyIsTheSystemsComparison) {
  auto fs = NativeFileSystem();
  // a, à, ω, я, then U+10428 (beyond the BMP, which the volume's table leaves alone).
  const std::string name = "C:\\dir\\a\xc3\xa0\xcf\x89\xd1\x8f\xf0\x90\x90\xa8.txt";
  if (fs->Style() == Style::kWindows) {
    EXPECT_EQ(fs->NameKey(name), "C:\\DIR\\A\xc3\x80\xce\xa9\xd0\xaf\xf0\x90\x90\xa8.TXT");
  } else {
    EXPECT_EQ(fs->NameKey(name), name);  // POSIX compares names letter for letter
  }
}

}  // namespace
}  // namespace zip::containment
