#include <windows.h>

#include "common/handle_windows.h"
#include "common/held_windows.h"
#include "common/wait.h"
#include "common/wide.h"
#include "common/write.h"
#include "vesk-updater/download/file.h"

namespace download {

using vesk::ScopedHandle;
using vesk::Wide;

namespace {

class WinFile : public File {
 public:
  WinFile(ScopedHandle h, std::string path) : h_(std::move(h)), path_(std::move(path)) {}

  vesk::Status Write(const void* data, size_t size) override {
    if (!vesk::WriteAll(h_.get(), data, size)) return vesk::Fail(vesk::LastOsError("write", path_));
    return {};
  }

  vesk::Result<size_t> Read(void* data, size_t size) override {
    DWORD done = 0;
    const DWORD n = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
    if (!ReadFile(h_.get(), data, n, &done, nullptr)) {
      if (GetLastError() == ERROR_BROKEN_PIPE) return size_t{0};
      return vesk::Fail(vesk::LastOsError("read", path_));
    }
    return static_cast<size_t>(done);
  }

  vesk::Result<FileId> Id() override {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h_.get(), &info)) return vesk::Fail(vesk::LastOsError("stat", path_));
    return FileId{info.dwVolumeSerialNumber, (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow,
                  (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow};
  }

 private:
  ScopedHandle h_;
  std::string path_;
};

}  // namespace

// A copy another program holds for a moment (a scanner looking at the last download) is
// waited for (vesk::kHeldFileWait); one held longer fails with the error as it is.
vesk::Result<std::unique_ptr<File>> CreateForWrite(const std::string& path) {
  const std::wstring w = Wide(path);
  for (vesk::BoundedWait wait;;) {
    ScopedHandle h(CreateFileW(w.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (h) return std::unique_ptr<File>(new WinFile(std::move(h), path));
    const DWORD err = GetLastError();
    if (!vesk::HeldForNow(err, w) || !wait.Pause()) return vesk::Fail(vesk::OsError("open", path, static_cast<int>(err)));
  }
}

vesk::Result<std::unique_ptr<File>> OpenForRead(const std::string& path) {
  ScopedHandle h(CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!h) return vesk::Fail(vesk::LastOsError("open", path));
  return std::unique_ptr<File>(new WinFile(std::move(h), path));
}

}  // namespace download
