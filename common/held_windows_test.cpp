#include "common/held_windows.h"

#include <gtest/gtest.h>

#include <string>

#include "common/wide.h"

namespace vesk {
namespace {

// A scratch directory of the system's temporary folder, removed with what it holds.
class Scratch {
 public:
  Scratch() {
    wchar_t tmp[MAX_PATH + 1];
    GetTempPathW(MAX_PATH + 1, tmp);
    dir_ = std::wstring(tmp) + L"vesk-held-" + std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW(dir_.c_str(), nullptr);
  }
  ~Scratch() {
    for (const wchar_t* n : {L"\\file", L"\\ro"}) {
      SetFileAttributesW((dir_ + n).c_str(), FILE_ATTRIBUTE_NORMAL);
      DeleteFileW((dir_ + n).c_str());
    }
    RemoveDirectoryW((dir_ + L"\\dir").c_str());
    RemoveDirectoryW(dir_.c_str());
  }
  std::wstring operator/(const wchar_t* name) const { return dir_ + L"\\" + name; }

 private:
  std::wstring dir_;
};

void Touch(const std::wstring& path, DWORD attributes) {
  const HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, attributes, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
}

TEST(HeldForNow, ByCodeAndForAccessDeniedByWhatIsThere) {
  Scratch s;
  Touch(s / L"file", FILE_ATTRIBUTE_NORMAL);
  Touch(s / L"ro", FILE_ATTRIBUTE_READONLY);
  ASSERT_TRUE(CreateDirectoryW((s / L"dir").c_str(), nullptr));
  struct Case {
    DWORD err;
    std::wstring path;
    bool held;
  };
  const Case cases[] = {
      {ERROR_SHARING_VIOLATION, s / L"file", true},
      {ERROR_LOCK_VIOLATION, s / L"file", true},
      {ERROR_USER_MAPPED_FILE, s / L"file", true},
      {ERROR_DELETE_PENDING, s / L"missing", true},
      {ERROR_ACCESS_DENIED, s / L"file", true},        // a file in use that cannot go yet
      {ERROR_ACCESS_DENIED, s / L"ro", false},         // read-only: denied for good
      {ERROR_ACCESS_DENIED, s / L"dir", false},        // a directory where a file goes
      {ERROR_ACCESS_DENIED, s / L"missing", false},    // nothing there: the directory's rights
      {ERROR_ACCESS_DENIED, s / L"none\\x", false},
      {ERROR_FILE_NOT_FOUND, s / L"file", false},
      {ERROR_PATH_NOT_FOUND, s / L"file", false},
      {ERROR_FILE_EXISTS, s / L"file", false},
      {ERROR_DISK_FULL, s / L"file", false},
      {ERROR_INVALID_PARAMETER, s / L"file", false},
  };
  for (const auto& c : cases) {
    SetLastError(0);
    EXPECT_EQ(HeldForNow(c.err, c.path), c.held) << c.err << " " << Narrow(c.path);
    EXPECT_EQ(GetLastError(), c.err);
  }
}

}  // namespace
}  // namespace vesk
