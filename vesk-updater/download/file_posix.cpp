#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include "common/fd_posix.h"
#include "common/file_posix.h"
#include "common/write.h"
#include "vesk-updater/download/file.h"
#include "vesk-updater/log/log.h"

namespace download {
namespace {

// Leases. The kernel tells the holder of a lease that another open wants the file with
// SIGIO, and makes that open wait until the holder lets go (or until the system's
// lease-break time has passed). Two leases at most are watched at a time: the download's
// write lease and the held package's read lease.
//   - The write lease is let go at once, so the other open goes on; the download then
//     counts as not written alone and the verification reads the file.
//   - The read lease is never let go: a thread of its own ends the process with one fatal
//     line, and the other open goes on only when the process is gone.
std::atomic<int> writeLeaseFd{-1};
std::atomic<bool> writeLeaseBroken{false};
std::atomic<int> readLeaseFd{-1};
std::atomic<int> readLeaseWake{-1};  // the write end of the pipe the watcher reads

void OnLeaseBreak(int) {
  const int saved = errno;
  // F_GETLEASE tells, while a break is pending, the type the lease must become.
  if (const int w = writeLeaseFd.load(); w >= 0 && ::fcntl(w, F_GETLEASE) != F_WRLCK) {
    writeLeaseBroken.store(true);
    ::fcntl(w, F_SETLEASE, F_UNLCK);
  }
  if (const int r = readLeaseFd.load(); r >= 0 && ::fcntl(r, F_GETLEASE) != F_RDLCK) {
    const char broken = 1;
    if (const int wake = readLeaseWake.load(); wake >= 0) (void)!::write(wake, &broken, 1);
  }
  errno = saved;
}

// SIGIO's default action ends the process: the handler is in place before the first lease.
bool InstallLeaseHandler() {
  static const bool installed = [] {
    struct sigaction sa = {};
    sa.sa_handler = OnLeaseBreak;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    return ::sigaction(SIGIO, &sa, nullptr) == 0;
  }();
  return installed;
}

// From just before the written file closes: every open of the file and every change to it
// is an event. Untouched when the only event is the open that holds it again.
class InotifyHandover : public Handover {
 public:
  explicit InotifyHandover(vesk::ScopedFd fd) : fd_(std::move(fd)) {}

  bool Untouched(File&) override {
    alignas(inotify_event) char buf[4096];
    int opens = 0;
    for (;;) {
      const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      if (n <= 0) return false;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        if (e->mask & IN_OPEN) {
          ++opens;
        } else {
          return false;  // a change, the file gone, or events lost
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    return opens == 1;
  }

 private:
  vesk::ScopedFd fd_;
};

class PosixFile : public File {
 public:
  PosixFile(vesk::ScopedFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  ~PosixFile() override {
    if (writeLeased_) {
      ::fcntl(fd_.get(), F_SETLEASE, F_UNLCK);
      writeLeaseFd.store(-1);
    }
    if (watcher_.joinable()) {
      readLeaseFd.store(-1);
      ::fcntl(fd_.get(), F_SETLEASE, F_UNLCK);
      readLeaseWake.store(-1);
      const char done = 0;
      (void)!::write(wake_[1].get(), &done, 1);
      watcher_.join();
    }
  }

  vesk::Status Write(const void* data, size_t size) override {
    if (!vesk::WriteAll(fd_.get(), data, size)) return vesk::Fail(vesk::LastOsError("write", path_));
    return {};
  }

  vesk::Result<size_t> Read(void* data, size_t size) override {
    for (;;) {
      const ssize_t n = ::read(fd_.get(), data, size);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return vesk::Fail(vesk::LastOsError("read", path_));
    }
  }

  vesk::Result<FileId> Id() override {
    struct stat st;
    if (::fstat(fd_.get(), &st) != 0) return vesk::Fail(vesk::LastOsError("stat", path_));
    return FileId{vesk::IdentityOf(st), static_cast<uint64_t>(st.st_size)};
  }

  // A write lease is granted only while nobody else has the file open.
  void TakeWriteLease() {
    if (!InstallLeaseHandler() || writeLeaseFd.load() >= 0) return;
    if (::fcntl(fd_.get(), F_SETLEASE, F_WRLCK) != 0) return;
    writeLeaseBroken.store(false);
    writeLeaseFd.store(fd_.get());
    writeLeased_ = true;
  }

  bool WrittenAlone() override {
    return writeLeased_ && !writeLeaseBroken.load() && ::fcntl(fd_.get(), F_GETLEASE) == F_WRLCK;
  }

  std::unique_ptr<Handover> BeginHandover() override {
    vesk::ScopedFd in(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!in) return nullptr;
    // The descriptor's own file, whatever its name has become.
    const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
    if (::inotify_add_watch(in.get(), self.c_str(), IN_OPEN | IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF) < 0)
      return nullptr;
    return std::make_unique<InotifyHandover>(std::move(in));
  }

  vesk::Status Hold() override {
    if (watcher_.joinable() || !InstallLeaseHandler() || readLeaseFd.load() >= 0) return {};
    if (::fcntl(fd_.get(), F_SETLEASE, F_RDLCK) != 0) {
      // Somebody has the file open for writing now: it cannot be held.
      if (errno == EAGAIN) return vesk::Fail(vesk::LastOsError("lease", path_));
      return {};  // a file system or an owner that grants no lease
    }
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) {
      ::fcntl(fd_.get(), F_SETLEASE, F_UNLCK);
      return vesk::Fail(vesk::LastOsError("lease", path_));
    }
    wake_[0].reset(p[0]);
    wake_[1].reset(p[1]);
    try {
      watcher_ = std::thread([read = wake_[0].get(), line = path_ + ": opened for writing by another process"] {
        char c = 0;
        ssize_t n;
        do {
          n = ::read(read, &c, 1);
        } while (n < 0 && errno == EINTR);
        if (n == 1 && c == 1) vesk::logging::Fatal(line);
      });
    } catch (...) {
      ::fcntl(fd_.get(), F_SETLEASE, F_UNLCK);
      return vesk::Fail(vesk::Error{"lease " + path_ + ": cannot start the lease's watcher"});
    }
    readLeaseWake.store(p[1]);
    readLeaseFd.store(fd_.get());
    // A break between the lease and the line above found nobody to tell.
    if (::fcntl(fd_.get(), F_GETLEASE) != F_RDLCK) OnLeaseBreak(SIGIO);
    return {};
  }

 private:
  vesk::ScopedFd fd_;
  std::string path_;
  bool writeLeased_ = false;
  vesk::ScopedFd wake_[2];
  std::thread watcher_;
};

vesk::Result<std::unique_ptr<PosixFile>> Open(const std::string& path, int flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return vesk::Fail(vesk::LastOsError("open", path));
  return std::make_unique<PosixFile>(vesk::ScopedFd(fd), path);
}

}  // namespace

vesk::Result<std::unique_ptr<File>> CreateForWrite(const std::string& path) {
  auto f = Open(path, O_RDWR | O_CREAT | O_TRUNC);
  if (!f) return vesk::Fail(f.error());
  (*f)->TakeWriteLease();
  return std::unique_ptr<File>(std::move(*f));
}

vesk::Result<std::unique_ptr<File>> OpenForRead(const std::string& path) {
  auto f = Open(path, O_RDONLY);
  if (!f) return vesk::Fail(f.error());
  return std::unique_ptr<File>(std::move(*f));
}

}  // namespace download
