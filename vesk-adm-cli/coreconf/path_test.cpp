#include "vesk-adm-cli/coreconf/path.h"

#include <gtest/gtest.h>

#include "vesk-adm-cli/coreconf/coreconf.h"

namespace coreconf {
namespace {

TEST(DefaultLocation, FromWindir) {
  struct Case {
    PathStyle style;
    std::string windir;
    std::string want;
  };
  const std::string tail_w = "SysNative\\config\\systemprofile\\vesk-core\\coreconf";
  const std::string tail_p = "SysNative/config/systemprofile/vesk-core/coreconf";
  const Case cases[] = {
      {PathStyle::kWindows, "C:\\Windows", "C:\\Windows\\" + tail_w},
      {PathStyle::kWindows, "C:/Windows/", "C:\\Windows\\" + tail_w},
      {PathStyle::kWindows, "C:\\Windows\\\\", "C:\\Windows\\" + tail_w},
      {PathStyle::kWindows, "c:\\windows/./system32\\..", "c:\\windows\\" + tail_w},
      {PathStyle::kWindows, "", tail_w},  // empty WINDIR: relative to the working directory
      {PathStyle::kWindows, ".", tail_w},
      {PathStyle::kWindows, "..\\win", "..\\win\\" + tail_w},
      {PathStyle::kWindows, "\\", "\\" + tail_w},
      {PathStyle::kWindows, "C:\\..\\..", "C:\\" + tail_w},
      {PathStyle::kWindows, "C:", "C:\\" + tail_w},
      {PathStyle::kWindows, "\\\\server\\share\\win", "\\\\server\\share\\win\\" + tail_w},
      {PathStyle::kWindows, "//server/share/../win", "\\\\server\\share\\win\\" + tail_w},
      {PathStyle::kPosix, "/windows", "/windows/" + tail_p},
      {PathStyle::kPosix, "/a//b/./../c/", "/a/c/" + tail_p},
      {PathStyle::kPosix, "", tail_p},
      {PathStyle::kPosix, "/..", "/" + tail_p},
      {PathStyle::kPosix, "../x", "../x/" + tail_p},
      {PathStyle::kPosix, "a\\b", "a\\b/" + tail_p},  // a backslash is a file name byte here
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.windir);
    EXPECT_EQ(DefaultLocation(c.style, c.windir), c.want);
  }
  EXPECT_EQ(DefaultLocation(PathStyle::kWindows, std::nullopt), std::nullopt);
  EXPECT_EQ(DefaultLocation(PathStyle::kPosix, std::nullopt), std::nullopt);
}

TEST(JoinPath, SkipsLeadingEmptyElementsOnly) {
  EXPECT_EQ(JoinPath(PathStyle::kWindows, {"", "", "a", "", "b"}), "a\\b");
  EXPECT_EQ(JoinPath(PathStyle::kPosix, {"", "a", "b"}), "a/b");
  EXPECT_EQ(JoinPath(PathStyle::kPosix, {}), "");
}

}  // namespace
}  // namespace coreconf
