#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "vesk-adm-cli/coreconf/file.h"
#include "vesk-adm-cli/coreconf/path.h"

namespace coreconf {

PathStyle HostPathStyle() { return PathStyle::kPosix; }

vesk::Result<std::string> ReadWholeFile(const std::string& path, FileStamp* stamp) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return vesk::Fail(vesk::LastOsError("open", path));
  struct stat st;
  const bool have_stat = ::fstat(fd, &st) == 0;
  // One byte more than the size finds the end without a second call; the buffer is filled
  // by read() alone (not zeroed first).
  size_t want = (have_stat && st.st_size > 0 && static_cast<uint64_t>(st.st_size) < SIZE_MAX / 2)
                    ? static_cast<size_t>(st.st_size) + 1
                    : 4096;
  std::string data;
  bool eof = false, failed = false;
  vesk::Error error;
  while (!eof && !failed) {
    const size_t have = data.size();
    data.resize_and_overwrite(want, [&](char* p, size_t n) {
      size_t len = have;
      while (len < n) {
        const ssize_t r = ::read(fd, p + len, n - len);
        if (r < 0) {
          if (errno == EINTR) continue;
          error = vesk::LastOsError("read", path);
          failed = true;
          break;
        }
        if (r == 0) {
          eof = true;
          break;
        }
        len += static_cast<size_t>(r);
      }
      return len;
    });
    want = want * 2;
  }
  ::close(fd);
  if (failed) return vesk::Fail(error);
  if (stamp) {
    *stamp = FileStamp{};
    if (have_stat) *stamp = FileStamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), 0};
    stamp->size = data.size();
  }
  return data;
}

namespace {

// Whether the file at path is the expected one: the same identity and size, and the same
// bytes (compared piece by piece, without a second copy of the document).
bool Matches(const std::string& path, const Expected& e) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool same = ::fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_dev) == e.stamp.volume &&
              static_cast<uint64_t>(st.st_ino) == e.stamp.id && static_cast<uint64_t>(st.st_size) == e.stamp.size &&
              e.bytes.size() == e.stamp.size;
  const size_t kPiece = 64 * 1024;
  std::unique_ptr<char[]> buf(same ? new char[kPiece] : nullptr);
  uint64_t at = 0;
  while (same) {
    const ssize_t n = ::read(fd, buf.get(), kPiece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      same = false;
    } else if (n == 0) {
      same = at == e.bytes.size();
      break;
    } else {
      same = at + static_cast<uint64_t>(n) <= e.bytes.size() &&
             std::memcmp(buf.get(), e.bytes.data() + at, static_cast<size_t>(n)) == 0;
      at += static_cast<uint64_t>(n);
    }
  }
  ::close(fd);
  return same;
}

std::string DirectoryOf(const std::string& file) {
  const size_t slash = file.rfind('/');
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : file.substr(0, slash));
}

// The rename itself reaches the disk with the directory.
void SyncDirectory(int dfd) {
  if (dfd >= 0) ::fsync(dfd);
}

}  // namespace

struct FileReplacement::Impl {
  std::string path;    // as given, for messages
  std::string target;  // the file that gets replaced (a link resolved)
  std::string temp;
  int fd = -1;
  bool committed = false;
};

FileReplacement::FileReplacement() : impl_(std::make_unique<Impl>()) {}

FileReplacement::~FileReplacement() {
  if (impl_->fd >= 0) ::close(impl_->fd);
  if (!impl_->temp.empty() && !impl_->committed) ::unlink(impl_->temp.c_str());
}

vesk::Status FileReplacement::Open(const std::string& path) {
  Impl& m = *impl_;
  m.path = path;
  // Opening for writing first gives an unwritable file the system's own refusal, before
  // anything else is created.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return vesk::Fail(vesk::LastOsError("open", path));
  struct stat st;
  const bool have_stat = ::fstat(fd, &st) == 0;
  ::close(fd);

  m.target = path;
  struct stat lst;
  if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    if (char* real = ::realpath(path.c_str(), nullptr)) {
      m.target = real;
      std::free(real);
    }
  }
  const size_t slash = m.target.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : m.target.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? m.target : m.target.substr(slash + 1);

  static std::atomic<unsigned> counter{0};
  for (int attempt = 0;; ++attempt) {
    m.temp = dir + "." + base + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    m.fd = ::open(m.temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (m.fd >= 0) break;
    if (errno != EEXIST || attempt == 100) {
      const vesk::Error e = vesk::LastOsError("open", m.temp);
      m.temp.clear();
      return vesk::Fail(e);
    }
  }
  if (have_stat) {
    ::fchmod(m.fd, st.st_mode & 07777);
    // Owner and group stay those of the file where the system allows it (it does for root).
    if (::fchown(m.fd, st.st_uid, st.st_gid) != 0) {
    }
  }
  return {};
}

vesk::NativeFile FileReplacement::Native() const { return impl_->fd; }
const std::string& FileReplacement::Path() const { return impl_->path; }

vesk::Status FileReplacement::Commit(const Expected* expected) {
  Impl& m = *impl_;
  if (write_failed_) return vesk::Fail(write_error_);
  if (::fsync(m.fd) != 0) return vesk::Fail(vesk::LastOsError("sync", m.path));
  const int fd = m.fd;
  m.fd = -1;
  if (::close(fd) != 0) return vesk::Fail(vesk::LastOsError("close", m.path));

  const int dfd = ::open(DirectoryOf(m.target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct DirCloser {
    int fd;
    ~DirCloser() {
      if (fd >= 0) ::close(fd);  // also ends the lock
    }
  } closer{dfd};
  const vesk::Error changed{m.path + " changed while it was being rewritten", 0, vesk::Error::Kind::kChanged};
  if (expected) {
    // Other instances wait here until this one has checked and renamed.
    if (dfd >= 0) {
      while (::flock(dfd, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
    // Swap the new file in and check the one it displaced: nothing can slip in between.
    if (::renameat2(AT_FDCWD, m.temp.c_str(), AT_FDCWD, m.target.c_str(), RENAME_EXCHANGE) == 0) {
      if (!Matches(m.temp, *expected)) {
        if (::renameat2(AT_FDCWD, m.temp.c_str(), AT_FDCWD, m.target.c_str(), RENAME_EXCHANGE) != 0) {
          // The other writer's file stays beside it under the temporary name.
          m.committed = true;
          return vesk::Fail(vesk::LastOsError("rename", m.path));
        }
        return vesk::Fail(changed);
      }
      m.committed = true;
      ::unlink(m.temp.c_str());
      SyncDirectory(dfd);
      return {};
    }
    // The file is gone, or this file system cannot swap: check, then rename.
    if (errno == ENOENT || !Matches(m.path, *expected)) return vesk::Fail(changed);
  }
  if (::rename(m.temp.c_str(), m.target.c_str()) != 0) return vesk::Fail(vesk::LastOsError("rename", m.path));
  m.committed = true;
  SyncDirectory(dfd);
  return {};
}

}  // namespace coreconf
