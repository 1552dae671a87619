// The file layer on Windows: wide-character functions, absolute paths in the \\?\ form
// (deep trees beyond MAX_PATH), SetFileTime, the read-only attribute, symbolic links.
// Files are created and opened without following a reparse point at the last component
// (FILE_FLAG_OPEN_REPARSE_POINT) wherever the POSIX layer does not follow a link
// (O_NOFOLLOW); every open goes through WinOpens (fs_windows.h), and so does every change
// the removal makes through its handle. A removal frees the name at once (POSIX deletion,
// or a rename aside where the system does not offer it), and the removal and the create
// wait a bounded time for a file another program holds for a moment.
#include <windows.h>
#include <winioctl.h>
#include <winternl.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "common/file_windows.h"
#include "common/handle_windows.h"
#include "common/held_windows.h"
#include "common/wait.h"
#include "common/wide.h"
#include "common/write.h"
#include "vesk-updater/zip/fs.h"
#include "vesk-updater/zip/fs_windows.h"
#include "vesk-updater/zip/zip.h"

namespace zip {

using vesk::Narrow;
using vesk::ScopedHandle;
using vesk::Wide;

namespace {

constexpr vesk::path::Style kStyle = vesk::path::Style::kWindows;

// Absolute paths go to the system in the \\?\ form, which lifts the MAX_PATH limit (the
// paths are already clean: no "." or ".." and only backslashes).
std::wstring SysPath(const std::string& path) {
  return Wide(vesk::path::ExtendedForm(containment::NativeSeps(path, kStyle)));
}

int Last() { return static_cast<int>(GetLastError()); }

struct FindCloser {
  static bool Close(HANDLE h) { return FindClose(h) != 0; }
};
// A directory search (FindFirstFileW), ended with FindClose.
using FindHandle = vesk::BasicScopedHandle<FindCloser>;

// Access time now, modification time as given.
vesk::Status SetTimesOf(HANDLE h, Instant mtime, const std::string& path) {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  const uint64_t ticks = FileTimeTicks(mtime);  // never 0, which would leave the time as it is
  FILETIME m;
  m.dwLowDateTime = static_cast<DWORD>(ticks);
  m.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  if (!SetFileTime(h, nullptr, &now, &m)) return vesk::Fail(vesk::LastOsError("chtimes", path));
  return {};
}

// The attributes with the read-only one set or cleared, every other one unchanged.
DWORD WithReadOnly(DWORD a, bool readOnly) {
  const DWORD b = readOnly ? (a | FILE_ATTRIBUTE_READONLY) : (a & ~DWORD{FILE_ATTRIBUTE_READONLY});
  return b == 0 ? FILE_ATTRIBUTE_NORMAL : b;
}

// The sharing of the package's handles: others may read it, and rename or remove it.
constexpr DWORD kPackageShare = FILE_SHARE_READ | FILE_SHARE_DELETE;

class WinPackage : public ReaderAt {
 public:
  WinPackage(ScopedHandle h, uint64_t size, std::string path, std::shared_ptr<WinOpens> opens)
      : h_(std::move(h)), size_(size), path_(std::move(path)), opens_(std::move(opens)) {}
  vesk::Result<size_t> ReadAt(uint64_t off, void* buf, size_t n) override {
    size_t done = 0;
    while (done < n) {
      OVERLAPPED ov{};
      const uint64_t at = off + done;
      ov.Offset = static_cast<DWORD>(at);
      ov.OffsetHigh = static_cast<DWORD>(at >> 32);
      const DWORD want = static_cast<DWORD>(std::min<size_t>(n - done, 1u << 30));
      DWORD got = 0;
      if (!ReadFile(h_.get(), static_cast<char*>(buf) + done, want, &got, &ov)) {
        const DWORD err = GetLastError();
        if (err == ERROR_HANDLE_EOF) break;
        return vesk::Fail(vesk::OsError("read", path_, static_cast<int>(err)));
      }
      if (got == 0) break;
      done += got;
    }
    return done;
  }
  uint64_t Size() const override { return size_; }
  // One synchronous file object serves one read at a time, so each worker gets a file
  // object of its own: a new handle to the same open file, without a path to look up.
  // ReOpenFile takes flags only: any FILE_ATTRIBUTE_* value makes it fail.
  vesk::Result<std::unique_ptr<ReaderAt>> Reopen() override {
    ScopedHandle h(opens_->Reopen(h_.get(), GENERIC_READ, kPackageShare, 0));
    if (!h) return vesk::Fail(vesk::LastOsError("open", path_));
    return std::unique_ptr<ReaderAt>(new WinPackage(std::move(h), size_, path_, opens_));
  }
  HANDLE handle() const { return h_.get(); }
  vesk::Status Close() override {
    if (!h_.close()) return vesk::Fail(vesk::LastOsError("close", path_));
    return {};
  }

 private:
  ScopedHandle h_;
  uint64_t size_;
  std::string path_;
  std::shared_ptr<WinOpens> opens_;
};

class WinFile : public WritableFile {
 public:
  // created: the file was made new by this open, its read-only attribute as readOnly says.
  WinFile(ScopedHandle h, std::string path, bool created = false, bool readOnly = false)
      : h_(std::move(h)), path_(std::move(path)), created_(created), readOnly_(readOnly) {}
  vesk::Status Write(const void* data, size_t n) override {
    if (!vesk::WriteAll(h_.get(), data, n)) return vesk::Fail(vesk::LastOsError("write", path_));
    return {};
  }
  // Set before the handle is closed: a time set explicitly through a handle is kept when it
  // closes, and no path is opened again.
  vesk::Status SetTimes(Instant mtime) override { return SetTimesOf(h_.get(), mtime, path_); }
  vesk::Status SetMode(uint32_t perm) override {
    // A file made new has just the attributes it was created with: nothing to change.
    if (created_ && ReadOnly(perm) == readOnly_) return {};
    FILE_BASIC_INFO info;
    if (!GetFileInformationByHandleEx(h_.get(), FileBasicInfo, &info, sizeof info))
      return vesk::Fail(vesk::LastOsError("chmod", path_));
    const DWORD b = WithReadOnly(info.FileAttributes, ReadOnly(perm));
    if (b == info.FileAttributes) return {};
    FILE_BASIC_INFO set{};  // times of 0: left as they are
    set.FileAttributes = b;
    if (!SetFileInformationByHandle(h_.get(), FileBasicInfo, &set, sizeof set))
      return vesk::Fail(vesk::LastOsError("chmod", path_));
    return {};
  }
  vesk::Status Close() override {
    if (!h_.close()) return vesk::Fail(vesk::LastOsError("close", path_));
    return {};
  }

 private:
  ScopedHandle h_;
  std::string path_;
  bool created_;
  bool readOnly_;
};

// This program's own file, as the system started it.
std::wstring ProgramFile() {
  std::wstring buf(MAX_PATH, L'\0');
  while (true) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::wstring();
    if (n < buf.size()) {
      buf.resize(n);
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

// Shared with every other opener: for metadata and for removal.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// What is at path (a directory too), opened for its metadata; flags add to backup
// semantics. A link at path is followed, as stat and realpath follow one.
ScopedHandle OpenExisting(WinOpens& opens, const std::wstring& path, DWORD access, DWORD flags = 0) {
  return ScopedHandle(opens.Open(path, access, kShareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | flags));
}

// A new file opened for writing, created read-only when asked. A reparse point at path is
// not followed: the create fails on one (dangling or not) instead of creating the file
// wherever it leads. (CREATE_ALWAYS may not be combined with FILE_FLAG_OPEN_REPARSE_POINT:
// a file that is in the way is removed first, without following it, and the create made
// again.)
ScopedHandle CreateNew(WinOpens& opens, const std::wstring& path, bool readOnly) {
  const DWORD attributes = readOnly ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
  return ScopedHandle(opens.Open(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, CREATE_NEW,
                                 attributes | FILE_FLAG_OPEN_REPARSE_POINT));
}

bool NameTaken(DWORD err) { return err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS; }

// Errors by which SetFileInformationByHandle says it does not offer what it was asked
// for: an information class the system does not know (before Windows 10 1709; wine), or
// a file system without POSIX deletion (FAT, exFAT, many network shares).
bool NotOffered(DWORD err) {
  return err == ERROR_INVALID_PARAMETER || err == ERROR_NOT_SUPPORTED || err == ERROR_INVALID_FUNCTION;
}

// A FILE_RENAME_INFO naming to (an absolute path), not replacing anything there.
std::vector<unsigned char> RenameInfo(const std::wstring& to) {
  const size_t bytes = to.size() * sizeof(wchar_t);
  std::vector<unsigned char> buf(offsetof(FILE_RENAME_INFO, FileName) + bytes + sizeof(wchar_t), 0);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
  info->ReplaceIfExists = FALSE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(bytes);
  std::memcpy(info->FileName, to.data(), bytes);
  return buf;
}

// The identity of what path names (links followed); false when it cannot be opened.
bool FileId(WinOpens& opens, const std::wstring& path, vesk::FileIdentity* id) {
  const ScopedHandle h = OpenExisting(opens, path, FILE_READ_ATTRIBUTES);
  return h && vesk::IdentityOf(h.get(), id);
}

// NT status values the walk tells apart: nothing of that name, or a directory on the way
// missing.
constexpr LONG kNameNotFound = static_cast<LONG>(0xC0000034);
constexpr LONG kPathNotFound = static_cast<LONG>(0xC000003A);

// FileSystem::Walk in Windows terms: the walk holds the handles of the directories it went
// down (so ".." is the handle before) and opens each name relative to the directory it
// stands in (NtCreateFile with RootDirectory), not following a reparse point there, so a step
// costs the look-up of one name however deep the walk is, where GetFileAttributesW of the
// whole \\?\ path would parse every component again. Links are resolved by path, as
// RealPath does (GetFinalPathNameByHandleW), and the walk goes on from where they lead.
// Where a relative open fails for any reason but nothing being there, the path call is made
// instead and its answer and error are the ones given; the walk then goes on by path.
class WinWalk : public DirWalk {
 public:
  WinWalk(FileSystem& fs, WinOpens& opens, ScopedHandle dir, std::string path) : fs_(fs), opens_(opens) {
    way_.push_back(std::move(dir));
    path_ = std::move(path);
  }

  vesk::Result<FileKind> Step(std::string_view name) override {
    const bool plain = name.find(':') == std::string_view::npos;  // no stream names
    if (!way_.empty() && !leaf_ && plain) {
      HANDLE h = nullptr;
      const LONG st = opens_.OpenRelative(way_.back().get(), Wide(std::string(name)), FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                          kShareAll, FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT |
                                                         FILE_OPEN_FOR_BACKUP_INTENT, &h);
      if (st == kNameNotFound || st == kPathNotFound) return FileKind::kNone;
      if (st >= 0) {
        ScopedHandle opened(h);
        FILE_BASIC_INFO info;
        if (GetFileInformationByHandleEx(opened.get(), FileBasicInfo, &info, sizeof info)) {
          Append(name);
          const DWORD a = info.FileAttributes;
          if (a & FILE_ATTRIBUTE_REPARSE_POINT) {
            leaf_ = true;
            return FileKind::kSymlink;
          }
          if (a & FILE_ATTRIBUTE_DIRECTORY) {
            way_.push_back(std::move(opened));
            return FileKind::kDirectory;
          }
          leaf_ = true;
          return FileKind::kFile;
        }
      }
    }
    // Anything else the path call answers, and the walk goes on by path.
    std::string next = path_;
    if (next.back() != '\\') next += '\\';
    next.append(name);
    auto kind = fs_.Lstat(next);
    if (kind && *kind != FileKind::kNone) {
      path_ = std::move(next);
      ByPath();
    }
    return kind;
  }

  vesk::Status Resolve() override {
    auto real = fs_.RealPath(path_);
    if (!real) return vesk::Fail(real.error());
    path_ = std::move(*real);
    // Go on from there: its handle (a directory) or its directory's (anything else).
    ByPath();
    ScopedHandle h(opens_.Open(SysPath(path_), FILE_READ_ATTRIBUTES | SYNCHRONIZE, kShareAll, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT));
    FILE_BASIC_INFO info;
    if (!h || !GetFileInformationByHandleEx(h.get(), FileBasicInfo, &info, sizeof info)) return {};
    if ((info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !(info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      way_.push_back(std::move(h));
      return {};
    }
    std::string dir = path_;
    UpByLetters(&dir, kStyle);
    ScopedHandle d(opens_.Open(SysPath(dir), FILE_READ_ATTRIBUTES | SYNCHRONIZE, kShareAll, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT));
    if (d) {
      way_.push_back(std::move(d));
      leaf_ = true;
    }
    return {};
  }

  void Up() override {
    const std::string before = path_;
    UpByLetters(&path_, kStyle);
    if (leaf_) {
      leaf_ = false;
      return;
    }
    if (way_.size() > 1) {
      way_.pop_back();
      return;
    }
    if (way_.empty() || path_ == before) return;  // by path, or at a root
    // Above where the walk began: the parent by path, once.
    ScopedHandle h(opens_.Open(SysPath(path_), FILE_READ_ATTRIBUTES | SYNCHRONIZE, kShareAll, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT));
    way_.clear();
    if (h) way_.push_back(std::move(h));
  }

 private:
  void Append(std::string_view name) {
    if (path_.back() != '\\') path_ += '\\';
    path_.append(name);
  }
  void ByPath() {
    way_.clear();
    leaf_ = false;
  }

  FileSystem& fs_;
  WinOpens& opens_;
  std::vector<ScopedHandle> way_;  // the directories gone down, the last one where the walk is
  bool leaf_ = false;              // the walk stands on a name in way_.back() that is no directory
};

class WinFs : public FileSystem {
 public:
  explicit WinFs(std::shared_ptr<WinOpens> opens) : opens_(std::move(opens)) {}

  vesk::path::Style Style() const override { return kStyle; }

  // The system's upper case of each UTF-16 code unit, by the file system's rules (the
  // default of LCMapStringEx, without linguistic casing). Surrogates stay as they are: the
  // volume's table covers the BMP alone.
  std::string NameKey(const std::string& path) const override {
    const std::wstring w = Wide(path);
    if (w.empty() || w.size() > 0x7FFFFFFF) return containment::FoldCase(path);
    std::wstring up(w.size(), L'\0');
    const int n = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, w.data(), static_cast<int>(w.size()),
                                up.data(), static_cast<int>(up.size()), nullptr, nullptr, 0);
    if (n != static_cast<int>(w.size())) return containment::FoldCase(path);
    for (size_t i = 0; i < w.size(); ++i)
      if (w[i] >= 0xD800 && w[i] <= 0xDFFF) up[i] = w[i];
    return Narrow(up);
  }

  // Follows a link, as the POSIX layer's open of the package does.
  vesk::Result<std::unique_ptr<ReaderAt>> OpenPackage(const std::string& path) override {
    ScopedHandle h(opens_->Open(SysPath(path), GENERIC_READ, kPackageShare, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL));
    if (!h) return vesk::Fail(vesk::LastOsError("open", path));
    LARGE_INTEGER size;
    if (!GetFileSizeEx(h.get(), &size)) return vesk::Fail(vesk::LastOsError("stat", path));
    return std::unique_ptr<ReaderAt>(
        new WinPackage(std::move(h), static_cast<uint64_t>(size.QuadPart), path, opens_));
  }

  vesk::Result<std::string> FullPath(const std::string& path) override {
    const std::wstring w = Wide(containment::NativeSeps(path, kStyle));
    DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
    if (n == 0) return vesk::Fail(vesk::LastOsError("abs", path));
    std::wstring buf(n, L'\0');
    n = GetFullPathNameW(w.c_str(), n, buf.data(), nullptr);
    if (n == 0) return vesk::Fail(vesk::LastOsError("abs", path));
    buf.resize(n);
    return vesk::path::Clean(Narrow(buf), kStyle);
  }

  vesk::Result<FileKind> Lstat(const std::string& path) override {
    const DWORD a = GetFileAttributesW(SysPath(path).c_str());
    if (a == INVALID_FILE_ATTRIBUTES) {
      if (vesk::IsNotFoundOnPath(Last())) return FileKind::kNone;
      return vesk::Fail(vesk::LastOsError("lstat", path));
    }
    if (a & FILE_ATTRIBUTE_REPARSE_POINT) return FileKind::kSymlink;
    return (a & FILE_ATTRIBUTE_DIRECTORY) ? FileKind::kDirectory : FileKind::kFile;
  }

  vesk::Result<FileKind> Stat(const std::string& path) override {
    const ScopedHandle h = OpenExisting(*opens_, SysPath(path), FILE_READ_ATTRIBUTES);
    if (!h) {
      if (vesk::IsNotFoundOnPath(Last())) return FileKind::kNone;
      return vesk::Fail(vesk::LastOsError("stat", path));
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h.get(), &info)) return vesk::Fail(vesk::LastOsError("stat", path));
    return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? FileKind::kDirectory : FileKind::kFile;
  }

  vesk::Result<std::string> RealPath(const std::string& path) override {
    const ScopedHandle h = OpenExisting(*opens_, SysPath(path), FILE_READ_ATTRIBUTES);
    if (!h) return vesk::Fail(vesk::LastOsError("realpath", path));
    const std::wstring buf = vesk::FinalPathOf(h.get());
    if (buf.empty()) return vesk::Fail(vesk::LastOsError("realpath", path));
    return vesk::path::Clean(vesk::path::OrdinaryForm(Narrow(buf)), kStyle);
  }

  vesk::Result<std::unique_ptr<DirWalk>> Walk(const std::string& dir, bool resolve) override {
    std::string at = dir;
    if (resolve) {
      auto real = RealPath(dir);
      if (!real) return vesk::Fail(real.error());
      at = std::move(*real);
    }
    // The directory itself, not where a reparse point there would lead: the walk stands in it.
    ScopedHandle h(opens_->Open(SysPath(at), FILE_READ_ATTRIBUTES | SYNCHRONIZE, kShareAll, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT));
    if (!h) return FileSystem::Walk(at, false);
    return std::unique_ptr<DirWalk>(new WinWalk(*this, *opens_, std::move(h), std::move(at)));
  }

  vesk::Result<std::string> ReadLink(const std::string& path) override {
    const ScopedHandle h = OpenExisting(*opens_, SysPath(path), FILE_READ_ATTRIBUTES, FILE_FLAG_OPEN_REPARSE_POINT);
    if (!h) return vesk::Fail(vesk::LastOsError("readlink", path));
    std::vector<unsigned char> buf(16 * 1024);  // the largest reparse data there is
    DWORD got = 0;
    if (!DeviceIoControl(h.get(), FSCTL_GET_REPARSE_POINT, nullptr, 0, buf.data(), static_cast<DWORD>(buf.size()),
                         &got, nullptr))
      return vesk::Fail(vesk::LastOsError("readlink", path));
    // The reparse data: tag, sizes, then for a symbolic link (and a junction, without the
    // flags word) the offsets and lengths of the substitute and print names in bytes.
    auto u16 = [&](size_t at) { return static_cast<size_t>(buf[at] | buf[at + 1] << 8); };
    const uint32_t tag = static_cast<uint32_t>(buf[0] | buf[1] << 8 | buf[2] << 16) | static_cast<uint32_t>(buf[3]) << 24;
    size_t names;
    if (tag == IO_REPARSE_TAG_SYMLINK) {
      names = 20;
    } else if (tag == IO_REPARSE_TAG_MOUNT_POINT) {
      names = 16;
    } else {
      return vesk::Fail(vesk::OsError("readlink", path, ERROR_NOT_A_REPARSE_POINT));
    }
    if (got < names) return vesk::Fail(vesk::OsError("readlink", path, ERROR_INVALID_DATA));
    auto name = [&](size_t off, size_t len, std::wstring* out) {
      if (names + off + len > got) return false;
      out->assign(reinterpret_cast<const wchar_t*>(buf.data() + names + off), len / sizeof(wchar_t));
      return true;
    };
    std::wstring print, substitute;
    if (!name(u16(12), u16(14), &print) || !name(u16(8), u16(10), &substitute))
      return vesk::Fail(vesk::OsError("readlink", path, ERROR_INVALID_DATA));
    if (!print.empty()) return Narrow(print);
    if (substitute.rfind(L"\\??\\", 0) == 0) substitute = substitute.substr(4);
    return Narrow(substitute);
  }

  vesk::Status MakeDir(const std::string& path) override {
    if (!CreateDirectoryW(SysPath(path).c_str(), nullptr)) return vesk::Fail(vesk::LastOsError("mkdir", path));
    return {};
  }
  vesk::Error NotADirectory(const std::string& op, const std::string& path) const override {
    return vesk::OsError(op, path, ERROR_DIRECTORY);
  }

  // A file held by another program for a moment (one that is still ending, a scanner) is
  // waited for (vesk::kHeldFileWait); one held longer fails with the error as it is.
  vesk::Status Remove(const std::string& path) override {
    vesk::BoundedWait wait;
    return RemoveWaiting(path, wait);
  }

  vesk::Result<bool> IsOwnProgram(const std::string& path) override {
    vesk::FileIdentity self, other;
    const std::wstring program = ProgramFile();
    if (program.empty() || !FileId(*opens_, program, &self)) return false;
    if (!FileId(*opens_, SysPath(path), &other)) {
      if (vesk::IsNotFoundOnPath(Last())) return false;
      return vesk::Fail(vesk::LastOsError("stat", path));
    }
    return self == other;
  }

  vesk::Status MoveAside(const std::string& path) override {
    const size_t cut = path.find_last_of('\\');
    const std::string prefix = path.substr(0, cut + 1) + LeftoverPrefix(path.substr(cut + 1)) +
                               std::to_string(GetCurrentProcessId()) + "-";
    for (int n = 0; n < 1000; ++n) {
      if (MoveFileExW(SysPath(path).c_str(), SysPath(prefix + std::to_string(n)).c_str(), 0)) return {};
      const DWORD err = GetLastError();
      if (err != ERROR_ALREADY_EXISTS && err != ERROR_FILE_EXISTS) break;
    }
    return vesk::Fail(vesk::LastOsError("rename", path));
  }

  // Creates the file new; whatever appeared at path meanwhile is removed first, as Remove
  // removes it, and the create made once more.
  vesk::Result<std::unique_ptr<WritableFile>> Create(const std::string& path, uint32_t perm) override {
    vesk::BoundedWait wait;
    return CreateWaiting(path, perm, wait);
  }

  vesk::Result<std::unique_ptr<WritableFile>> Replace(const std::string& path, uint32_t perm) override {
    const bool readOnly = ReadOnly(perm);
    // Nothing there: one call. Any failure (a file, a read-only one, a directory, a link in
    // the way) takes the long way, whose errors are the ones to report. The removal and the
    // create share one wait.
    ScopedHandle h = CreateNew(*opens_, SysPath(path), readOnly);
    if (h) return std::unique_ptr<WritableFile>(new WinFile(std::move(h), path, true, readOnly));
    vesk::BoundedWait wait;
    if (auto st = RemoveWaiting(path, wait); !st) return vesk::Fail(st.error());
    return CreateWaiting(path, perm, wait);
  }

  vesk::Status SetTimes(const std::string& path, Instant mtime) override {
    const ScopedHandle h = OpenExisting(*opens_, SysPath(path), FILE_WRITE_ATTRIBUTES);
    if (!h) return vesk::Fail(vesk::LastOsError("chtimes", path));
    return SetTimesOf(h.get(), mtime, path);
  }

  vesk::Status SetMode(const std::string& path, uint32_t perm) override {
    const std::wstring w = SysPath(path);
    const DWORD a = GetFileAttributesW(w.c_str());
    if (a == INVALID_FILE_ATTRIBUTES) return vesk::Fail(vesk::LastOsError("chmod", path));
    if (!SetFileAttributesW(w.c_str(), WithReadOnly(a, ReadOnly(perm)))) return vesk::Fail(vesk::LastOsError("chmod", path));
    return {};
  }

  vesk::Status Symlink(const std::string& text, const std::string& path) override {
    const std::string native = containment::NativeSeps(text, kStyle);
    // A directory link when the target names an existing directory now.
    const std::string resolved = containment::LinkTarget(path, text, kStyle);
    const DWORD ta = GetFileAttributesW(SysPath(resolved).c_str());
    DWORD flags = (ta != INVALID_FILE_ATTRIBUTES && (ta & FILE_ATTRIBUTE_DIRECTORY)) ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0;
    const std::wstring link = SysPath(path), target = Wide(native);
    if (CreateSymbolicLinkW(link.c_str(), target.c_str(), flags | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE))
      return {};
    if (CreateSymbolicLinkW(link.c_str(), target.c_str(), flags)) return {};
    return vesk::Fail(vesk::LastOsError("symlink", text + " " + path));
  }

 private:
  vesk::Status RemoveWaiting(const std::string& path, vesk::BoundedWait& wait) {
    const std::wstring w = SysPath(path);
    for (;;) {
      const Removal r = RemoveOnce(w);
      if (r.err == ERROR_SUCCESS) return {};
      if (!r.held || !wait.Pause()) return vesk::Fail(vesk::OsError("remove", path, static_cast<int>(r.err)));
    }
  }

  vesk::Result<std::unique_ptr<WritableFile>> CreateWaiting(const std::string& path, uint32_t perm,
                                                            vesk::BoundedWait& wait) {
    const bool readOnly = ReadOnly(perm);
    const std::wstring w = SysPath(path);
    // Something that appears again after each removal fails the create after the third.
    for (int removed = 0;;) {
      ScopedHandle h = CreateNew(*opens_, w, readOnly);
      if (h) return std::unique_ptr<WritableFile>(new WinFile(std::move(h), path, true, readOnly));
      const DWORD err = GetLastError();
      if (NameTaken(err) && removed++ < 3) {
        if (auto st = RemoveWaiting(path, wait); !st)
          return vesk::Fail(vesk::OsError("open", path, st.error().code));
        continue;
      }
      if (!vesk::HeldForNow(err, w) || !wait.Pause()) return vesk::Fail(vesk::OsError("open", path, static_cast<int>(err)));
    }
  }

  // One try at removing what is at w: ERROR_SUCCESS once nothing is there (also when
  // nothing was), else the error and whether it means "held for now".
  struct Removal {
    DWORD err;
    bool held;
  };
  Removal RemoveOnce(const std::wstring& w) {
    // Judged and removed through one handle that does not follow a reparse point: a link is
    // removed itself, never its target. Every other opener may go on reading, writing and
    // deleting it; whoever shares less makes this open fail.
    ScopedHandle h(opens_->Open(w, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, kShareAll, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT));
    if (!h) {
      const DWORD err = GetLastError();
      if (vesk::IsNotFoundOnPath(static_cast<int>(err))) return {ERROR_SUCCESS, false};
      // Denied at the open: a file whose deletion is pending, or the rights (which a
      // moment will not change, but cannot be told apart here).
      return {err, vesk::HeldCode(err) || err == ERROR_ACCESS_DENIED};
    }
    // POSIX semantics: the name goes when this handle is closed, even while others still
    // have the file open (with delete sharing); a read-only file goes too. (A system that
    // offers POSIX deletion but not yet the flag for read-only files, Windows 10 before
    // 1809, may refuse a read-only one: that file takes the way below.)
    if (posixDelete_.load(std::memory_order_relaxed)) {
      FILE_DISPOSITION_INFO_EX gone{};
      gone.Flags = kDispositionDelete | kDispositionPosix | kDispositionIgnoreReadOnly;
      if (opens_->SetInfo(h.get(), kFileDispositionInfoEx, &gone, sizeof gone)) return {ERROR_SUCCESS, false};
      const DWORD err = GetLastError();
      if (NotOffered(err)) {
        posixDelete_.store(false, std::memory_order_relaxed);
      } else {
        FILE_BASIC_INFO basic;
        const bool readOnly = err == ERROR_ACCESS_DENIED &&
                              GetFileInformationByHandleEx(h.get(), FileBasicInfo, &basic, sizeof basic) &&
                              (basic.FileAttributes & FILE_ATTRIBUTE_READONLY);
        if (!readOnly) return {err, Held(err, h.get())};
      }
    }

    // Without them a deleted file keeps its name until the last handle to it is closed,
    // and a file created at that name meanwhile fails (Windows) or goes with it (wine):
    // the file is first renamed aside, to a name of the form MoveAside gives, then
    // deleted. A directory (not a link) is deleted in place: renaming a whole tree aside
    // is not worth an empty directory.
    FILE_BASIC_INFO info;
    if (!GetFileInformationByHandleEx(h.get(), FileBasicInfo, &info, sizeof info)) return {GetLastError(), false};
    const DWORD attributes = info.FileAttributes;
    const bool readOnly = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
    auto setAttributes = [&](DWORD a) {
      FILE_BASIC_INFO set{};  // times of 0: left as they are
      set.FileAttributes = a;
      return opens_->SetInfo(h.get(), FileBasicInfo, &set, sizeof set) != 0;
    };
    if (readOnly && !setAttributes(WithReadOnly(attributes, false))) return {GetLastError(), false};
    const bool directory =
        (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
    DWORD err = ERROR_SUCCESS;
    bool aside = false;
    if (!directory) {
      const size_t cut = w.find_last_of(L'\\');
      const std::wstring prefix = w.substr(0, cut + 1) + Wide(LeftoverPrefix(Narrow(w.substr(cut + 1)))) +
                                  std::to_wstring(GetCurrentProcessId()) + L"-";
      for (int n = 0; n < 1000 && !aside; ++n) {
        std::vector<unsigned char> to = RenameInfo(prefix + std::to_wstring(n));
        aside = opens_->SetInfo(h.get(), FileRenameInfo, to.data(), static_cast<DWORD>(to.size())) != 0;
        if (!aside && !NameTaken(err = GetLastError())) break;
      }
    }
    if (directory || aside) {
      FILE_DISPOSITION_INFO gone{};
      gone.DeleteFile = TRUE;
      if (opens_->SetInfo(h.get(), FileDispositionInfo, &gone, sizeof gone)) return {ERROR_SUCCESS, false};
      err = GetLastError();
    }
    // Not removed: the file goes back to its name and attributes (a mapped program file
    // can be renamed but not deleted).
    if (aside) {
      std::vector<unsigned char> back = RenameInfo(w);
      opens_->SetInfo(h.get(), FileRenameInfo, back.data(), static_cast<DWORD>(back.size()));
    }
    if (readOnly) setAttributes(attributes);
    return {err, Held(err, h.get())};
  }

  // Whether a removal that failed with err on the open file h may succeed a moment later:
  // a sharing or lock violation, a deletion pending, or "access denied" (a program file
  // that an ending process still maps) unless h is this program's own file, which stays
  // mapped as long as this process runs.
  bool Held(DWORD err, HANDLE h) {
    if (vesk::HeldCode(err)) return true;
    if (err != ERROR_ACCESS_DENIED) return false;
    std::call_once(selfOnce_, [&] {
      const std::wstring program = ProgramFile();
      selfKnown_ = !program.empty() && FileId(*opens_, program, &self_);
    });
    vesk::FileIdentity id;
    if (!selfKnown_ || !vesk::IdentityOf(h, &id)) return true;
    return !(id == self_);
  }

  std::shared_ptr<WinOpens> opens_;
  // Whether deleting with POSIX semantics is still worth a try: not once the system has
  // said it does not offer them.
  std::atomic<bool> posixDelete_{true};
  std::once_flag selfOnce_;
  bool selfKnown_ = false;
  vesk::FileIdentity self_;
};

// Removes the regular file at path, also a read-only one, judged and removed through one
// handle that does not follow a reparse point: a link put there stays, and so does its
// target. A file still in use (an earlier run that has not ended) stays, and goes next time.
void RemoveLeftover(WinOpens& opens, const std::wstring& path) {
  const ScopedHandle h(opens.Open(path, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, kShareAll,
                                  OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT));
  if (!h) return;
  FILE_BASIC_INFO info;
  if (!GetFileInformationByHandleEx(h.get(), FileBasicInfo, &info, sizeof info)) return;
  if (info.FileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) return;
  const bool readOnly = (info.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
  auto attributes = [&](DWORD a) {
    FILE_BASIC_INFO set{};  // times of 0: left as they are
    set.FileAttributes = a;
    return SetFileInformationByHandle(h.get(), FileBasicInfo, &set, sizeof set) != 0;
  };
  if (readOnly && !attributes(WithReadOnly(info.FileAttributes, false))) return;
  FILE_DISPOSITION_INFO gone{};
  gone.DeleteFile = TRUE;
  if (!SetFileInformationByHandle(h.get(), FileDispositionInfo, &gone, sizeof gone) && readOnly)
    attributes(info.FileAttributes);
}

}  // namespace

const char* ForbiddenOpen(DWORD access, DWORD disposition, DWORD flags) {
  if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING) return "no such creation disposition";
  if (disposition == TRUNCATE_EXISTING && !(access & GENERIC_WRITE)) return "TRUNCATE_EXISTING without GENERIC_WRITE";
  if (disposition == CREATE_ALWAYS && (flags & FILE_FLAG_OPEN_REPARSE_POINT))
    return "FILE_FLAG_OPEN_REPARSE_POINT with CREATE_ALWAYS";
  if ((flags & FILE_ATTRIBUTE_NORMAL) && (flags & kFileAttributeBits & ~DWORD{FILE_ATTRIBUTE_NORMAL}))
    return "FILE_ATTRIBUTE_NORMAL with another attribute";
  return nullptr;
}

const char* ForbiddenReopen(DWORD flags) {
  return (flags & kFileAttributeBits) ? "a file attribute given to ReOpenFile" : nullptr;
}

LONG WinOpens::OpenRelative(HANDLE root, const std::wstring& name, DWORD access, DWORD share, DWORD options,
                            HANDLE* out) {
  using Create = NTSTATUS(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK, PLARGE_INTEGER, ULONG,
                                  ULONG, ULONG, ULONG, PVOID, ULONG);
  static const Create create = reinterpret_cast<Create>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtCreateFile")));
  *out = nullptr;
  constexpr LONG kNotImplemented = static_cast<LONG>(0xC0000002);
  if (!create || name.empty() || name.size() > 0x7FFF) return kNotImplemented;
  UNICODE_STRING us;
  us.Buffer = const_cast<PWSTR>(name.c_str());
  us.Length = us.MaximumLength = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &us, OBJ_CASE_INSENSITIVE, root, nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE h = nullptr;
  const NTSTATUS st = create(&h, access, &oa, &io, nullptr, 0, share, FILE_OPEN, options, nullptr, 0);
  if (st >= 0) *out = h;
  return st;
}

std::shared_ptr<FileSystem> WindowsFileSystem(std::shared_ptr<WinOpens> opens) {
  return std::make_shared<WinFs>(std::move(opens));
}
std::shared_ptr<FileSystem> NativeFileSystem() { return WindowsFileSystem(std::make_shared<WinOpens>()); }

HANDLE PackageHandle(const ReaderAt& reader) {
  const auto* p = dynamic_cast<const WinPackage*>(&reader);
  return p ? p->handle() : nullptr;
}

bool SameWindowsName(std::string_view a, std::string_view b) {
  const std::wstring wa = Wide(a), wb = Wide(b);
  return CompareStringOrdinal(wa.data(), static_cast<int>(wa.size()), wb.data(), static_cast<int>(wb.size()), TRUE) ==
         CSTR_EQUAL;
}

void RemoveLeftoversIn(const std::string& dir, const std::string& program, WinOpens& opens) {
  std::wstring base = SysPath(dir);
  if (!base.empty() && base.back() != L'\\') base += L'\\';
  // Every dot name, not a pattern of the prefix: the name is judged by the rule below
  // alone, case-blind, in a directory whose names may be case-sensitive too.
  WIN32_FIND_DATAW found;
  const FindHandle h(FindFirstFileW((base + L".*").c_str(), &found));
  if (!h) return;
  do {
    if (found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) continue;
    if (!IsLeftoverName(Narrow(found.cFileName), program, SameWindowsName)) continue;
    RemoveLeftover(opens, base + found.cFileName);
  } while (FindNextFileW(h.get(), &found));
}

void RemoveLeftoversIn(const std::string& dir, const std::string& program) {
  WinOpens opens;
  RemoveLeftoversIn(dir, program, opens);
}

void RemoveLeftovers() {
  const std::wstring program = ProgramFile();
  const size_t cut = program.find_last_of(L"\\/");
  if (program.empty() || cut == std::wstring::npos) return;
  RemoveLeftoversIn(Narrow(program.substr(0, cut + 1)), Narrow(program.substr(cut + 1)));
}

int LogicalProcessors() {
  DWORD_PTR process = 0, system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
    int n = 0;
    for (DWORD_PTR m = process; m; m &= m - 1) ++n;
    return n;
  }
  SYSTEM_INFO si;
  GetSystemInfo(&si);
  return si.dwNumberOfProcessors > 0 ? static_cast<int>(si.dwNumberOfProcessors) : 1;
}

}  // namespace zip
