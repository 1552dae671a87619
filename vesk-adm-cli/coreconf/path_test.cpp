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

// The files a rewrite makes beside the coreconf keep the directory part exactly as the
// path names it: a 32-bit process on 64-bit Windows that reached the file through
// Sysnative must create them there, not under a name the redirector sends elsewhere.
TEST(BesidePath, KeepsTheDirectoryAsNamed) {
  struct Case {
    PathStyle style;
    std::string target, suffix, want;
  };
  const Case cases[] = {
      {PathStyle::kWindows, "C:\\Windows\\SysNative\\config\\coreconf", ".lock",
       "C:\\Windows\\SysNative\\config\\.coreconf.lock"},
      {PathStyle::kWindows, "coreconf.json", ".tmp-7-0", ".coreconf.json.tmp-7-0"},
      {PathStyle::kWindows, "a/..\\b/c", ".lock", "a/..\\b/.c.lock"},  // not cleaned: the system reads it as given
      {PathStyle::kWindows, "C:coreconf", ".lock", "C:.coreconf.lock"},
      {PathStyle::kWindows, "\\\\?\\C:\\w\\x", ".lock", "\\\\?\\C:\\w\\.x.lock"},
      {PathStyle::kPosix, "/etc/vesk/coreconf", ".tmp-1-2", "/etc/vesk/.coreconf.tmp-1-2"},
      {PathStyle::kPosix, "coreconf", ".lock", ".coreconf.lock"},
      {PathStyle::kPosix, "a\\b", ".lock", ".a\\b.lock"},
  };
  for (const Case& c : cases) EXPECT_EQ(BesidePath(c.target, c.suffix, c.style), c.want) << c.target;
}

TEST(ReachablePath, NativeSystemDirectoryThroughItsAlias) {
  const Redirection wow64{"C:\\WINDOWS\\system32", "C:\\WINDOWS\\Sysnative"};
  struct Case {
    std::string finalPath;
    Redirection redirection;
    std::string want;
  };
  const Case cases[] = {
      {"\\\\?\\C:\\Windows\\System32\\config\\x", wow64, "C:\\WINDOWS\\Sysnative\\config\\x"},
      {"\\\\?\\c:\\windows\\SYSTEM32", wow64, "C:\\WINDOWS\\Sysnative"},
      {"\\\\?\\C:\\Windows\\System32x\\a", wow64, "C:\\Windows\\System32x\\a"},
      {"\\\\?\\C:\\Windows\\SysWOW64\\a", wow64, "C:\\Windows\\SysWOW64\\a"},
      {"\\\\?\\D:\\data\\coreconf", wow64, "D:\\data\\coreconf"},
      {"\\\\?\\UNC\\srv\\share\\coreconf", wow64, "\\\\srv\\share\\coreconf"},
      // A 64-bit process (or 32-bit Windows): nothing is redirected.
      {"\\\\?\\C:\\Windows\\System32\\config\\x", {}, "C:\\Windows\\System32\\config\\x"},
  };
  for (const Case& c : cases) EXPECT_EQ(ReachablePath(c.finalPath, c.redirection), c.want) << c.finalPath;
}

}  // namespace
}  // namespace coreconf
