#include "vesk-updater/zip/containment.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace zip::containment
