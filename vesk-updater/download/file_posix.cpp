#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/write.h"
#include "vesk-updater/download/file.h"

namespace download {
namespace {

class PosixFile : public File {
 public:
  PosixFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixFile() override { ::close(fd_); }

  vesk::Status Write(const void* data, size_t size) override {
    if (!vesk::WriteAll(fd_, data, size)) return vesk::Fail(vesk::LastOsError("write", path_));
    return {};
  }

  vesk::Result<size_t> Read(void* data, size_t size) override {
    for (;;) {
      const ssize_t n = ::read(fd_, data, size);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return vesk::Fail(vesk::LastOsError("read", path_));
    }
  }

  vesk::Result<FileId> Id() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return vesk::Fail(vesk::LastOsError("stat", path_));
    return FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                  static_cast<uint64_t>(st.st_size)};
  }

 private:
  int fd_;
  std::string path_;
};

vesk::Result<std::unique_ptr<File>> Open(const std::string& path, int flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return vesk::Fail(vesk::LastOsError("open", path));
  return std::unique_ptr<File>(new PosixFile(fd, path));
}

}  // namespace

vesk::Result<std::unique_ptr<File>> CreateForWrite(const std::string& path) {
  return Open(path, O_RDWR | O_CREAT | O_TRUNC);
}

vesk::Result<std::unique_ptr<File>> OpenForRead(const std::string& path) { return Open(path, O_RDONLY); }

}  // namespace download
