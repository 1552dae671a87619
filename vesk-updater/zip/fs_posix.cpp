// The file layer on POSIX systems: the same effects as on Windows in POSIX terms
// (permission bits with chmod, symlink, utimensat; on an open file fchmod and futimens).
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "common/env.h"
#include "common/fd_posix.h"
#include "common/file_posix.h"
#include "common/text.h"
#include "common/write.h"
#include "vesk-updater/zip/fs.h"
#include "vesk-updater/zip/zip.h"

// Offsets in packages past 2 GiB and entry times past 2038 must not wrap: a 32-bit build
// needs -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64.
static_assert(sizeof(off_t) == 8 && sizeof(time_t) == 8, "32-bit builds need 64-bit off_t and time_t");

namespace zip {
namespace {

class PosixPackage : public ReaderAt {
 public:
  PosixPackage(vesk::ScopedFd fd, uint64_t size, std::string path)
      : fd_(std::move(fd)), size_(size), path_(std::move(path)) {}
  vesk::Result<size_t> ReadAt(uint64_t off, void* buf, size_t n) override {
    size_t done = 0;
    while (done < n) {
      const ssize_t got = ::pread(fd_.get(), static_cast<char*>(buf) + done, n - done, static_cast<off_t>(off + done));
      if (got < 0) {
        if (errno == EINTR) continue;
        return vesk::Fail(vesk::LastOsError("read", path_));
      }
      if (got == 0) break;
      done += static_cast<size_t>(got);
    }
    return done;
  }
  uint64_t Size() const override { return size_; }
  vesk::Status Close() override { return fd_.Close(path_); }

 private:
  vesk::ScopedFd fd_;
  uint64_t size_;
  std::string path_;
};

struct timespec TimeNow() {
  struct timespec t;
  t.tv_sec = 0;
  t.tv_nsec = UTIME_NOW;
  return t;
}
struct timespec TimeOf(Instant i) {
  struct timespec t;
  t.tv_sec = static_cast<time_t>(i.sec);
  t.tv_nsec = static_cast<long>(i.nsec);
  return t;
}

// Permission bits not known to be in effect on a file.
constexpr uint32_t kModeUnknown = ~uint32_t{0};

class PosixFile : public WritableFile {
 public:
  // mode: the permission bits known to be in effect (the file was created with them and
  // nothing narrowed them), else kModeUnknown.
  PosixFile(vesk::ScopedFd fd, std::string path, uint32_t mode = kModeUnknown)
      : fd_(std::move(fd)), path_(std::move(path)), mode_(mode) {}
  vesk::Status Write(const void* data, size_t n) override {
    if (!vesk::WriteAll(fd_.get(), data, n)) return vesk::Fail(vesk::LastOsError("write", path_));
    return {};
  }
  vesk::Status SetTimes(Instant mtime) override {
    const struct timespec ts[2] = {TimeNow(), TimeOf(mtime)};
    if (::futimens(fd_.get(), ts) != 0) return vesk::Fail(vesk::LastOsError("chtimes", path_));
    return {};
  }
  vesk::Status SetMode(uint32_t perm) override {
    if ((perm & 0777) == mode_) return {};
    if (::fchmod(fd_.get(), static_cast<mode_t>(perm & 0777)) != 0) return vesk::Fail(vesk::LastOsError("chmod", path_));
    return {};
  }
  vesk::Status Close() override { return fd_.Close(path_); }

 private:
  vesk::ScopedFd fd_;
  std::string path_;
  uint32_t mode_;
};

// The process's file-creation mask as /proc shows it (asking umask() would change it for a
// moment, under the feet of other threads creating files); -1 when it cannot be read.
int ReadUmask() {
  FILE* f = ::fopen("/proc/self/status", "re");
  if (!f) return -1;
  char line[256];
  int mask = -1;
  while (::fgets(line, sizeof line, f)) {
    unsigned m = 0;
    if (::sscanf(line, "Umask: %o", &m) == 1) {
      mask = static_cast<int>(m & 0777);
      break;
    }
  }
  ::fclose(f);
  return mask;
}

FileKind KindOf(mode_t m) {
  if (S_ISREG(m)) return FileKind::kFile;
  if (S_ISDIR(m)) return FileKind::kDirectory;
  if (S_ISLNK(m)) return FileKind::kSymlink;
  return FileKind::kOther;
}

// FileSystem::Walk in POSIX terms: the walk holds the directory it stands in open (O_PATH)
// and looks each name up relative to it (openat, fstatat, readlinkat), so a step costs the
// look-up of one name however deep the walk is, where lstat of the whole path would walk
// every component again. Where a relative call fails for any reason but nothing being
// there, the path call is made instead and its result and error are the ones given; the
// walk then goes on by path (it has no directory open any more).
class PosixWalk : public DirWalk {
 public:
  PosixWalk(FileSystem& fs, vesk::ScopedFd dir, std::string path) : fs_(fs), dir_(std::move(dir)) {
    path_ = std::move(path);
  }

  vesk::Result<FileKind> Step(std::string_view name) override {
    if (dir_ && !leaf_) {
      auto kind = StepAt(name);
      if (kind) return *kind;
    } else if (dir_) {
      // Below a file: asked relative to its directory, which tells that nothing is there.
      const std::string below = path_.substr(path_.find_last_of('/') + 1) + "/" + std::string(name);
      struct stat st;
      if (::fstatat(dir_.get(), below.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && vesk::IsNotFoundOnPath(errno))
        return FileKind::kNone;
    }
    // Anything else the path call answers, and the walk goes on by path.
    std::string next = Joined(name);
    auto kind = fs_.Lstat(next);
    if (kind && *kind != FileKind::kNone) {
      path_ = std::move(next);
      ByPath();
    }
    return kind;
  }

  vesk::Status Resolve() override {
    if (dir_ && leaf_) {
      const std::string link = path_;
      int hops = 0;
      if (Follow(&hops)) return {};
      path_ = link;  // a walk that failed stands on the link still
    }
    ByPath();
    auto real = fs_.RealPath(path_);
    if (!real) return vesk::Fail(real.error());
    path_ = std::move(*real);
    return {};
  }

  void Up() override {
    if (dir_ && !leaf_ && path_ != "/") {
      vesk::ScopedFd up(::openat(dir_.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (up) {
        dir_ = std::move(up);
      } else {
        ByPath();
      }
    }
    leaf_ = false;
    UpByLetters(&path_, vesk::path::Style::kPosix);
  }

 private:
  std::string Joined(std::string_view name) const {
    std::string next = path_;
    if (next.back() != '/') next += '/';
    next.append(name);
    return next;
  }
  void Append(std::string_view name) {
    if (path_.back() != '/') path_ += '/';
    path_.append(name);
  }
  void ByPath() {
    dir_.reset();
    leaf_ = false;
  }

  // One step relative to the open directory: into a directory, onto anything else (the
  // walk then stands on a leaf, its directory still open). Nothing when the relative calls
  // cannot tell (the caller asks by path).
  std::optional<FileKind> StepAt(std::string_view name) {
    const std::string n(name);
    for (int tries = 0; tries < 3; ++tries) {
      // One call where the name is a directory, the usual case; O_NOFOLLOW|O_DIRECTORY
      // refuses a link as well as a file.
      vesk::ScopedFd fd(::openat(dir_.get(), n.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (fd) {
        dir_ = std::move(fd);
        Append(name);
        return FileKind::kDirectory;
      }
      if (errno == ENOENT) return FileKind::kNone;
      struct stat st;
      if (::fstatat(dir_.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (vesk::IsNotFoundOnPath(errno)) return FileKind::kNone;
        return std::nullopt;
      }
      if (!S_ISDIR(st.st_mode)) {
        Append(name);
        leaf_ = true;
        return KindOf(st.st_mode);
      }
      // A directory made there since the open: look again.
    }
    return std::nullopt;
  }

  // Resolves the link the walk stands on as realpath does, relative to open directories: the
  // walk then stands where it leads. False when that cannot be done so (nothing there, a
  // file where a directory is needed, too many links, any failure): the caller asks
  // realpath, whose answer and error are the ones to give.
  bool Follow(int* hops) {
    if (++*hops > kMaxLinks) return false;
    const size_t cut = path_.find_last_of('/');
    const std::string name = path_.substr(cut + 1);
    std::string text(256, '\0');
    while (true) {
      const ssize_t n = ::readlinkat(dir_.get(), name.c_str(), text.data(), text.size());
      if (n < 0) return false;
      if (static_cast<size_t>(n) < text.size()) {
        text.resize(static_cast<size_t>(n));
        break;
      }
      text.resize(text.size() * 2);
    }
    if (text.empty()) return false;
    leaf_ = false;
    UpByLetters(&path_, vesk::path::Style::kPosix);
    if (text[0] == '/') {
      vesk::ScopedFd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!root) return false;
      dir_ = std::move(root);
      path_ = "/";
    }
    size_t i = 0;
    while (i <= text.size()) {
      // Text left after a file ("f/", "f/.", "f/x") asks it to be a directory.
      if (leaf_) return false;
      size_t j = text.find('/', i);
      if (j == std::string::npos) j = text.size();
      const std::string_view comp = std::string_view(text).substr(i, j - i);
      i = j + 1;
      if (comp.empty() || comp == ".") continue;
      if (comp == "..") {
        Up();
        if (!dir_) return false;
        continue;
      }
      auto kind = StepAt(comp);
      if (!kind || *kind == FileKind::kNone) return false;
      if (*kind == FileKind::kSymlink && !Follow(hops)) return false;
    }
    return true;
  }

  static constexpr int kMaxLinks = 40;  // the system's own limit on links in one look-up

  FileSystem& fs_;
  vesk::ScopedFd dir_;  // the directory the walk stands in; none once it goes by path
  bool leaf_ = false;   // the walk stands on a name in dir_ that is no directory
};

class PosixFs : public FileSystem {
 public:
  PosixFs() : umask_(ReadUmask()) {}

  vesk::path::Style Style() const override { return vesk::path::Style::kPosix; }

  vesk::Result<std::unique_ptr<ReaderAt>> OpenPackage(const std::string& path) override {
    vesk::ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return vesk::Fail(vesk::LastOsError("open", path));
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return vesk::Fail(vesk::LastOsError("stat", path));
    return std::unique_ptr<ReaderAt>(new PosixPackage(std::move(fd), static_cast<uint64_t>(st.st_size), path));
  }

  vesk::Result<std::string> FullPath(const std::string& path) override {
    if (vesk::path::IsAbs(path, Style())) return vesk::path::Clean(path, Style());
    auto wd = vesk::WorkingDirectory();
    if (!wd) return vesk::Fail(wd.error());
    return vesk::path::Join(*wd, path, Style());
  }

  vesk::Result<FileKind> Lstat(const std::string& path) override { return Query(path, false); }
  vesk::Result<FileKind> Stat(const std::string& path) override { return Query(path, true); }

  vesk::Result<std::string> RealPath(const std::string& path) override {
    char buf[PATH_MAX];
    if (!::realpath(path.c_str(), buf)) return vesk::Fail(vesk::LastOsError("realpath", path));
    return std::string(buf);
  }

  vesk::Result<std::unique_ptr<DirWalk>> Walk(const std::string& dir, bool resolve) override {
    vesk::ScopedFd fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return FileSystem::Walk(dir, resolve);  // the path calls give the answer and the error
    std::string at = dir;
    if (resolve) {
      // Where the open directory lies physically, as the system tells it (linear in its
      // length, where realpath looks at each component's whole path in turn).
      char buf[PATH_MAX];
      const std::string proc = "/proc/self/fd/" + std::to_string(fd.get());
      const ssize_t n = ::readlink(proc.c_str(), buf, sizeof buf);
      if (n <= 0 || static_cast<size_t>(n) >= sizeof buf || buf[0] != '/') return FileSystem::Walk(dir, resolve);
      at.assign(buf, static_cast<size_t>(n));
      if (at.ends_with(" (deleted)")) return FileSystem::Walk(dir, resolve);
    }
    return std::unique_ptr<DirWalk>(new PosixWalk(*this, std::move(fd), std::move(at)));
  }

  vesk::Result<std::string> ReadLink(const std::string& path) override {
    std::string buf(256, '\0');
    while (true) {
      const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
      if (n < 0) return vesk::Fail(vesk::LastOsError("readlink", path));
      if (static_cast<size_t>(n) < buf.size()) {
        buf.resize(static_cast<size_t>(n));
        return buf;
      }
      buf.resize(buf.size() * 2);
    }
  }

  vesk::Result<bool> IsOwnProgram(const std::string& path) override {
    struct stat self, st;
    if (::stat("/proc/self/exe", &self) != 0) return false;
    if (::stat(path.c_str(), &st) != 0) {
      if (vesk::IsNotFoundOnPath(errno)) return false;
      return vesk::Fail(vesk::LastOsError("stat", path));
    }
    return vesk::IdentityOf(st) == vesk::IdentityOf(self);
  }

  vesk::Status MoveAside(const std::string& path) override {
    const std::string dir = vesk::path::Dir(path, Style());
    const std::string prefix = LeftoverPrefix(path.substr(path.find_last_of('/') + 1));
    for (int n = 0; n < 1000; ++n) {
      const std::string to = vesk::path::Join(dir, prefix + std::to_string(::getpid()) + "-" + std::to_string(n), Style());
      if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
      if (errno == EINVAL) {  // a file system without the no-replace flag
        struct stat st;
        if (::lstat(to.c_str(), &st) == 0) continue;
        if (::rename(path.c_str(), to.c_str()) == 0) return {};
      }
      if (errno != EEXIST) break;
    }
    return vesk::Fail(vesk::LastOsError("rename", path));
  }

  vesk::Status MakeDir(const std::string& path) override {
    ForgetDir(path);
    if (::mkdir(path.c_str(), 0777) != 0) return vesk::Fail(vesk::LastOsError("mkdir", path));
    return {};
  }
  vesk::Error NotADirectory(const std::string& op, const std::string& path) const override {
    return vesk::OsError(op, path, ENOTDIR);
  }

  vesk::Status Remove(const std::string& path) override {
    ForgetDir(path);
    if (::unlink(path.c_str()) == 0) return {};
    const int first = errno;
    if (first == ENOENT) return {};
    if (::rmdir(path.c_str()) == 0) return {};
    const int second = errno;
    if (second == ENOENT) return {};
    return vesk::Fail(vesk::OsError("remove", path, second == ENOTDIR ? first : second));
  }

  vesk::Result<std::unique_ptr<WritableFile>> Create(const std::string& path, uint32_t perm) override {
    vesk::ScopedFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(perm & 0777)));
    if (!fd) return vesk::Fail(vesk::LastOsError("open", path));
    return std::unique_ptr<WritableFile>(new PosixFile(std::move(fd), path));
  }

  vesk::Result<std::unique_ptr<WritableFile>> Replace(const std::string& path, uint32_t perm) override {
    // Nothing there: one call. O_EXCL also fails on a link, dangling or not, without
    // following it. Any failure takes the long way, whose errors are the ones to report.
    const uint32_t mode = perm & 0777;
    vesk::ScopedFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode)));
    if (fd) return std::unique_ptr<WritableFile>(new PosixFile(std::move(fd), path, CreatedWith(path, mode)));
    return FileSystem::Replace(path, perm);
  }

  vesk::Status SetTimes(const std::string& path, Instant mtime) override {
    const struct timespec ts[2] = {TimeNow(), TimeOf(mtime)};
    if (::utimensat(AT_FDCWD, path.c_str(), ts, 0) != 0) return vesk::Fail(vesk::LastOsError("chtimes", path));
    return {};
  }

  vesk::Status SetMode(const std::string& path, uint32_t perm) override {
    if (::chmod(path.c_str(), static_cast<mode_t>(perm & 0777)) != 0)
      return vesk::Fail(vesk::LastOsError("chmod", path));
    return {};
  }

  vesk::Status Symlink(const std::string& text, const std::string& path) override {
    ForgetDirs();  // a link may now lie on the way to any directory remembered
    if (::symlink(containment::NativeSeps(text, Style()).c_str(), path.c_str()) != 0)
      return vesk::Fail(vesk::LastOsError("symlink", text + " " + path));
    return {};
  }

 private:
  // What a file just created new at path with these bits has: the bits themselves where
  // the creation mask takes none of them away and its directory has no default ACL (which
  // the system would apply instead of the mask); else unknown, and SetMode sets them.
  uint32_t CreatedWith(const std::string& path, uint32_t mode) {
    if (umask_ < 0 || (mode & static_cast<uint32_t>(umask_)) != 0) return kModeUnknown;
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return kModeUnknown;
    return HasDefaultAcl(std::string_view(path).substr(0, slash)) ? kModeUnknown : mode;
  }

  // Asked once per directory: the files of one directory are usually many. Each thread
  // also keeps the last answer it got, good while nothing has been forgotten since.
  bool HasDefaultAcl(std::string_view dir) {
    struct Last {
      uint64_t fs = 0;  // the layer's id_
      uint64_t generation = 0;
      std::string dir;
      bool has = false;
    };
    thread_local Last last;
    const uint64_t generation = aclGeneration_.load(std::memory_order_acquire);
    if (last.fs == id_ && last.generation == generation && last.dir == dir) return last.has;
    bool has;
    {
      std::unique_lock<std::mutex> lk(aclMu_);
      auto it = acl_.find(dir);
      if (it != acl_.end()) {
        has = it->second;
      } else {
        lk.unlock();
        const std::string d(dir);
        const ssize_t n = ::getxattr(d.c_str(), "system.posix_acl_default", nullptr, 0);
        // None there, or no ACLs on this file system; anything else counts as one.
        has = !(n < 0 && (errno == ENODATA || errno == ENOTSUP));
        lk.lock();
        acl_.emplace(d, has);
      }
    }
    last.fs = id_;
    last.generation = generation;
    last.dir.assign(dir);
    last.has = has;
    return has;
  }
  // Where a directory may be removed or made anew, what was learnt of it is dropped.
  void ForgetDir(const std::string& path) {
    std::lock_guard<std::mutex> lk(aclMu_);
    aclGeneration_.fetch_add(1, std::memory_order_acq_rel);
    if (!acl_.empty()) acl_.erase(path);
  }
  void ForgetDirs() {
    std::lock_guard<std::mutex> lk(aclMu_);
    aclGeneration_.fetch_add(1, std::memory_order_acq_rel);
    acl_.clear();
  }

  const int umask_;
  // Tells the layers of one process apart (a new one may take a gone one's address).
  const uint64_t id_ = [] {
    static std::atomic<uint64_t> next{0};
    return ++next;
  }();
  std::mutex aclMu_;
  std::unordered_map<std::string, bool, vesk::TextHash, std::equal_to<>> acl_;
  std::atomic<uint64_t> aclGeneration_{0};  // raised by every forgetting

  vesk::Result<FileKind> Query(const std::string& path, bool follow) {
    struct stat st;
    const int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (rc != 0) {
      if (vesk::IsNotFoundOnPath(errno)) return FileKind::kNone;
      return vesk::Fail(vesk::LastOsError(follow ? "stat" : "lstat", path));
    }
    return KindOf(st.st_mode);
  }
};

}  // namespace

std::shared_ptr<FileSystem> NativeFileSystem() { return std::make_shared<PosixFs>(); }

void RemoveLeftoversIn(const std::string& dir, const std::string& program) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  const int fd = ::dirfd(d);
  while (const dirent* e = ::readdir(d)) {
    if (!IsLeftoverName(e->d_name, program, ExactName)) continue;
    // Judged without following a link; unlink never follows one either, so a link that
    // takes the file's place meanwhile is what goes, not what it leads to.
    struct stat st;
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    ::unlinkat(fd, e->d_name, 0);
  }
  ::closedir(d);
}

void RemoveLeftovers() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return;
  const std::string self(buf, static_cast<size_t>(n));
  const size_t slash = self.find_last_of('/');
  if (slash == std::string::npos) return;
  RemoveLeftoversIn(slash == 0 ? "/" : self.substr(0, slash), self.substr(slash + 1));
}

int LogicalProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

}  // namespace zip
