#include <fcntl.h>
#include <signal.h>
#include <limits.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/fd_posix.h"
#include "common/process.h"
#include "vesk-adm-cli/coreconf/file.h"
#include "vesk-adm-cli/coreconf/path.h"

namespace coreconf {

PathStyle HostPathStyle() { return PathStyle::kPosix; }

vesk::Result<std::string> ReadWholeFile(const std::string& path, FileStamp* stamp) {
  vesk::ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return vesk::Fail(vesk::LastOsError("open", path));
  struct stat st;
  const bool haveStat = ::fstat(fd.get(), &st) == 0;
  // One byte more than the size finds the end without a second call; the buffer is filled
  // by read() alone (not zeroed first).
  size_t want = (haveStat && st.st_size > 0 && static_cast<uint64_t>(st.st_size) < SIZE_MAX / 2)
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
        const ssize_t r = ::read(fd.get(), p + len, n - len);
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
  fd.reset();
  if (failed) return vesk::Fail(error);
  if (stamp) {
    *stamp = FileStamp{};
    if (haveStat) *stamp = FileStamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), 0};
    stamp->size = data.size();
  }
  return data;
}

namespace {

// Whether the open file is the expected one: the same identity and size, and the same
// bytes (compared piece by piece, without a second copy of the document).
bool Matches(const vesk::ScopedFd& fd, const Expected& e) {
  if (!fd) return false;
  struct stat st;
  bool same = ::fstat(fd.get(), &st) == 0 && static_cast<uint64_t>(st.st_dev) == e.stamp.volume &&
              static_cast<uint64_t>(st.st_ino) == e.stamp.id && static_cast<uint64_t>(st.st_size) == e.stamp.size &&
              e.bytes.size() == e.stamp.size;
  const size_t kPiece = 64 * 1024;
  std::unique_ptr<char[]> buf(same ? new char[kPiece] : nullptr);
  uint64_t at = 0;
  while (same) {
    const ssize_t n = ::read(fd.get(), buf.get(), kPiece);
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

// The names of a file's extended attributes, each ending in a NUL; empty where the file
// system has none.
vesk::Result<std::string> AttributeNames(int fd, const std::string& path) {
  for (;;) {
    const ssize_t need = ::flistxattr(fd, nullptr, 0);
    if (need < 0 && errno == ENOTSUP) return std::string();
    if (need < 0) return vesk::Fail(vesk::LastOsError("listxattr", path));
    std::string names(static_cast<size_t>(need), '\0');
    const ssize_t n = ::flistxattr(fd, names.data(), names.size());
    if (n >= 0) {
      names.resize(static_cast<size_t>(n));
      return names;
    }
    if (errno != ERANGE) return vesk::Fail(vesk::LastOsError("listxattr", path));  // ERANGE: it grew meanwhile
  }
}

// One attribute's value; nullopt when it went away meanwhile.
vesk::Result<std::optional<std::string>> AttributeValue(int fd, const char* name, const std::string& path) {
  for (;;) {
    const ssize_t need = ::fgetxattr(fd, name, nullptr, 0);
    if (need < 0 && errno == ENODATA) return std::optional<std::string>();
    if (need < 0) return vesk::Fail(vesk::LastOsError("getxattr", path));
    std::string value(static_cast<size_t>(need), '\0');
    const ssize_t n = ::fgetxattr(fd, name, value.data(), value.size());
    if (n >= 0) {
      value.resize(static_cast<size_t>(n));
      return std::optional<std::string>(std::move(value));
    }
    if (errno == ENODATA) return std::optional<std::string>();
    if (errno != ERANGE) return vesk::Fail(vesk::LastOsError("getxattr", path));
  }
}

constexpr const char* kAccessAcl = "system.posix_acl_access";

// An access ACL (the kernel's form: a 4-byte version, then 8-byte entries of tag,
// permissions and id) with the owning group's entry emptied. Returns whether it has a
// mask entry (then the mode's group bits are the mask, not the owning group's).
bool EmptyOwningGroupEntry(std::string& acl) {
  constexpr uint16_t kGroupObj = 0x04, kMask = 0x10;
  bool mask = false;
  for (size_t at = 4; at + 8 <= acl.size(); at += 8) {
    const uint16_t tag = static_cast<uint16_t>(static_cast<unsigned char>(acl[at]) |
                                               static_cast<unsigned char>(acl[at + 1]) << 8);
    if (tag == kGroupObj) acl[at + 2] = acl[at + 3] = '\0';
    mask = mask || tag == kMask;
  }
  return mask;
}

// Gives the new file (to) what the old one (from, described by st) has: owner and group
// where the system allows them, then every extended attribute (the access ACL among them),
// then the mode bits (after the ownership, whose change would clear set-id bits; they also
// set the ACL's mask, which they equal). Ownership the system refuses (a writer that is not
// root keeps the file as its own, and keeps the group only as one of its members) is not an
// error; any other failure is, and so is an attribute that cannot be copied, except a
// security label the system refuses (it gives the new file one of its own).
// When the group cannot be kept, the permissions the old group had are given to no group:
// the writer's own group never gains access.
vesk::Status KeepMetadata(int from, int to, const struct stat& st, const std::string& path) {
  struct stat now;
  if (::fstat(to, &now) != 0) return vesk::Fail(vesk::LastOsError("stat", path));
  bool groupKept = now.st_gid == st.st_gid;
  if (now.st_uid != st.st_uid || !groupKept) {
    if (::fchown(to, st.st_uid, st.st_gid) == 0) {
      groupKept = true;
    } else if (errno != EPERM) {
      return vesk::Fail(vesk::LastOsError("chown", path));
    } else if (!groupKept) {
      if (::fchown(to, static_cast<uid_t>(-1), st.st_gid) == 0)
        groupKept = true;
      else if (errno != EPERM)
        return vesk::Fail(vesk::LastOsError("chown", path));
    }
  }

  mode_t mode = st.st_mode & 07777;
  auto names = AttributeNames(from, path);
  if (!names) return vesk::Fail(names.error());
  bool haveAcl = false;
  for (size_t at = 0; at < names->size();) {
    const char* name = names->c_str() + at;
    const std::string_view n(name);
    at += n.size() + 1;
    auto value = AttributeValue(from, name, path);
    if (!value) return vesk::Fail(value.error());
    if (!*value) continue;
    std::string& v = **value;
    if (n == kAccessAcl) {
      haveAcl = true;
      if (!groupKept && !EmptyOwningGroupEntry(v)) mode &= ~mode_t{070};
    }
    if (::fsetxattr(to, name, v.data(), v.size(), 0) != 0) {
      const bool label = n.substr(0, 9) == "security." && (errno == EPERM || errno == EACCES || errno == ENOTSUP);
      if (!label) return vesk::Fail(vesk::LastOsError("setxattr", path));
    }
  }
  // A default ACL of the directory gave the new file an access ACL the old one lacks.
  if (!haveAcl) {
    if (::fremovexattr(to, kAccessAcl) != 0 && errno != ENODATA && errno != ENOTSUP)
      return vesk::Fail(vesk::LastOsError("removexattr", path));
    if (!groupKept) mode &= ~mode_t{070};
  }
  if (::fchmod(to, mode) != 0) return vesk::Fail(vesk::LastOsError("chmod", path));
  return {};
}

// Takes the lock other instances take on the directory, waiting for a holder up to
// kLockWait. False when the holder kept it; true also where the file system has no
// such locks (then the check alone does the work).
bool LockDirectory(int dfd) {
  const uint64_t start = detail::MonotonicMs();
  while (::flock(dfd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return true;
    if (detail::MonotonicMs() - start >= kLockWait) return false;
    vesk::SleepMilliseconds(kPause);
  }
  return true;
}

}  // namespace

struct FileReplacement::Impl {
  std::string path;    // as given, for messages
  std::string target;  // the file that gets replaced (a link resolved)
  std::string temp;
  vesk::ScopedFd fd;
  bool committed = false;
};

FileReplacement::FileReplacement() : impl_(std::make_unique<Impl>()) {}

FileReplacement::~FileReplacement() {
  impl_->fd.reset();  // closed before its file is removed
  if (!impl_->temp.empty() && !impl_->committed) ::unlink(impl_->temp.c_str());
}

vesk::Status FileReplacement::Open(const std::string& path) {
  Impl& m = *impl_;
  m.path = path;
  // Opening for writing first gives an unwritable file the system's own refusal, before
  // anything else is created.
  const vesk::ScopedFd oldFile(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  if (!oldFile) return vesk::Fail(vesk::LastOsError("open", path));
  struct stat st;
  if (::fstat(oldFile.get(), &st) != 0) return vesk::Fail(vesk::LastOsError("stat", path));

  m.target = path;
  struct stat lst;
  if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    if (char* real = ::realpath(path.c_str(), nullptr)) {
      m.target = real;
      std::free(real);
    }
  }
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0;; ++attempt) {
    m.temp = BesidePath(m.target, ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++),
                        PathStyle::kPosix);
    m.fd.reset(::open(m.temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (m.fd) break;
    if (errno != EEXIST || attempt == 100) {
      const vesk::Error e = vesk::LastOsError("open", m.temp);
      m.temp.clear();
      return vesk::Fail(e);
    }
  }
  // On failure the destructor removes the temporary file; the old one stays as it was.
  return KeepMetadata(oldFile.get(), m.fd.get(), st, m.path);
}

vesk::NativeFile FileReplacement::Native() const { return impl_->fd.get(); }
const std::string& FileReplacement::Path() const { return impl_->path; }

vesk::Status FileReplacement::Commit(const Expected* expected) {
  Impl& m = *impl_;
  if (writeFailed_) return vesk::Fail(writeError_);
  if (::fsync(m.fd.get()) != 0) return vesk::Fail(vesk::LastOsError("sync", m.path));
  if (auto closed = m.fd.Close(m.path); !closed) return closed;

  // Closing it also ends the lock.
  const vesk::ScopedFd dir(::open(DirectoryOf(m.target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const vesk::Error changed{m.path + " changed while it was being rewritten", 0, vesk::Error::Kind::kChanged};
  if (expected) {
    // Other instances wait here until this one has checked and renamed.
    if (dir && !LockDirectory(dir.get())) return vesk::Fail(vesk::Error{m.path + " is locked by another writer", 0, vesk::Error::Kind::kLocked});
    // Swap the new file in and check the one it displaced: nothing can slip in between.
    if (::renameat2(AT_FDCWD, m.temp.c_str(), AT_FDCWD, m.target.c_str(), RENAME_EXCHANGE) == 0) {
      // A writer that opened the file before the swap can still write into it, and that
      // write would go with the file. A read lease is granted only while nobody has the
      // file open for writing; held until the file is removed, it also keeps anyone from
      // opening it for writing meanwhile. Where leases are not offered (or not to this
      // user: only the file's owner or a holder of CAP_LEASE gets one), the bytes decide.
      const vesk::ScopedFd old(::open(m.temp.c_str(), O_RDONLY | O_CLOEXEC));
      // The lease's holder is told of a break (someone opening the file for writing after
      // all, through another link) by SIGIO, which would end the program: the lease goes
      // within moments anyway.
      ::signal(SIGIO, SIG_IGN);
      const bool written = old && ::fcntl(old.get(), F_SETLEASE, F_RDLCK) != 0 && errno == EAGAIN;
      if (written || !Matches(old, *expected)) {
        if (::renameat2(AT_FDCWD, m.temp.c_str(), AT_FDCWD, m.target.c_str(), RENAME_EXCHANGE) != 0) {
          // The other writer's file stays beside it under the temporary name.
          m.committed = true;
          return vesk::Fail(vesk::LastOsError("rename", m.path));
        }
        return vesk::Fail(changed);
      }
      m.committed = true;
      ::unlink(m.temp.c_str());
      SyncDirectory(dir.get());
      return {};
    }
    // The file is gone, or this file system cannot swap: check, then rename.
    if (errno == ENOENT || !Matches(vesk::ScopedFd(::open(m.path.c_str(), O_RDONLY | O_CLOEXEC)), *expected))
      return vesk::Fail(changed);
  }
  if (::rename(m.temp.c_str(), m.target.c_str()) != 0) return vesk::Fail(vesk::LastOsError("rename", m.path));
  m.committed = true;
  SyncDirectory(dir.get());
  return {};
}

}  // namespace coreconf
