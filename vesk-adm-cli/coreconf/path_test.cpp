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
  const std::string tailW = "SysNative\\config\\systemprofile\\vesk-core\\coreconf";
  const std::string tailP = "SysNative/config/systemprofile/vesk-core/coreconf";
  const Case cases[] = {
      {PathStyle::kWindows, "C:\\Windows", "C:\\Windows\\" + tailW},
      {PathStyle::kWindows, "C:/Windows/", "C:\\Windows\\" + tailW},
      {PathStyle::kWindows, "C:\\Windows\\\\", "C:\\Windows\\" + tailW},
      {PathStyle::kWindows, "c:\\windows/./system32\\..", "c:\\windows\\" + tailW},
      {PathStyle::kWindows, "", tailW},  // empty WINDIR: relative to the working directory
      {PathStyle::kWindows, ".", tailW},
      {PathStyle::kWindows, "..\\win", "..\\win\\" + tailW},
      {PathStyle::kWindows, "\\", "\\" + tailW},
      {PathStyle::kWindows, "C:\\..\\..", "C:\\" + tailW},
      {PathStyle::kWindows, "C:", "C:\\" + tailW},
      {PathStyle::kWindows, "\\\\server\\share\\win", "\\\\server\\share\\win\\" + tailW},
      {PathStyle::kWindows, "//server/share/../win", "\\\\server\\share\\win\\" + tailW},
      {PathStyle::kPosix, "/windows", "/windows/" + tailP},
      {PathStyle::kPosix, "/a//b/./../c/", "/a/c/" + tailP},
      {PathStyle::kPosix, "", tailP},
      {PathStyle::kPosix, "/..", "/" + tailP},
      {PathStyle::kPosix, "../x", "../x/" + tailP},
      {PathStyle::kPosix, "a\\b", "a\\b/" + tailP},  // a backslash is a file name byte here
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
