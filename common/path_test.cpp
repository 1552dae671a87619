#include "common/path.h"

#include <gtest/gtest.h>

namespace vesk::path {
namespace {

TEST(CleanPath, Rules) {
  struct Case {
    Style style;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {Style::kWindows, "", "."},
      {Style::kWindows, "a\\..", "."},
      {Style::kWindows, "a/b\\..\\..\\..\\c", "..\\c"},
      {Style::kWindows, "\\\\", "\\"},
      {Style::kWindows, "C:\\", "C:\\"},
      {Style::kWindows, "C:a\\..\\..", "C:.."},
      {Style::kWindows, "x\\.\\y\\.", "x\\y"},
      {Style::kPosix, "", "."},
      {Style::kPosix, "///", "/"},
      {Style::kPosix, "a/../../b", "../b"},
      {Style::kPosix, "./a/./b/", "a/b"},
      {Style::kPosix, "C:\\x", "C:\\x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Clean(c.in, c.style), c.want);
  }
}

}  // namespace
}  // namespace vesk::path
