#include "common/file_windows.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/handle_windows.h"

namespace vesk {
namespace {

// One file reached by two names (a hard link) and by two handles is one identity; another
// file, even with the same bytes, is another.
TEST(FileIdentity, OneFileOneIdentityAnotherFileAnother) {
  namespace fs = std::filesystem;
  // Named by the process id, which wine gives out again from run to run: what an earlier
  // process of the same id left there goes first, and this one leaves nothing.
  const fs::path dir = fs::temp_directory_path() / ("vesk-identity-" + std::to_string(GetCurrentProcessId()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  for (const char* name : {"a", "b"}) std::ofstream(dir / name, std::ios::binary) << "same bytes";
  fs::create_hard_link(dir / "a", dir / "a2");
  auto open = [](const fs::path& p) {
    return ScopedHandle(CreateFileW(p.wstring().c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
  };
  {
    const ScopedHandle a = open(dir / "a"), a2 = open(dir / "a2"), again = open(dir / "a"), b = open(dir / "b");
    ASSERT_TRUE(a && a2 && again && b);
    FileIdentity ia, ia2, iagain, ib;
    ASSERT_TRUE(IdentityOf(a.get(), &ia));
    ASSERT_TRUE(IdentityOf(a2.get(), &ia2));
    ASSERT_TRUE(IdentityOf(again.get(), &iagain));
    ASSERT_TRUE(IdentityOf(b.get(), &ib));
    EXPECT_EQ(ia, ia2);
    EXPECT_EQ(ia, iagain);
    EXPECT_FALSE(ia == ib);
    EXPECT_FALSE(IdentityOf(INVALID_HANDLE_VALUE, &ib));
  }
  fs::remove_all(dir);
}

// Paths of MAX_PATH characters or more go to the system in the \\?\ form of their full
// path (Windows refuses them otherwise, wine does not); shorter ones as given.
TEST(SystemPath, LongPathsInTheExtendedForm) {
  const std::string deep(300, 'd');
  EXPECT_EQ(SystemPath("C:\\short\\coreconf"), L"C:\\short\\coreconf");
  EXPECT_EQ(SystemPath("coreconf.json"), L"coreconf.json");
  EXPECT_EQ(SystemPath("C:\\x\\" + deep + "\\coreconf"), L"\\\\?\\C:\\x\\" + std::wstring(300, L'd') + L"\\coreconf");
  EXPECT_EQ(SystemPath("C:/x/./" + deep + "/../" + deep + "/coreconf"),
            L"\\\\?\\C:\\x\\" + std::wstring(300, L'd') + L"\\coreconf");
  EXPECT_EQ(SystemPath("\\\\srv\\share\\" + deep), L"\\\\?\\UNC\\srv\\share\\" + std::wstring(300, L'd'));
  EXPECT_EQ(SystemPath("\\\\?\\C:\\" + deep), L"\\\\?\\C:\\" + std::wstring(300, L'd'));
  // Relative: made full against the working directory.
  wchar_t cwd[MAX_PATH];
  const DWORD n = GetCurrentDirectoryW(MAX_PATH, cwd);
  ASSERT_GT(n, 0u);
  std::wstring base(cwd, n);
  if (base.back() != L'\\') base += L'\\';
  EXPECT_EQ(SystemPath(deep), L"\\\\?\\" + base + std::wstring(300, L'd'));
}

}  // namespace
}  // namespace vesk
