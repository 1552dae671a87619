// Ownership of the handles of the Windows API: each one closed once, whichever way the
// code that opened it is left. Windows only.
#pragma once

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

namespace vesk {

// Whether h names an object. Both NULL and INVALID_HANDLE_VALUE mean "no handle": the API
// reports failure with one or the other depending on the call (CreateFileW, ReOpenFile,
// FindFirstFileW and CreateToolhelp32Snapshot give INVALID_HANDLE_VALUE; CreateProcessW
// and CreatePipe leave NULL where they made nothing, WinHTTP returns NULL, GetStdHandle
// can give either), so every result goes into a wrapper as it comes and this one test
// tells.
inline bool IsHandle(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

// Owns one handle and closes it with Closer::Close(HANDLE) when destroyed or reset. Move-only:
// a moved-from wrapper holds no handle. The closer is a type so that handles with a close
// call of their own (FindClose, WinHttpCloseHandle) share this logic.
template <class Closer>
class BasicScopedHandle {
 public:
  BasicScopedHandle() = default;
  explicit BasicScopedHandle(HANDLE h) : h_(h) {}
  BasicScopedHandle(BasicScopedHandle&& other) noexcept : h_(other.release()) {}
  BasicScopedHandle& operator=(BasicScopedHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  BasicScopedHandle(const BasicScopedHandle&) = delete;
  BasicScopedHandle& operator=(const BasicScopedHandle&) = delete;
  ~BasicScopedHandle() { reset(); }

  bool valid() const { return IsHandle(h_); }
  explicit operator bool() const { return valid(); }
  HANDLE get() const { return h_; }

  // Gives up ownership without closing: the caller closes what is returned.
  HANDLE release() { return std::exchange(h_, nullptr); }
  // Closes the handle held (if any) and takes h.
  void reset(HANDLE h = nullptr) {
    const HANDLE old = std::exchange(h_, h);
    if (IsHandle(old) && old != h) Closer::Close(old);
  }
  // Closes the handle now and says whether the system closed it cleanly (a file's close
  // can report a failed write-back); true when there was none.
  bool close() {
    const HANDLE h = release();
    return !IsHandle(h) || Closer::Close(h);
  }

 private:
  HANDLE h_ = nullptr;
};

struct KernelHandleCloser {
  static bool Close(HANDLE h) { return CloseHandle(h) != 0; }
};

// A kernel object's handle: files, pipes, processes, threads, snapshots.
using ScopedHandle = BasicScopedHandle<KernelHandleCloser>;

// The path of an open file or directory as the system resolved it (links followed, the
// drive letter's form, in the \\?\ form); empty when the system cannot tell, with
// GetLastError() saying why.
inline std::wstring FinalPathOf(HANDLE h) {
  constexpr DWORD kForm = FILE_NAME_NORMALIZED | VOLUME_NAME_DOS;
  std::wstring buf(MAX_PATH, L'\0');
  DWORD n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), kForm);
  if (n >= buf.size()) {
    buf.assign(n + 1, L'\0');
    n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), kForm);
  }
  if (n == 0 || n >= buf.size()) return std::wstring();
  buf.resize(n);
  return buf;
}

// A file's identity: its volume's serial number and its 128-bit file ID (FileIdInfo), the
// ID that is unique on every volume (the 64-bit index GetFileInformationByHandle gives is
// not, on ReFS). Where the system does not offer FileIdInfo (before Windows 8), that
// index stands in. False when neither can be had.
struct FileIdentity {
  uint64_t volume = 0;
  unsigned char id[16] = {};
  bool operator==(const FileIdentity&) const = default;
};

inline bool IdentityOf(HANDLE h, FileIdentity* out) {
  *out = FileIdentity{};
  FILE_ID_INFO info{};
  if (GetFileInformationByHandleEx(h, FileIdInfo, &info, sizeof info)) {
    static_assert(sizeof info.FileId.Identifier == sizeof out->id);
    out->volume = info.VolumeSerialNumber;
    std::memcpy(out->id, info.FileId.Identifier, sizeof out->id);
    return true;
  }
  BY_HANDLE_FILE_INFORMATION old;
  if (!GetFileInformationByHandle(h, &old)) return false;
  out->volume = old.dwVolumeSerialNumber;
  const uint64_t index = (uint64_t{old.nFileIndexHigh} << 32) | old.nFileIndexLow;
  std::memcpy(out->id, &index, sizeof index);
  return true;
}

}  // namespace vesk
