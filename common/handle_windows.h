// Ownership of the handles of the Windows API: each one closed once, whichever way the
// code that opened it is left. Windows only.
#pragma once

#include <windows.h>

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

}  // namespace vesk
