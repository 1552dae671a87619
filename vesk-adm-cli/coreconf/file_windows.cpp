#include <windows.h>
#include <aclapi.h>

#include <atomic>
#include <cstring>
#include <memory>

#include "common/handle_windows.h"
#include "common/text.h"
#include "common/wide.h"
#include "vesk-adm-cli/coreconf/file.h"
#include "vesk-adm-cli/coreconf/path.h"

namespace coreconf {

using vesk::ScopedHandle;
using vesk::Wide;
PathStyle HostPathStyle() { return PathStyle::kWindows; }

namespace {

// How long a file held open by someone else for a moment is waited for, in milliseconds.
constexpr int kPause = 10;
constexpr int kPatience = 2000;

constexpr vesk::Error::Kind kChanged = vesk::Error::Kind::kChanged;

FileStamp StampOf(HANDLE h) {
  FileStamp s;
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileInformationByHandle(h, &info)) {
    s.volume = info.dwVolumeSerialNumber;
    s.id = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    s.size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  }
  return s;
}

}  // namespace

vesk::Result<std::string> ReadWholeFile(const std::string& path, FileStamp* stamp) {
  const ScopedHandle h(CreateFileW(Wide(path).c_str(), GENERIC_READ,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return vesk::Fail(vesk::LastOsError("open", path));
  LARGE_INTEGER size{};
  std::string data;
  if (GetFileSizeEx(h.get(), &size) && size.QuadPart > 0 && static_cast<unsigned long long>(size.QuadPart) < SIZE_MAX)
    data.resize(static_cast<size_t>(size.QuadPart) + 1);
  size_t len = 0;
  for (;;) {
    if (len == data.size()) data.resize(data.size() * 2 + 4096);
    const size_t room = data.size() - len;
    DWORD n = 0;
    if (!ReadFile(h.get(), data.data() + len, room > 0x40000000u ? 0x40000000u : static_cast<DWORD>(room), &n,
                  nullptr))
      return vesk::Fail(vesk::LastOsError("read", path));
    if (n == 0) break;
    len += n;
  }
  if (stamp) {
    *stamp = StampOf(h.get());
    stamp->size = len;
  }
  data.resize(len);
  return data;
}

namespace {

// Whether the open file is the expected one: the same identity and size, and the same
// bytes (compared piece by piece, without a second copy of the document).
bool Matches(HANDLE h, const Expected& e) {
  const FileStamp now = StampOf(h);
  if (!(now == e.stamp) || e.bytes.size() != e.stamp.size) return false;
  const DWORD kPiece = 64 * 1024;
  std::unique_ptr<char[]> buf(new char[kPiece]);
  uint64_t at = 0;
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, buf.get(), kPiece, &n, nullptr)) return false;
    if (n == 0) return at == e.bytes.size();
    if (at + n > e.bytes.size() || std::memcmp(buf.get(), e.bytes.data() + at, n) != 0) return false;
    at += n;
  }
}

// A lock that other instances of this program honour: a file beside the coreconf that
// only one process at a time can hold open, and that vanishes when its handle closes
// (also when the process dies).
class DirectoryLock {
 public:
  explicit DirectoryLock(const std::wstring& dir, const std::wstring& base) {
    const std::wstring name = dir + L"." + base + L".lock";
    for (int waited = 0; waited < 30000; waited += 10) {
      h_.reset(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
      if (h_) return;
      const DWORD err = GetLastError();
      // Held by another instance (or being deleted by it): wait. Anything else (an
      // unwritable directory) leaves the check alone to do the work.
      if (err != ERROR_SHARING_VIOLATION && err != ERROR_ACCESS_DENIED) return;
      Sleep(10);
    }
  }

 private:
  ScopedHandle h_;
};

}  // namespace

namespace detail {

DWORD CopyAccessListOfFile(HANDLE from, HANDLE to) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  // A file system without access lists has none to copy.
  if (GetSecurityInfo(from, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd) !=
      ERROR_SUCCESS)
    return ERROR_SUCCESS;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(sd, &control, &revision);
  const SECURITY_INFORMATION which =
      DACL_SECURITY_INFORMATION |
      ((control & SE_DACL_PROTECTED) ? PROTECTED_DACL_SECURITY_INFORMATION : UNPROTECTED_DACL_SECURITY_INFORMATION);
  const DWORD err = SetSecurityInfo(to, SE_FILE_OBJECT, which, nullptr, nullptr, dacl, nullptr);
  LocalFree(sd);
  return err;
}

DWORD (*CopyAccessList)(HANDLE from, HANDLE to) = CopyAccessListOfFile;

}  // namespace detail

struct FileReplacement::Impl {
  std::string path;
  std::wstring target;
  std::wstring temp;
  ScopedHandle h;
  bool committed = false;
};

FileReplacement::FileReplacement() : impl_(std::make_unique<Impl>()) {}

FileReplacement::~FileReplacement() {
  impl_->h.reset();  // closed first: the temporary file cannot be removed while it is open
  if (!impl_->temp.empty() && !impl_->committed) DeleteFileW(impl_->temp.c_str());
}

vesk::Status FileReplacement::Open(const std::string& path) {
  Impl& m = *impl_;
  m.path = path;
  const std::wstring wpath = Wide(path);
  // Opening for writing first gives a read-only or locked file the system's own refusal,
  // before anything else is created.
  // Another instance checking the file before its rename keeps writers out for a moment.
  ScopedHandle f;
  for (int waited = 0;; waited += kPause) {
    f.reset(CreateFileW(wpath.c_str(), GENERIC_WRITE | READ_CONTROL,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                        FILE_ATTRIBUTE_NORMAL, nullptr));
    if (f || GetLastError() != ERROR_SHARING_VIOLATION || waited >= kPatience) break;
    Sleep(kPause);
  }
  if (!f) return vesk::Fail(vesk::LastOsError("open", path));

  // The file that gets replaced: a link is followed to the file it names.
  m.target = wpath;
  std::wstring final(MAX_PATH, L'\0');
  DWORD n = GetFinalPathNameByHandleW(f.get(), final.data(), static_cast<DWORD>(final.size()), FILE_NAME_NORMALIZED);
  if (n >= final.size()) {
    final.resize(n + 1);
    n = GetFinalPathNameByHandleW(f.get(), final.data(), static_cast<DWORD>(final.size()), FILE_NAME_NORMALIZED);
  }
  if (n > 0 && n < final.size()) m.target = final.substr(0, n);

  // What the new file takes over: the attributes (the read-only one cannot be set here,
  // or the open above would have failed) and the access list.
  DWORD attrs = FILE_ATTRIBUTE_NORMAL;
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileInformationByHandle(f.get(), &info))
    attrs = info.dwFileAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                     FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
  if (attrs == 0) attrs = FILE_ATTRIBUTE_NORMAL;

  const size_t slash = m.target.find_last_of(L"\\/");
  const std::wstring dir = slash == std::wstring::npos ? std::wstring() : m.target.substr(0, slash + 1);
  const std::wstring base = slash == std::wstring::npos ? m.target : m.target.substr(slash + 1);
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0;; ++attempt) {
    m.temp = dir + L"." + base + L".tmp-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
             std::to_wstring(counter++);
    m.h.reset(CreateFileW(m.temp.c_str(), GENERIC_WRITE | WRITE_DAC, 0, nullptr, CREATE_NEW, attrs, nullptr));
    if (m.h) break;
    const DWORD err = GetLastError();
    if (err != ERROR_FILE_EXISTS || attempt == 100) {
      const std::wstring t = m.temp;
      m.temp.clear();
      return vesk::Fail(vesk::OsError("open", vesk::Narrow(t), static_cast<int>(err)));
    }
  }
  // A new file that kept the directory's inherited access list could show the document to
  // users the old one was hidden from: failing to copy the list fails the rewrite (the
  // destructor removes the temporary file).
  const DWORD err = detail::CopyAccessList(f.get(), m.h.get());
  if (err != ERROR_SUCCESS) return vesk::Fail(vesk::OsError("SetSecurityInfo", m.path, static_cast<int>(err)));
  return {};
}

vesk::NativeFile FileReplacement::Native() const { return impl_->h.get(); }
const std::string& FileReplacement::Path() const { return impl_->path; }

vesk::Status FileReplacement::Commit(const Expected* expected) {
  Impl& m = *impl_;
  if (write_failed_) return vesk::Fail(write_error_);
  if (!FlushFileBuffers(m.h.get())) return vesk::Fail(vesk::LastOsError("sync", m.path));
  if (!m.h.close()) return vesk::Fail(vesk::LastOsError("close", m.path));
  std::unique_ptr<DirectoryLock> lock;
  if (expected) {
    const size_t slash = m.target.find_last_of(L"\\/");
    const std::wstring dir = slash == std::wstring::npos ? std::wstring() : m.target.substr(0, slash + 1);
    const std::wstring base = slash == std::wstring::npos ? m.target : m.target.substr(slash + 1);
    lock = std::make_unique<DirectoryLock>(dir, base);
  }
  // Handles other programs (or instances) hold for a moment keep the file from being
  // opened for the check or from being replaced: wait for them a little.
  for (int waited = 0;; waited += kPause) {
    if (expected) {
      // Checked while no one can write it.
      ScopedHandle f(CreateFileW(Wide(m.path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
      if (!f && GetLastError() == ERROR_SHARING_VIOLATION && waited < kPatience) {
        Sleep(kPause);
        continue;
      }
      const bool same = f && Matches(f.get(), *expected);
      f.reset();  // closed before the rename below
      if (!same) return vesk::Fail(vesk::Error{m.path + " changed while it was being rewritten", 0, kChanged});
    }
    if (MoveFileExW(m.temp.c_str(), m.target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) break;
    const DWORD err = GetLastError();
    if ((err != ERROR_ACCESS_DENIED && err != ERROR_SHARING_VIOLATION) || waited >= kPatience)
      return vesk::Fail(vesk::OsError("rename", m.path, static_cast<int>(err)));
    Sleep(kPause);
  }
  m.committed = true;
  return {};
}

}  // namespace coreconf
