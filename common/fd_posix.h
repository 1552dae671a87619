// Ownership of POSIX file descriptors: each one closed once, whichever way the code that
// opened it is left. POSIX only; handle_windows.h is the Windows counterpart.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "common/error.h"

namespace vesk {

// Owns one descriptor (any negative value means none). The destructor and reset() close
// it silently: by then nobody is left to hear a failure. Where a failed close must be
// reported (a file whose last writes the close can still lose), call Close() first.
// Move-only: a moved-from wrapper holds no descriptor.
class ScopedFd {
 public:
  ScopedFd() = default;
  explicit ScopedFd(int fd) : fd_(fd) {}
  ScopedFd(ScopedFd&& other) noexcept : fd_(other.release()) {}
  ScopedFd& operator=(ScopedFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  ~ScopedFd() { reset(); }

  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  int get() const { return fd_; }

  // Gives up ownership without closing: the caller closes what is returned.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held (if any) and takes fd.
  void reset(int fd = -1) {
    const int old = std::exchange(fd_, fd);
    if (old >= 0 && old != fd) ::close(old);
  }
  // Closes the descriptor now. The wrapper holds none afterwards, whatever the result (a
  // descriptor whose close failed is gone all the same, and is not closed again). A
  // failure is "close <path>: <reason>"; nothing held is no failure.
  Status Close(const std::string& path) {
    const int fd = release();
    if (fd >= 0 && ::close(fd) != 0) return Fail(LastOsError("close", path));
    return {};
  }

 private:
  int fd_ = -1;
};

}  // namespace vesk
