#include <windows.h>

#include <optional>

#include "common/file_windows.h"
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

// Both handles share reading only: while one is open nobody else can open the file to
// write it or to delete or rename it, and neither can be had while somebody has.
constexpr DWORD kShare = FILE_SHARE_READ;

uint64_t Ticks(const LARGE_INTEGER& t) { return static_cast<uint64_t>(t.QuadPart); }

class WinFile;

// The written file's last-write time, set by us right before its handle closes (a time set
// on a handle is kept when it closes): whoever writes the file afterwards moves it.
class StampHandover : public Handover {
 public:
  explicit StampHandover(uint64_t lastWrite) : lastWrite_(lastWrite) {}
  bool Untouched(File& held) override;

 private:
  uint64_t lastWrite_;
};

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

  // The volume's serial number and the file's 128-bit id: the 64-bit file index of
  // GetFileInformationByHandle is neither unique nor stable on every volume. A volume
  // that gives no 128-bit id (all zero) gives no identity.
  vesk::Result<FileId> Id() override {
    vesk::FileIdentity file;
    LARGE_INTEGER size;
    if (!vesk::IdentityOf(h_.get(), &file, vesk::IdentityFrom::kFileIdOnly) || !GetFileSizeEx(h_.get(), &size))
      return vesk::Fail(vesk::LastOsError("stat", path_));
    if (!file.HasId()) return vesk::Fail(vesk::Error{"stat " + path_ + ": the volume gives no file id"});
    return FileId{file, static_cast<uint64_t>(size.QuadPart)};
  }

  bool WrittenAlone() override { return true; }

  std::unique_ptr<Handover> BeginHandover() override {
    FILETIME now;
    GetSystemTimePreciseAsFileTime(&now);
    if (!SetFileTime(h_.get(), nullptr, nullptr, &now)) return nullptr;
    auto stamp = LastWrite();
    if (!stamp) return nullptr;
    return std::make_unique<StampHandover>(*stamp);
  }

  vesk::Status Hold() override { return {}; }

  std::optional<uint64_t> LastWrite() {
    FILE_BASIC_INFO info;
    if (!GetFileInformationByHandleEx(h_.get(), FileBasicInfo, &info, sizeof info)) return std::nullopt;
    return Ticks(info.LastWriteTime);
  }

 private:
  ScopedHandle h_;
  std::string path_;
};

bool StampHandover::Untouched(File& held) {
  auto* w = dynamic_cast<WinFile*>(&held);
  if (!w) return false;
  const auto stamp = w->LastWrite();
  return stamp && *stamp == lastWrite_;
}

}  // namespace

// A copy another program holds for a moment (a scanner looking at the last download) is
// waited for (vesk::kHeldFileWait); one held longer fails with the error as it is.
vesk::Result<std::unique_ptr<File>> CreateForWrite(const std::string& path) {
  const std::wstring w = vesk::SystemPath(path);
  for (vesk::BoundedWait wait;;) {
    ScopedHandle h(CreateFileW(w.c_str(), GENERIC_READ | GENERIC_WRITE, kShare, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
    if (h) return std::unique_ptr<File>(new WinFile(std::move(h), path));
    const DWORD err = GetLastError();
    if (!vesk::HeldForNow(err, w) || !wait.Pause()) return vesk::Fail(vesk::OsError("open", path, static_cast<int>(err)));
  }
}

vesk::Result<std::unique_ptr<File>> OpenForRead(const std::string& path) {
  ScopedHandle h(CreateFileW(vesk::SystemPath(path).c_str(), GENERIC_READ, kShare, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!h) return vesk::Fail(vesk::LastOsError("open", path));
  return std::unique_ptr<File>(new WinFile(std::move(h), path));
}

}  // namespace download
