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
#include "common/file_posix.h"
#include "common/process.h"
#include "vesk-adm-cli/coreconf/file.h"
#include "vesk-adm-cli/coreconf/path.h"

namespace coreconf {

PathStyle HostPathStyle() { return PathStyle::kPosix; }

namespace {

// A file opened without waiting on another process's lease: an open that would break one
// fails with EWOULDBLOCK (the holder has been told to let go), and is tried again after a
// pause, until kLockWait after start has passed. -1 with errno set when it fails.
int OpenUnblocked(const std::string& path, int flags, uint64_t start) {
  for (;;) {
    const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      // Reads and writes block as usual (a named pipe given as the file, for one).
      const int fl = ::fcntl(fd, F_GETFL);
      if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
      return fd;
    }
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK || detail::MonotonicMs() - start >= kLockWait) return -1;
    vesk::SleepMilliseconds(kPause);
  }
}

FileStamp StampOf(const struct stat& st) {
  FileStamp s;
  s.identity = vesk::IdentityOf(st);
  s.hasId = true;
  s.size = static_cast<uint64_t>(st.st_size);
  s.modified = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  s.changed = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return s;
}

bool SameFile(const struct stat& st, const FileStamp& s) {
  return s.hasId && vesk::IdentityOf(st) == s.identity;
}

// Reads the open file to its end.
vesk::Result<std::string> ReadAll(int fd, size_t want, const std::string& path) {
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
  if (failed) return vesk::Fail(error);
  return data;
}

}  // namespace

vesk::Result<std::string> ReadWholeFile(const std::string& path, FileStamp* stamp) {
  const uint64_t start = detail::MonotonicMs();
  // A file someone rewrites in place while it is read changes its stamps meanwhile: it is
  // read again (a few times), so that what is returned is whole where it can be.
  for (int attempt = 1;; ++attempt) {
    vesk::ScopedFd fd(OpenUnblocked(path, O_RDONLY, start));
    if (!fd) return vesk::Fail(vesk::LastOsError("open", path));
    struct stat before, after;
    const bool haveStat = ::fstat(fd.get(), &before) == 0;
    // One byte more than the size finds the end without a second call; the buffer is filled
    // by read() alone (not zeroed first).
    const size_t want = (haveStat && before.st_size > 0 && static_cast<uint64_t>(before.st_size) < SIZE_MAX / 2)
                            ? static_cast<size_t>(before.st_size) + 1
                            : 4096;
    auto data = ReadAll(fd.get(), want, path);
    if (!data) return data;
    const bool steady = haveStat && ::fstat(fd.get(), &after) == 0 && StampOf(before) == StampOf(after) &&
                        (!S_ISREG(after.st_mode) || static_cast<uint64_t>(after.st_size) == data->size());
    if (!steady && attempt < 4) continue;
    if (stamp) {
      *stamp = haveStat ? StampOf(before) : FileStamp{};
      stamp->size = data->size();
    }
    return data;
  }
}

namespace {

// Whether the open file is the expected one: the same identity, size and change stamps,
// and the same bytes (compared piece by piece, without a second copy of the document). The
// bytes catch a change the stamps miss (two writes of one size within one tick of the
// clock that stamps files).
bool Matches(int fd, const Expected& e) {
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0 || !SameFile(st, e.stamp)) return false;
  FileStamp now = StampOf(st);
  if (!(now == e.stamp) || e.bytes.size() != e.stamp.size) return false;
  const size_t kPiece = 64 * 1024;
  std::unique_ptr<char[]> buf(new char[kPiece]);
  uint64_t at = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buf.get(), kPiece, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return at == e.bytes.size();
    if (at + static_cast<uint64_t>(n) > e.bytes.size() ||
        std::memcmp(buf.get(), e.bytes.data() + at, static_cast<size_t>(n)) != 0)
      return false;
    at += static_cast<uint64_t>(n);
  }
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

// Gives the new file (to) what the old one (from, described by st) has: owner and group,
// then every extended attribute (the access ACL among them), then the mode bits (after the
// ownership, whose change would clear set-id bits; they also set the ACL's mask, which they
// equal). An owner or group the system does not let this writer give (a writer that is not
// root gives neither another owner nor a group it is not a member of) fails, and so does an
// attribute that cannot be copied, except a security label the system refuses (it gives the
// new file one of its own).
vesk::Status KeepMetadata(int from, int to, const struct stat& st, const std::string& path) {
  struct stat now;
  if (::fstat(to, &now) != 0) return vesk::Fail(vesk::LastOsError("stat", path));
  if (now.st_uid != st.st_uid || now.st_gid != st.st_gid) {
    if (::fchown(to, st.st_uid, st.st_gid) != 0) {
      // A writer that may not give files away (not root, no CAP_CHOWN) would leave the file
      // to itself, and the account that owns it locked out: refused, nothing changed.
      if (errno != EPERM) return vesk::Fail(vesk::LastOsError("chown", path));
      return vesk::Fail(vesk::LastOsError("chown", path).message + " (the file belongs to " +
                        std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) +
                        ", which a rewrite by user " + std::to_string(::geteuid()) + " cannot keep)");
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
    if (n == kAccessAcl) haveAcl = true;
    if (::fsetxattr(to, name, v.data(), v.size(), 0) != 0) {
      const bool label = n.substr(0, 9) == "security." && (errno == EPERM || errno == EACCES || errno == ENOTSUP);
      if (!label) return vesk::Fail(vesk::LastOsError("setxattr", path));
    }
  }
  // A default ACL of the directory gave the new file an access ACL the old one lacks.
  if (!haveAcl && ::fremovexattr(to, kAccessAcl) != 0 && errno != ENODATA && errno != ENOTSUP)
    return vesk::Fail(vesk::LastOsError("removexattr", path));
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
  bool committed = false;  // the temporary name no longer holds our file alone
};

FileReplacement::FileReplacement() : impl_(std::make_unique<Impl>()) {}

FileReplacement::~FileReplacement() {
  impl_->fd.reset();  // closed before its file is removed
  if (!impl_->temp.empty() && !impl_->committed) ::unlink(impl_->temp.c_str());
}

vesk::Status FileReplacement::Open(const std::string& path) {
  Impl& m = *impl_;
  m.path = path;
  // The file is opened for reading only (an open for writing would break another
  // process's read lease, and keep another instance's check from taking one) and asked
  // whether this writer may write it: an unwritable file fails here with the system's own
  // refusal, before anything else is created. A missing file is created, as a plain
  // rewrite would.
  vesk::ScopedFd oldFile(OpenUnblocked(path, O_RDONLY, detail::MonotonicMs()));
  if (!oldFile && errno == ENOENT) oldFile.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  if (!oldFile) return vesk::Fail(vesk::LastOsError("open", path));
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) return vesk::Fail(vesk::LastOsError("open", path));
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
    // Read and write: Commit takes its lease through it, and may rewrite it (see there).
    m.fd.reset(::open(m.temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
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

namespace {

// Leases tell who else opens a file: a write lease is granted only while nobody else has
// the file open, a read lease only while nobody has it open for writing; an open (for
// writing, for a read lease) by another process afterwards breaks it, and that opener
// waits until the holder lets go (which closing the descriptor does). The holder is told
// by SIGIO, which would end the program: it is ignored, since every lease here is held for
// moments and looked at with F_GETLEASE.
enum class Lease { kHeld, kRefused, kNotOffered };

Lease TakeLease(int fd, int type) {
  ::signal(SIGIO, SIG_IGN);
  if (::fcntl(fd, F_SETLEASE, type) == 0) return Lease::kHeld;
  // EAGAIN: someone has the file open in a way the lease excludes. Anything else (a file
  // system without leases, leases switched off) leaves the decision to the stamps.
  return errno == EAGAIN ? Lease::kRefused : Lease::kNotOffered;
}

// Whether a lease taken as type is still whole (no one has tried an open it excludes).
bool LeaseWhole(int fd, int type) { return ::fcntl(fd, F_GETLEASE) == type; }

bool StatAt(const std::string& path, struct stat& st) { return ::lstat(path.c_str(), &st) == 0; }

}  // namespace

vesk::Status FileReplacement::Commit(const Expected* expected) {
  Impl& m = *impl_;
  if (writeFailed_) return vesk::Fail(writeError_);
  if (::fsync(m.fd.get()) != 0) return vesk::Fail(vesk::LastOsError("sync", m.path));

  // Closing it also ends the lock.
  const vesk::ScopedFd dir(::open(DirectoryOf(m.target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!expected) {
    if (auto closed = m.fd.Close(m.path); !closed) return closed;
    if (::rename(m.temp.c_str(), m.target.c_str()) != 0) return vesk::Fail(vesk::LastOsError("rename", m.path));
    m.committed = true;
    SyncDirectory(dir.get());
    return {};
  }
  const uint64_t start = detail::MonotonicMs();
  const vesk::Error changed{m.path + " changed while it was being rewritten", 0, vesk::Error::Kind::kChanged};
  // Other instances wait here until this one has checked and renamed.
  if (dir && !LockDirectory(dir.get()))
    return vesk::Fail(vesk::Error{m.path + " is locked by another writer", 0, vesk::Error::Kind::kLocked});

  // Everything is decided before the new file goes in. The new file is watched by a write
  // lease: while it is whole, no one else has opened it, so no one can have read the
  // document or written into it, and it may be taken back.
  // (Through the descriptor it was written with: a second open of it would count as
  // another opener, and its own write could not be made without breaking the lease.)
  const vesk::ScopedFd ours(std::move(m.fd));
  struct stat ourSt;
  if (::fstat(ours.get(), &ourSt) != 0) return vesk::Fail(vesk::LastOsError("stat", m.temp));
  const bool oursWatched = TakeLease(ours.get(), F_WRLCK) == Lease::kHeld;

  // The old file, held still: a read lease keeps anyone from opening it for writing
  // meanwhile (such an opener waits, and breaks the lease, which is looked at after the
  // swap). A file someone has open for writing already is refused the lease: changed.
  const vesk::ScopedFd old(OpenUnblocked(m.target, O_RDONLY, start));
  if (!old) {
    if (errno == ENOENT) return vesk::Fail(changed);
    return vesk::Fail(vesk::LastOsError("open", m.path));
  }
  const Lease oldLease = TakeLease(old.get(), F_RDLCK);
  if (oldLease == Lease::kRefused || !Matches(old.get(), *expected)) return vesk::Fail(changed);
  const bool oldWatched = oldLease == Lease::kHeld;
  struct stat now;
  if (!StatAt(m.target, now) || !SameFile(now, expected->stamp) || (oldWatched && !LeaseWhole(old.get(), F_RDLCK)))
    return vesk::Fail(changed);

  if (::renameat2(AT_FDCWD, m.temp.c_str(), AT_FDCWD, m.target.c_str(), RENAME_EXCHANGE) != 0) {
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return vesk::Fail(vesk::LastOsError("rename", m.path));
    // This file system cannot swap: rename over it (with no way back, a writer that comes
    // in between the look above and this call is not seen).
    if (::rename(m.temp.c_str(), m.target.c_str()) != 0) return vesk::Fail(vesk::LastOsError("rename", m.path));
    m.committed = true;
    SyncDirectory(dir.get());
    return {};
  }
  // The temporary name now holds what the swap displaced: the old file, unless a writer
  // replaced it in the moment since the look above; and nobody has opened the old file for
  // writing since it was checked, unless its lease says so.
  struct stat displaced;
  const bool gotDisplaced = StatAt(m.temp, displaced);
  if (gotDisplaced && SameFile(displaced, expected->stamp) && (!oldWatched || LeaseWhole(old.get(), F_RDLCK))) {
    m.committed = true;
    ::unlink(m.temp.c_str());
    SyncDirectory(dir.get());
    return {};
  }
  // Not the file that was checked: it goes back, exactly it, while nobody can have seen
  // the new document, or while those who found it only wait to read it (see below); and the
  // temporary name is removed only while it holds ours. One who opened it for writing
  // would write into it: it stays.
  m.committed = true;
  if (oursWatched && ::fcntl(ours.get(), F_GETLEASE) != F_UNLCK &&
      ::renameat2(AT_FDCWD, m.temp.c_str(), AT_FDCWD, m.target.c_str(), RENAME_EXCHANGE) == 0) {
    // An open that found the new document at the path just before it went back reaches
    // the lease a moment later (the path was looked up first): that moment passes before
    // the lease is looked at again. Seen after all, the new document goes back to the path
    // (the opener reads it, and builds on it), and what it displaced is kept aside.
    vesk::SleepMilliseconds(kPause);
    struct stat back;
    const bool backIsOurs = StatAt(m.temp, back) && vesk::IdentityOf(back) == vesk::IdentityOf(ourSt);
    if (backIsOurs && LeaseWhole(ours.get(), F_WRLCK)) {
      ::unlink(m.temp.c_str());
      SyncDirectory(dir.get());
      return vesk::Fail(changed);
    }
    // Someone opened it for reading while it was at the path, and waits for the lease: what
    // it will read is made what the path holds again (the document it would have read had
    // it come a moment later), so that nothing it builds on misses a change.
    if (backIsOurs && gotDisplaced && ::fcntl(ours.get(), F_GETLEASE) == F_RDLCK) {
      const vesk::ScopedFd now(OpenUnblocked(m.target, O_RDONLY, start));
      struct stat nowSt;
      if (now && ::fstat(now.get(), &nowSt) == 0 && vesk::IdentityOf(nowSt) == vesk::IdentityOf(displaced)) {
        auto bytes = ReadAll(now.get(), static_cast<size_t>(nowSt.st_size) + 1, m.path);
        if (bytes && ::ftruncate(ours.get(), 0) == 0 &&
            ::lseek(ours.get(), 0, SEEK_SET) == 0 && vesk::WriteAll(ours.get(), bytes->data(), bytes->size()) &&
            ::fsync(ours.get()) == 0) {
          ::unlink(m.temp.c_str());
          SyncDirectory(dir.get());
          return vesk::Fail(changed);
        }
      }
    }
    // Seen, or yet another file came to the path meanwhile (and went back under the
    // temporary name, the latest document): to the path again.
    if (::renameat2(AT_FDCWD, m.temp.c_str(), AT_FDCWD, m.target.c_str(), RENAME_EXCHANGE) != 0)
      return vesk::Fail(vesk::LastOsError("rename", m.path));
  }
  SyncDirectory(dir.get());
  // Ours stays (someone may have read it already), or the displaced documents could not all
  // go back to the path: what is not at the path is kept under the temporary name.
  return vesk::Fail(vesk::Error{m.path + " changed while it was being rewritten; the other writer's document is kept as " +
                                    m.temp,
                                0, vesk::Error::Kind::kKeptAside});
}

}  // namespace coreconf
