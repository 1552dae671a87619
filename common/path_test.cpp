#include "common/path.h"

#include <gtest/gtest.h>

namespace vesk::path {
namespace {

constexpr Style P = Style::kPosix;
constexpr Style W = Style::kWindows;

TEST(CleanPath, Rules) {
  struct Case {
    Style style;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {W, "", "."},
      {W, "a\\..", "."},
      {W, "a/b\\..\\..\\..\\c", "..\\c"},
      {W, "\\\\", "\\"},
      {W, "C:\\", "C:\\"},
      {W, "C:a\\..\\..", "C:.."},
      {W, "x\\.\\y\\.", "x\\y"},
      {W, "C:", "C:."},
      {W, "c:/x/./y/", "c:\\x\\y"},
      {W, "\\\\srv\\share", "\\\\srv\\share"},
      {P, "", "."},
      {P, "///", "/"},
      {P, "a/../../b", "../b"},
      {P, "a/../..", ".."},
      {P, "/..", "/"},
      {P, "./a/./b/", "a/b"},
      {P, "C:\\x", "C:\\x"},
      {P, "a\\b", "a\\b"},  // a backslash is a name character on POSIX
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Clean(c.in, c.style), c.want);
  }
}

struct JoinCase {
  Style style;
  const char* dir;
  const char* name;
  const char* want;
};

TEST(JoinPath, CleansAndKeepsLeadingSeparatorsRelative) {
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

TEST(DirAndAbs, Forms) {
  EXPECT_EQ(Dir("/a/b", P), "/a");
  EXPECT_EQ(Dir("/a", P), "/");
  EXPECT_EQ(Dir("C:\\a", W), "C:\\");
  EXPECT_EQ(Dir("C:\\a\\b", W), "C:\\a");
  EXPECT_TRUE(IsAbs("C:\\", W));
  EXPECT_FALSE(IsAbs("C:x", W));
  EXPECT_FALSE(IsAbs("\\x", W));
  EXPECT_TRUE(IsAbs("\\\\srv\\share\\x", W));
  EXPECT_TRUE(IsAbs("/x", P));
}

TEST(ExtendedForm, AbsolutePathsOnlyAndBack) {
  struct Case {
    std::string ordinary, extended;
  };
  const Case both_ways[] = {
      {"C:\\a\\b", "\\\\?\\C:\\a\\b"},
      {"C:\\", "\\\\?\\C:\\"},
      {"\\\\srv\\share\\a", "\\\\?\\UNC\\srv\\share\\a"},
  };
  for (const Case& c : both_ways) {
    EXPECT_EQ(ExtendedForm(c.ordinary), c.extended);
    EXPECT_EQ(OrdinaryForm(c.extended), c.ordinary);
  }
  // Relative, drive-relative, rooted without a drive, and already extended or a device: unchanged.
  for (const char* p : {"a\\b", "C:a", "\\a", "\\\\?\\C:\\a", "\\\\?\\UNC\\s\\h\\a", "\\\\.\\pipe\\x", ""})
    EXPECT_EQ(ExtendedForm(p), p);
  for (const char* p : {"C:\\a", "\\\\srv\\share", "\\\\.\\pipe\\x", "a"}) EXPECT_EQ(OrdinaryForm(p), p);
}

}  // namespace
}  // namespace vesk::path
