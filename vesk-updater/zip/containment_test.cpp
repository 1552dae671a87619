#include "vesk-updater/zip/pathx.h"

#include <gtest/gtest.h>

namespace zip::pathx {
namespace {

constexpr Style P = Style::kPosix;
constexpr Style W = Style::kWindows;

struct JoinCase {
  Style style;
  const char* dir;
  const char* name;
  const char* want;
};

TEST(Pathx, JoinCleansAndKeepsLeadingSeparatorsRelative) {
  const JoinCase cases[] = {
      {P, "/srv/app", "a/b.txt", "/srv/app/a/b.txt"},
      {P, "/srv/app", "sub/../x.dll", "/srv/app/x.dll"},
      {P, "/srv/app", "/x.dll", "/srv/app/x.dll"},
      {P, "/srv/app", "../x.dll", "/srv/x.dll"},
      {P, "/srv/app", "./a//b/./", "/srv/app/a/b"},
      {P, "/", "../../etc/passwd", "/etc/passwd"},
      {P, "/srv/app", "", "/srv/app"},
      {W, "Z:\\a\\b", "c/d.txt", "Z:\\a\\b\\c\\d.txt"},
      {W, "Z:\\a\\b", "\\x.dll", "Z:\\a\\b\\x.dll"},
      {W, "Z:\\a\\b", "..\\..\\..\\x", "Z:\\x"},
      {W, "C:\\", "x", "C:\\x"},
      {W, "C:\\", "..\\x", "C:\\x"},
      {W, "C:\\", "", "C:\\"},
      {W, "\\\\srv\\share\\app", "../x", "\\\\srv\\share\\x"},
      {W, "Z:\\a", "C:\\evil", "Z:\\a\\C:\\evil"},
  };
  for (const auto& c : cases) EXPECT_EQ(Join(c.dir, c.name, c.style), c.want) << c.dir << " + " << c.name;
}

TEST(Pathx, Clean) {
  EXPECT_EQ(Clean("", P), ".");
  EXPECT_EQ(Clean("a/../..", P), "..");
  EXPECT_EQ(Clean("/..", P), "/");
  EXPECT_EQ(Clean("C:", W), "C:.");
  EXPECT_EQ(Clean("c:/x/./y/", W), "c:\\x\\y");
  EXPECT_EQ(Clean("\\\\srv\\share", W), "\\\\srv\\share");
  EXPECT_EQ(Clean("a\\b", P), "a\\b");  // a backslash is a name character on POSIX
}

TEST(Pathx, ContainedIsCharacterExactAndRespectsComponentBoundaries) {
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

TEST(Pathx, LinkTargetIsRelativeToTheLinkDirectory) {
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

TEST(Pathx, DirAndAbs) {
  EXPECT_EQ(Dir("/a/b", P), "/a");
  EXPECT_EQ(Dir("/a", P), "/");
  EXPECT_EQ(Dir("C:\\a", W), "C:\\");
  EXPECT_EQ(Dir("C:\\a\\b", W), "C:\\a");
  EXPECT_TRUE(IsAbs("C:\\", W));
  EXPECT_FALSE(IsAbs("C:x", W));
  EXPECT_FALSE(IsAbs("\\x", W));
  EXPECT_TRUE(IsAbs("\\\\srv\\share\\x", W));
  EXPECT_TRUE(IsAbs("/x", P));
  EXPECT_EQ(EntryName("a\\b/c", P), "a/b/c");
  EXPECT_EQ(EntryName("a\\b/c", W), "a\\b\\c");
}

}  // namespace
}  // namespace zip::pathx
