#include <windows.h>
#include <aclapi.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <memory>

#include "common/file_windows.h"
#include "common/handle_windows.h"
#include "common/process.h"
#include "common/text.h"
#include "common/wide.h"
#include "vesk-adm-cli/coreconf/file.h"
#include "vesk-adm-cli/coreconf/path.h"

namespace coreconf {

using vesk::ScopedHandle;
using vesk::Wide;
PathStyle HostPathStyle() { return PathStyle::kWindows; }

namespace {

// How long a file held open by someone else for a moment is waited for, in milliseconds
// of the monotonic clock (a Sleep lasts at least a tick of the system's timer, often more
// than asked).
constexpr uint64_t kPatience = 2000;

}  // namespace


namespace {

using vesk::SystemPath;

constexpr vesk::Error::Kind kChanged = vesk::Error::Kind::kChanged;

FileStamp StampOf(HANDLE h) {
  FileStamp s;
  // The 128-bit ID (the 64-bit index of the older call is not unique on every volume);
  // none where the volume cannot give a stable one.
  vesk::FileIdentity identity;
  if (vesk::IdentityOf(h, &identity, vesk::IdentityFrom::kFileIdOnly) && vesk::StableFileIds(h)) {
    s.identity = identity;
    s.hasId = identity.HasId();
  }
  FILE_BASIC_INFO basic{};
  if (GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) {
    s.modified = basic.LastWriteTime.QuadPart;
    s.changed = basic.ChangeTime.QuadPart;
  }
  LARGE_INTEGER size{};
  if (GetFileSizeEx(h, &size)) s.size = static_cast<uint64_t>(size.QuadPart);
  return s;
}

}  // namespace

vesk::Result<std::string> ReadWholeFile(const std::string& path, FileStamp* stamp) {
  const ScopedHandle h(CreateFileW(SystemPath(path).c_str(), GENERIC_READ,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return vesk::Fail(vesk::LastOsError("open", path));
  // Taken before reading: a change made meanwhile leaves it stale, and the rewrite refused.
  const FileStamp before = stamp ? StampOf(h.get()) : FileStamp{};
  LARGE_INTEGER size{};
  std::string data;
  if (GetFileSizeEx(h.get(), &size) && size.QuadPart > 0 && static_cast<unsigned long long>(size.QuadPart) < SIZE_MAX)
    data.resize(static_cast<size_t>(size.QuadPart) + 1);
  size_t len = 0;
  for (;;) {
    if (len == data.size()) data.resize(data.size() * 2 + 4096);
    const size_t room = data.size() - len;
    DWORD n = 0;
    if (!ReadFile(h.get(), data.data() + len, room > 0x40000000u ? 0x40000000u : static_cast<DWORD>(room), &n,
                  nullptr))
      return vesk::Fail(vesk::LastOsError("read", path));
    if (n == 0) break;
    len += n;
  }
  if (stamp) {
    *stamp = before;
    stamp->size = len;
  }
  data.resize(len);
  return data;
}

namespace {

// Whether the open file is the expected one: the same identity and size, and the same
// bytes (compared piece by piece, without a second copy of the document).
bool Matches(HANDLE h, const Expected& e) {
  const FileStamp now = StampOf(h);
  if (!(now == e.stamp) || e.bytes.size() != e.stamp.size) return false;
  LARGE_INTEGER zero{};
  if (!SetFilePointerEx(h, zero, nullptr, FILE_BEGIN)) return false;
  const DWORD kPiece = 64 * 1024;
  std::unique_ptr<char[]> buf(new char[kPiece]);
  uint64_t at = 0;
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, buf.get(), kPiece, &n, nullptr)) return false;
    if (n == 0) return at == e.bytes.size();
    if (at + n > e.bytes.size() || std::memcmp(buf.get(), e.bytes.data() + at, n) != 0) return false;
    at += n;
  }
}

// A lock that other instances of this program honour: a file beside the coreconf that
// only one process at a time can hold open, and that vanishes when its handle closes
// (also when the process dies). Only a sharing violation means another instance holds it
// (waited for up to kLockWait: kLocked after that). Access denied is also what the lock
// file gives while its last holder's handle is being closed (delete pending), for a moment:
// waited for a short while. Anything else, or a denial that stays (a lock file left
// read-only, or a directory in its place, or one the account may not open), fails at once
// with "open <lock path>: <reason>".
constexpr uint64_t kDeletePendingWait = 500;

vesk::Status TakeLock(const std::string& name, ScopedHandle& lock, const std::string& path) {
  const std::wstring wname = SystemPath(name);
  const uint64_t start = detail::MonotonicMs();
  for (;;) {
    lock.reset(CreateFileW(wname.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
    if (lock) return {};
    const DWORD err = GetLastError();
    const uint64_t waited = detail::MonotonicMs() - start;
    if (err == ERROR_SHARING_VIOLATION) {
      if (waited >= kLockWait)
        return vesk::Fail(vesk::Error{path + " is locked by another writer", 0, vesk::Error::Kind::kLocked});
    } else if (err != ERROR_ACCESS_DENIED || waited >= kDeletePendingWait) {
      return vesk::Fail(vesk::OsError("open", name, static_cast<int>(err)));
    }
    vesk::SleepMilliseconds(kPause);
  }
}

// Whether path leads to the open file without a link at its last component: the file's
// resolved path is the resolved path of path's directory and path's own file name (the
// letter case aside). True also when that cannot be told.
bool NamesFileItself(const std::wstring& path, HANDLE file) {
  const DWORD need = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (need == 0) return true;
  std::wstring full(need, L'\0');
  wchar_t* name = nullptr;
  const DWORD n = GetFullPathNameW(path.c_str(), need, full.data(), &name);
  if (n == 0 || n >= need || name == nullptr) return true;
  const std::wstring base(name);
  full.resize(static_cast<size_t>(name - full.data()));  // the directory, with its separator
  if (full.size() >= MAX_PATH) full = Wide(vesk::path::ExtendedForm(vesk::Narrow(full)));
  const ScopedHandle dir(CreateFileW(full.c_str(), FILE_READ_ATTRIBUTES,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!dir) return true;
  std::wstring expected = vesk::FinalPathOf(dir.get());
  const std::wstring resolved = vesk::FinalPathOf(file);
  if (expected.empty() || resolved.empty()) return true;
  if (expected.back() != L'\\') expected += L'\\';
  expected += base;
  return CompareStringOrdinal(expected.c_str(), static_cast<int>(expected.size()), resolved.c_str(),
                              static_cast<int>(resolved.size()), TRUE) == CSTR_EQUAL;
}

// For a 32-bit process on 64-bit Windows: how it names the system directory, and the
// alias through which it reaches the native one.
Redirection ProcessRedirection() {
  BOOL wow64 = FALSE;
  if (!IsWow64Process(GetCurrentProcess(), &wow64) || !wow64) return {};
  wchar_t system[MAX_PATH], windows[MAX_PATH];
  const UINT ns = GetSystemDirectoryW(system, MAX_PATH);
  const UINT nw = GetSystemWindowsDirectoryW(windows, MAX_PATH);
  if (ns == 0 || ns >= MAX_PATH || nw == 0 || nw >= MAX_PATH) return {};
  return {vesk::Narrow(std::wstring_view(system, ns)),
          JoinPath(PathStyle::kWindows, {vesk::Narrow(std::wstring_view(windows, nw)), "Sysnative"})};
}

}  // namespace

namespace detail {

DWORD CopyAccessListOfFile(HANDLE from, HANDLE to) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  // A file system without access lists has none to copy.
  if (GetSecurityInfo(from, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd) !=
      ERROR_SUCCESS)
    return ERROR_SUCCESS;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(sd, &control, &revision);
  const SECURITY_INFORMATION which =
      DACL_SECURITY_INFORMATION |
      ((control & SE_DACL_PROTECTED) ? PROTECTED_DACL_SECURITY_INFORMATION : UNPROTECTED_DACL_SECURITY_INFORMATION);
  const DWORD err = SetSecurityInfo(to, SE_FILE_OBJECT, which, nullptr, nullptr, dacl, nullptr);
  LocalFree(sd);
  return err;
}

DWORD (*CopyAccessList)(HANDLE from, HANDLE to) = CopyAccessListOfFile;

// FILE_RENAME_INFO as the FileRenameInfoEx class reads it (the headers show it, and the
// class, only to builds for Windows 10 1607 and later): flags in place of ReplaceIfExists.
struct RenameInfoEx {
  DWORD flags;
  HANDLE rootDirectory;
  DWORD fileNameLength;
  WCHAR fileName[1];
};
static_assert(offsetof(RenameInfoEx, rootDirectory) == offsetof(FILE_RENAME_INFO, RootDirectory) &&
              offsetof(RenameInfoEx, fileName) == offsetof(FILE_RENAME_INFO, FileName));
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD kRenameReplaceIfExists = 0x1;  // FILE_RENAME_FLAG_REPLACE_IF_EXISTS
constexpr DWORD kRenamePosixSemantics = 0x2;   // FILE_RENAME_FLAG_POSIX_SEMANTICS

DWORD RenameOverByHandleOfFile(HANDLE file, HANDLE directory, const std::wstring& name, DWORD flags) {
  const size_t bytes = name.size() * sizeof(wchar_t);
  const size_t size = offsetof(RenameInfoEx, fileName) + bytes + sizeof(wchar_t);
  std::unique_ptr<char[]> buf(new char[size]());
  auto* info = reinterpret_cast<RenameInfoEx*>(buf.get());
  info->flags = flags;
  info->rootDirectory = directory;
  info->fileNameLength = static_cast<DWORD>(bytes);
  std::memcpy(info->fileName, name.data(), bytes);
  if (SetFileInformationByHandle(file, kFileRenameInfoEx, info, static_cast<DWORD>(size))) return ERROR_SUCCESS;
  return GetLastError();
}

DWORD (*RenameOverByHandle)(HANDLE file, HANDLE directory, const std::wstring& name,
                            DWORD flags) = RenameOverByHandleOfFile;

// The file name a path leads to as the system resolves it: the last component of its full
// path, which the system's path rules give without trailing dots and blanks ("coreconf."
// is the file coreconf). A rename relative to a directory's handle takes its name
// literally, so it must be given this one. The path's own last component where the system
// makes no full path of it.
std::wstring ResolvedName(const std::string& path) {
  const std::wstring w = Wide(path);
  const std::wstring literal = Wide(std::string_view(path).substr(FileNameStart(path, PathStyle::kWindows)));
  // The \\?\ form is taken literally by the system too.
  if (w.rfind(L"\\\\?\\", 0) == 0) return literal;
  const DWORD need = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (need == 0) return literal;
  std::wstring full(need, L'\0');
  wchar_t* part = nullptr;
  const DWORD n = GetFullPathNameW(w.c_str(), need, full.data(), &part);
  if (n == 0 || n >= need || part == nullptr || *part == L'\0') return literal;
  return std::wstring(part);
}

}  // namespace detail

struct FileReplacement::Impl {
  std::string path;    // as given, for messages
  std::string target;  // the file that gets replaced, named so that this process reaches it
  std::string temp;
  std::wstring wpath, wtarget, wtemp;  // the three in the system's form (vesk::SystemPath)
  ScopedHandle h;  // the temporary file, open until it is renamed (or given up)
  FileStamp ours;  // the temporary file's identity, as created
  bool committed = false;
};

FileReplacement::FileReplacement() : impl_(std::make_unique<Impl>()) {}

namespace {

// Deletes the file the handle is open to (it needs DELETE access), whatever its name.
void DeleteByHandle(HANDLE h) {
  FILE_DISPOSITION_INFO del{};
  del.DeleteFile = TRUE;
  SetFileInformationByHandle(h, FileDispositionInfo, &del, sizeof del);
}

}  // namespace

FileReplacement::~FileReplacement() {
  Impl& m = *impl_;
  if (m.temp.empty() || m.committed) return;
  // The temporary file is removed through a handle to it: its own while still open, or
  // else one opened by its name and checked to lead to it (never another's file that came
  // to that name).
  if (!m.h) {
    m.h.reset(CreateFileW(m.wtemp.c_str(), DELETE | FILE_READ_ATTRIBUTES,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                          FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!m.h) return;
    const FileStamp now = StampOf(m.h.get());
    const bool same = m.ours.hasId ? now.hasId && now.identity == m.ours.identity : now == m.ours;
    if (!same) return;
  }
  DeleteByHandle(m.h.get());
  m.h.reset();
}

vesk::Status FileReplacement::Open(const std::string& path) {
  Impl& m = *impl_;
  m.path = path;
  m.wpath = SystemPath(path);
  const std::wstring& wpath = m.wpath;
  // Opening for writing first gives a read-only or locked file the system's own refusal,
  // before anything else is created.
  // Another instance checking the file before its rename keeps writers out for a moment.
  ScopedHandle f;
  for (const uint64_t start = detail::MonotonicMs();;) {
    f.reset(CreateFileW(wpath.c_str(), GENERIC_WRITE | READ_CONTROL,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                        FILE_ATTRIBUTE_NORMAL, nullptr));
    if (f || GetLastError() != ERROR_SHARING_VIOLATION || detail::MonotonicMs() - start >= kPatience) break;
    vesk::SleepMilliseconds(kPause);
  }
  if (!f) return vesk::Fail(vesk::LastOsError("open", path));

  // The file that gets replaced, and beside which the temporary file and the lock go: the
  // caller's own path when it names the file itself, so that every path made from it
  // reaches the directory the file was read from (a 32-bit process that opened it through
  // Sysnative stays there; a path read back from the handle names System32, which the
  // redirector would send elsewhere). A link is followed to the file it names.
  m.target = path;
  if (!NamesFileItself(wpath, f.get())) {
    const std::wstring final = vesk::FinalPathOf(f.get());
    if (!final.empty()) m.target = ReachablePath(vesk::Narrow(final), ProcessRedirection());
  }
  // Named as the system resolved it (no trailing dots or blanks), so that the temporary
  // file, the lock and the rename by handle derive from the one name every spelling shares.
  {
    const size_t base = FileNameStart(m.target, PathStyle::kWindows);
    const std::string resolved = vesk::Narrow(detail::ResolvedName(m.target));
    if (!resolved.empty()) m.target = m.target.substr(0, base) + resolved;
  }
  m.wtarget = SystemPath(m.target);

  // What the new file takes over: the attributes (the read-only one cannot be set here,
  // or the open above would have failed) and the access list.
  DWORD attrs = FILE_ATTRIBUTE_NORMAL;
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileInformationByHandle(f.get(), &info))
    attrs = info.dwFileAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                     FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
  if (attrs == 0) attrs = FILE_ATTRIBUTE_NORMAL;

  static std::atomic<unsigned> counter{0};
  for (int attempt = 0;; ++attempt) {
    m.temp = BesidePath(m.target,
                        ".tmp-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(counter++),
                        PathStyle::kWindows);
    m.wtemp = SystemPath(m.temp);
    // DELETE: the handle renames the file over the old one (Commit), or removes it.
    // FILE_READ_ATTRIBUTES: its identity is read through it.
    m.h.reset(CreateFileW(m.wtemp.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES | WRITE_DAC | DELETE, 0, nullptr,
                          CREATE_NEW, attrs,
                          nullptr));
    if (m.h) break;
    const DWORD err = GetLastError();
    if (err != ERROR_FILE_EXISTS || attempt == 100) {
      const std::string t = m.temp;
      m.temp.clear();
      return vesk::Fail(vesk::OsError("open", t, static_cast<int>(err)));
    }
  }
  m.ours = StampOf(m.h.get());
  // A new file that kept the directory's inherited access list could show the document to
  // users the old one was hidden from: failing to copy the list fails the rewrite (the
  // destructor removes the temporary file).
  const DWORD err = detail::CopyAccessList(f.get(), m.h.get());
  if (err != ERROR_SUCCESS) return vesk::Fail(vesk::OsError("SetSecurityInfo", m.path, static_cast<int>(err)));
  return {};
}

vesk::NativeFile FileReplacement::Native() const { return impl_->h.get(); }
const std::string& FileReplacement::Path() const { return impl_->path; }

namespace {

// The target's directory (its path's part before the file name), opened so that a rename
// by handle can name the target relative to it: the directory as the caller's path names
// it, which under WOW64 goes through the redirector like every other open of ours. Empty
// when it cannot be opened.
ScopedHandle OpenDirectory(std::string dir) {
  if (dir.empty() || dir.back() == ':') dir += '.';
  return ScopedHandle(CreateFileW(SystemPath(dir).c_str(), FILE_TRAVERSE | SYNCHRONIZE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

}  // namespace

vesk::Status FileReplacement::Commit(const Expected* expected) {
  Impl& m = *impl_;
  if (writeFailed_) return vesk::Fail(writeError_);
  if (!FlushFileBuffers(m.h.get())) return vesk::Fail(vesk::LastOsError("sync", m.path));
  ScopedHandle lock;
  if (expected) {
    if (auto locked = TakeLock(BesidePath(m.target, ".lock", PathStyle::kWindows), lock, m.path); !locked)
      return locked;
  }
  const std::wstring &wpath = m.wpath, &wtemp = m.wtemp, &wtarget = m.wtarget;
  // The new file goes in by a rename through its own handle that replaces the old file
  // even while handles to it are open (the checking one among them), so no writer can
  // come in between the check and the rename. Where the system or the file system does
  // not offer that (before Windows 10 1607, FAT, some network shares), the check's handle
  // is closed and the file renamed by name right after.
  const size_t base = FileNameStart(m.target, PathStyle::kWindows);
  const ScopedHandle dir = OpenDirectory(m.target.substr(0, base));
  const std::wstring name = detail::ResolvedName(m.target);
  bool byHandle = static_cast<bool>(dir);
  // Handles other programs (or instances) hold for a moment keep the file from being
  // opened for the check or from being replaced: wait for them a little.
  for (const uint64_t start = detail::MonotonicMs();; vesk::SleepMilliseconds(kPause)) {
    const bool patient = detail::MonotonicMs() - start < kPatience;
    ScopedHandle f;
    if (expected) {
      // Checked while no one can write it.
      f.reset(CreateFileW(wpath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
      if (!f && GetLastError() == ERROR_SHARING_VIOLATION && patient) continue;
      if (!f || !Matches(f.get(), *expected))
        return vesk::Fail(vesk::Error{m.path + " changed while it was being rewritten", 0, kChanged});
    }
    if (byHandle) {
      const DWORD err = detail::RenameOverByHandle(m.h.get(), dir.get(), name,
                                                   detail::kRenameReplaceIfExists | detail::kRenamePosixSemantics);
      if (err == ERROR_SUCCESS) {
        // The rename changed the file's own record: flushing the file writes it to the
        // disk's log, as MoveFileExW's write-through does. The file is in place already,
        // so a failure here changes nothing of the outcome.
        FlushFileBuffers(m.h.get());
        break;
      }
      // Held without delete sharing by someone else for a moment: wait. Anything else (not
      // offered here, or refused, as a read-only file is) goes to the rename by name, which
      // waits for a denial a moment too and reports what stays wrong.
      if (err == ERROR_SHARING_VIOLATION && patient) continue;
      byHandle = false;
    }
    // By name: the new file is closed, then the check's handle (a file open by anyone
    // cannot be replaced by name), and the rename follows at once.
    if (m.h) m.ours = StampOf(m.h.get());  // as written: what a later removal checks for
    if (m.h && !m.h.close()) return vesk::Fail(vesk::LastOsError("close", m.path));
    f.reset();
    if (MoveFileExW(wtemp.c_str(), wtarget.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) break;
    const DWORD err = GetLastError();
    if ((err != ERROR_ACCESS_DENIED && err != ERROR_SHARING_VIOLATION) || !patient)
      return vesk::Fail(vesk::OsError("rename", m.path, static_cast<int>(err)));
  }
  m.committed = true;
  return {};
}

}  // namespace coreconf
