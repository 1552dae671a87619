// The Windows rewrite: an access list that cannot be given to the new file, a lock held
// past its bound, and the form of long paths.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "common/error.h"
#include "vesk-adm-cli/coreconf/file.h"

namespace coreconf::detail {
extern DWORD (*CopyAccessList)(HANDLE from, HANDLE to);
std::wstring SysPath(const std::string& path);
}

namespace coreconf {
namespace {

namespace fs = std::filesystem;

std::string ReadBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(FileReplacementWindows, AccessListThatCannotBeCopiedFailsTheRewrite) {
  const fs::path dir = fs::temp_directory_path() / ("vesk-acl-" + std::to_string(GetCurrentProcessId()));
  fs::create_directories(dir);
  const fs::path file = dir / "coreconf";
  { std::ofstream(file, std::ios::binary) << "{\"users\":{}}"; }

  auto* const real = detail::CopyAccessList;
  detail::CopyAccessList = [](HANDLE, HANDLE) -> DWORD { return ERROR_ACCESS_DENIED; };
  {
    FileReplacement r;
    const auto st = r.Open(file.string());
    ASSERT_FALSE(st);
    // The system's own text: "Access is denied" on Windows, "Access denied" under wine.
    EXPECT_EQ(st.error().message, "SetSecurityInfo " + file.string() + ": " + vesk::SystemReason(static_cast<int>(ERROR_ACCESS_DENIED)));
  }
  detail::CopyAccessList = real;

  // The old file unchanged, and no temporary file beside it.
  EXPECT_EQ(ReadBytes(file), "{\"users\":{}}");
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dir)) entries += e.path() != file;
  EXPECT_EQ(entries, 0u);
  fs::remove_all(dir);
}

TEST(FileReplacementWindows, LockHeldPastItsBoundFailsTheRewrite) {
  const fs::path dir = fs::temp_directory_path() / ("vesk-lock-" + std::to_string(GetCurrentProcessId()));
  fs::create_directories(dir);
  const fs::path file = dir / "coreconf";
  const std::string doc = "{\"users\":{\"a\":{}}}";
  { std::ofstream(file, std::ios::binary) << doc; }
  // Another instance's lock: the hidden file beside the coreconf, held without sharing.
  HANDLE held = CreateFileW((dir / ".coreconf.lock").wstring().c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);

  // A clock that runs a second per reading: the wait ends by the clock after a few tries.
  static uint64_t now;
  now = 0;
  auto* const real = detail::MonotonicMs;
  detail::MonotonicMs = [] { return now += 1000; };
  {
    FileStamp stamp;
    const auto content = ReadWholeFile(file.string(), &stamp);
    ASSERT_TRUE(content);
    FileReplacement r;
    ASSERT_TRUE(r.Open(file.string()));
    ASSERT_TRUE(r.Write("{}"));
    const Expected expected{stamp, *content};
    const auto st = r.Commit(&expected);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind, vesk::Error::Kind::kLocked);
    EXPECT_EQ(st.error().message, file.string() + " is locked by another writer");
    EXPECT_LE(now, kLockWait + 3000);
  }
  detail::MonotonicMs = real;
  CloseHandle(held);

  EXPECT_EQ(ReadBytes(file), doc);
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dir)) entries += e.path() != file;
  EXPECT_EQ(entries, 0u);
  fs::remove_all(dir);
}

// Paths of MAX_PATH characters or more go to the system in the \\?\ form of their full
// path (Windows refuses them otherwise, wine does not); shorter ones as given.
TEST(FileReplacementWindows, LongPathsInTheExtendedForm) {
  const std::string deep(300, 'd');
  EXPECT_EQ(detail::SysPath("C:\\short\\coreconf"), L"C:\\short\\coreconf");
  EXPECT_EQ(detail::SysPath("coreconf.json"), L"coreconf.json");
  EXPECT_EQ(detail::SysPath("C:\\x\\" + deep + "\\coreconf"), L"\\\\?\\C:\\x\\" + std::wstring(300, L'd') + L"\\coreconf");
  EXPECT_EQ(detail::SysPath("C:/x/./" + deep + "/../" + deep + "/coreconf"),
            L"\\\\?\\C:\\x\\" + std::wstring(300, L'd') + L"\\coreconf");
  EXPECT_EQ(detail::SysPath("\\\\srv\\share\\" + deep), L"\\\\?\\UNC\\srv\\share\\" + std::wstring(300, L'd'));
  EXPECT_EQ(detail::SysPath("\\\\?\\C:\\" + deep), L"\\\\?\\C:\\" + std::wstring(300, L'd'));
  // Relative: made full against the working directory.
  wchar_t cwd[MAX_PATH];
  const DWORD n = GetCurrentDirectoryW(MAX_PATH, cwd);
  ASSERT_GT(n, 0u);
  std::wstring base(cwd, n);
  if (base.back() != L'\\') base += L'\\';
  EXPECT_EQ(detail::SysPath(deep), L"\\\\?\\" + base + std::wstring(300, L'd'));
}

}  // namespace
}  // namespace coreconf
