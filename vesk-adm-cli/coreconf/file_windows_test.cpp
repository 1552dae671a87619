// The Windows rewrite: an access list that cannot be given to the new file, a lock held
// past its bound, the rename through the new file's handle, and the form of long paths.
#include <windows.h>
#include <winternl.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "common/error.h"
#include "common/file_windows.h"
#include "common/handle_windows.h"
#include "common/wide.h"
#include "vesk-adm-cli/coreconf/file.h"

namespace coreconf::detail {
extern DWORD (*CopyAccessList)(HANDLE from, HANDLE to);
extern DWORD (*RenameOverByHandle)(HANDLE file, HANDLE directory, const std::wstring& name, DWORD flags);
}

namespace coreconf {
namespace {

namespace fs = std::filesystem;

std::string ReadBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Reads the file and replaces it with bytes as unreg does, only while it holds what was read.
vesk::Status RewriteIfUnchanged(const fs::path& file, std::string_view bytes) {
  FileStamp stamp;
  const auto content = ReadWholeFile(file.string(), &stamp);
  if (!content) return vesk::Fail(content.error());
  FileReplacement r;
  if (auto st = r.Open(file.string()); !st) return st;
  if (!r.Write(bytes)) return vesk::Fail(vesk::Error{"write failed"});
  const Expected expected{stamp, *content};
  return r.Commit(&expected);
}

TEST(FileReplacementWindows, AccessListThatCannotBeCopiedFailsTheRewrite) {
  const fs::path dir = fs::temp_directory_path() / ("vesk-acl-" + std::to_string(GetCurrentProcessId()));
  fs::create_directories(dir);
  const fs::path file = dir / "coreconf";
  { std::ofstream(file, std::ios::binary) << "{\"users\":{}}"; }

  auto* const real = detail::CopyAccessList;
  detail::CopyAccessList = [](HANDLE, HANDLE) -> DWORD { return ERROR_ACCESS_DENIED; };
  {
    FileReplacement r;
    const auto st = r.Open(file.string());
    ASSERT_FALSE(st);
    // The system's own text: "Access is denied" on Windows, "Access denied" under wine.
    EXPECT_EQ(st.error().message, "SetSecurityInfo " + file.string() + ": " + vesk::SystemReason(static_cast<int>(ERROR_ACCESS_DENIED)));
  }
  detail::CopyAccessList = real;

  // The old file unchanged, and no temporary file beside it.
  EXPECT_EQ(ReadBytes(file), "{\"users\":{}}");
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dir)) entries += e.path() != file;
  EXPECT_EQ(entries, 0u);
  fs::remove_all(dir);
}

TEST(FileReplacementWindows, LockHeldPastItsBoundFailsTheRewrite) {
  const fs::path dir = fs::temp_directory_path() / ("vesk-lock-" + std::to_string(GetCurrentProcessId()));
  fs::create_directories(dir);
  const fs::path file = dir / "coreconf";
  const std::string doc = "{\"users\":{\"a\":{}}}";
  { std::ofstream(file, std::ios::binary) << doc; }
  // Another instance's lock: the hidden file beside the coreconf, held without sharing.
  HANDLE held = CreateFileW((dir / ".coreconf.lock").wstring().c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);

  // A clock that runs a second per reading: the wait ends by the clock after a few tries.
  static uint64_t now;
  now = 0;
  auto* const real = detail::MonotonicMs;
  detail::MonotonicMs = [] { return now += 1000; };
  {
    const auto st = RewriteIfUnchanged(file, "{}");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind, vesk::Error::Kind::kLocked);
    EXPECT_EQ(st.error().message, file.string() + " is locked by another writer");
    EXPECT_LE(now, kLockWait + 3000);
  }
  detail::MonotonicMs = real;
  CloseHandle(held);

  EXPECT_EQ(ReadBytes(file), doc);
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dir)) entries += e.path() != file;
  EXPECT_EQ(entries, 0u);
  fs::remove_all(dir);
}

// The access a handle was opened with, as the system granted it.
ACCESS_MASK GrantedAccess(HANDLE h) {
  struct BasicInformation {
    ULONG attributes;
    ACCESS_MASK grantedAccess;
    ULONG rest[12];  // counts, sizes and the creation time
  } info{};
  using Query = LONG(NTAPI*)(HANDLE, int, PVOID, ULONG, PULONG);
  const auto query = reinterpret_cast<Query>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryObject")));
  if (!query || query(h, 0 /* ObjectBasicInformation */, &info, sizeof info, nullptr) != 0) return 0;
  return info.grantedAccess;
}

// What the rewrite handed to the rename by handle, and what another writer could do then.
struct RenameCall {
  std::wstring file, directory, name;
  DWORD flags = 0;
  bool deleteAccess = false;
  DWORD writerOpen = 0;     // the error of another writer's open for writing (0: it got in)
  DWORD writerReplace = 0;  // the error of another writer's rename over the file
};

struct RenameFake {
  static inline std::vector<DWORD> answers;  // one per call; the last one repeats
  static inline std::vector<RenameCall> calls;
  static inline fs::path target, other;

  static DWORD Rename(HANDLE file, HANDLE directory, const std::wstring& name, DWORD flags) {
    RenameCall c;
    c.file = vesk::FinalPathOf(file);
    c.directory = vesk::FinalPathOf(directory);
    c.name = name;
    c.flags = flags;
    c.deleteAccess = (GrantedAccess(file) & DELETE) != 0;
    const HANDLE w = CreateFileW(target.wstring().c_str(), GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    c.writerOpen = w == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    if (w != INVALID_HANDLE_VALUE) CloseHandle(w);
    { std::ofstream(other, std::ios::binary) << "{\"service\":1}"; }
    c.writerReplace = MoveFileExW(other.wstring().c_str(), target.wstring().c_str(), MOVEFILE_REPLACE_EXISTING)
                          ? 0
                          : GetLastError();
    DeleteFileW(other.wstring().c_str());
    const DWORD answer = answers[calls.size() < answers.size() ? calls.size() : answers.size() - 1];
    calls.push_back(c);
    return answer;
  }
};

// The new file replaces the checked one through its own handle (DELETE access, the
// target's directory and name, replace-if-exists with POSIX semantics) while the check's
// handle still keeps writers out; where the system does not offer that, by name as before.
// Wine offers no such rename, so the system's side of it is faked here.
TEST(FileReplacementWindows, RenamesThroughTheNewFilesHandleWhileWritersAreKeptOut) {
  const fs::path dir = fs::temp_directory_path() / ("vesk-rename-" + std::to_string(GetCurrentProcessId()));
  fs::create_directories(dir);
  const fs::path file = dir / "coreconf";
  RenameFake::target = file;
  RenameFake::other = dir / "other";
  const std::string old = "{\"users\":{\"a\":{}}}";
  struct Case {
    const char* what;
    std::vector<DWORD> answers;
    size_t calls;
    bool byName;  // the rename by name followed
  };
  const Case cases[] = {
      {"renamed by handle", {ERROR_SUCCESS}, 1, false},
      {"held for a moment", {ERROR_SHARING_VIOLATION, ERROR_SHARING_VIOLATION, ERROR_SUCCESS}, 3, false},
      {"denied", {ERROR_ACCESS_DENIED}, 1, true},
      {"an older system", {ERROR_INVALID_PARAMETER}, 1, true},
      {"a file system without it", {ERROR_NOT_SUPPORTED}, 1, true},
      {"not implemented", {ERROR_INVALID_FUNCTION}, 1, true},
      {"a directory the rename cannot name", {ERROR_PATH_NOT_FOUND}, 1, true},
  };
  auto* const real = detail::RenameOverByHandle;
  detail::RenameOverByHandle = RenameFake::Rename;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    { std::ofstream(file, std::ios::binary) << old; }
    RenameFake::answers = c.answers;
    RenameFake::calls.clear();
    ASSERT_TRUE(RewriteIfUnchanged(file, "{}"));
    ASSERT_EQ(RenameFake::calls.size(), c.calls);
    const std::wstring where = vesk::FinalPathOf(
        vesk::ScopedHandle(CreateFileW(dir.wstring().c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr))
            .get());
    for (const RenameCall& call : RenameFake::calls) {
      EXPECT_EQ(call.flags, 0x3u);  // FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS
      EXPECT_EQ(call.name, L"coreconf");
      EXPECT_EQ(call.directory, where);
      EXPECT_EQ(call.file.rfind(where + L"\\.coreconf.tmp-", 0), 0u) << vesk::Narrow(call.file);
      EXPECT_TRUE(call.deleteAccess);
      EXPECT_EQ(call.writerOpen, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
      EXPECT_NE(call.writerReplace, 0u);
    }
    // The fake's success renames nothing: the old bytes stay, and the new file with them.
    EXPECT_EQ(ReadBytes(file), c.byName ? "{}" : old);
    size_t temps = 0;
    for (const auto& e : fs::directory_iterator(dir)) temps += e.path() != file;
    EXPECT_EQ(temps, c.byName ? 0u : 1u);
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path() != file) fs::remove(e.path());
  }
  detail::RenameOverByHandle = real;
  fs::remove_all(dir);
}

// The rename by handle takes its name literally; the name the system resolved from the
// caller's path is the one it must get (trailing dots and blanks trimmed), or the new
// document would go to a new file beside the real one.
TEST(FileReplacementWindows, RenameByHandleGetsTheResolvedName) {
  const fs::path dir = fs::temp_directory_path() / ("vesk-name-" + std::to_string(GetCurrentProcessId()));
  fs::create_directories(dir);
  const fs::path file = dir / "coreconf";
  RenameFake::target = file;
  RenameFake::other = dir / "other";
  auto* const real = detail::RenameOverByHandle;
  detail::RenameOverByHandle = RenameFake::Rename;
  for (const char* typed : {"coreconf.", "coreconf ", "coreconf. .", "coreconf"}) {
    SCOPED_TRACE(typed);
    { std::ofstream(file, std::ios::binary) << "{\"users\":{\"a\":{}}}"; }
    RenameFake::answers = {ERROR_NOT_SUPPORTED};  // then by name, which the system resolves
    RenameFake::calls.clear();
    ASSERT_TRUE(RewriteIfUnchanged(dir.string() + "\\" + typed, "{}"));
    ASSERT_EQ(RenameFake::calls.size(), 1u);
    EXPECT_EQ(RenameFake::calls[0].name, L"coreconf");
    EXPECT_EQ(ReadBytes(file), "{}");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"coreconf"});
  }
  detail::RenameOverByHandle = real;
  fs::remove_all(dir);
}

// Only a sharing violation means another instance holds the lock; a lock file that cannot
// be opened for another reason (a directory in its place, a read-only file left behind)
// fails the rewrite at once with the system's reason, not after the wait as "locked".
TEST(FileReplacementWindows, LockThatCannotBeOpenedFailsAtOnce) {
  const fs::path dir = fs::temp_directory_path() / ("vesk-badlock-" + std::to_string(GetCurrentProcessId()));
  fs::create_directories(dir);
  const fs::path file = dir / "coreconf";
  const fs::path lock = dir / ".coreconf.lock";
  const std::string doc = "{\"users\":{\"a\":{}}}";
  static uint64_t now;
  auto* const real = detail::MonotonicMs;
  detail::MonotonicMs = [] { return now += 100; };
  // (A read-only lock file is refused the same way on Windows; wine run as root opens it.)
  {
    { std::ofstream(file, std::ios::binary) << doc; }
    fs::create_directory(lock);
    now = 0;
    const auto st = RewriteIfUnchanged(file, "{}");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind, vesk::Error::Kind::kFailure);
    EXPECT_EQ(st.error().message.rfind("open " + lock.string() + ": ", 0), 0u) << st.error().message;
    EXPECT_LT(now, 5000u);  // no wait beyond the moment a pending delete lasts
    EXPECT_EQ(ReadBytes(file), doc);
    fs::remove(lock);
  }
  detail::MonotonicMs = real;
  fs::remove_all(dir);
}

// Identity is the volume's serial and the file's 128-bit ID: the same file read twice has
// the same one, another file another, and a stamp that differs in the upper half of the
// ID is another file to the check.
TEST(FileReplacementWindows, IdentityIsTheWholeFileId) {
  const fs::path dir = fs::temp_directory_path() / ("vesk-id-" + std::to_string(GetCurrentProcessId()));
  fs::create_directories(dir);
  const fs::path file = dir / "coreconf", other = dir / "other";
  { std::ofstream(file, std::ios::binary) << "{\"users\":{}}"; }
  { std::ofstream(other, std::ios::binary) << "{\"users\":{}}"; }
  FileStamp a, b, c;
  ASSERT_TRUE(ReadWholeFile(file.string(), &a));
  ASSERT_TRUE(ReadWholeFile(file.string(), &b));
  ASSERT_TRUE(ReadWholeFile(other.string(), &c));
  ASSERT_TRUE(a.hasId);
  EXPECT_EQ(a, b);
  EXPECT_FALSE(a.identity == c.identity);
  FileStamp wrong = a;
  wrong.identity.id[15] ^= 1;
  const std::string content = "{\"users\":{}}";
  {
    FileReplacement r;
    ASSERT_TRUE(r.Open(file.string()));
    ASSERT_TRUE(r.Write("{}"));
    const Expected expected{wrong, content};
    const auto st = r.Commit(&expected);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind, vesk::Error::Kind::kChanged);
  }
  EXPECT_EQ(ReadBytes(file), content);
  fs::remove_all(dir);
}

// A rewrite that gives up removes its temporary file only while the name still leads to
// it: another file put under that name meanwhile stays.
TEST(FileReplacementWindows, GivenUpRewriteRemovesOnlyItsOwnTemporaryFile) {
  const fs::path dir = fs::temp_directory_path() / ("vesk-own-" + std::to_string(GetCurrentProcessId()));
  fs::create_directories(dir);
  const fs::path file = dir / "coreconf";
  const std::string doc = "{\"users\":{\"a\":{}}}";
  { std::ofstream(file, std::ios::binary) << doc; }
  static fs::path folder;
  static bool swapped;
  folder = dir;
  swapped = false;
  // Held without delete sharing, the file cannot be replaced by name: the rename by name
  // waits and fails. Meanwhile (at a reading of the clock) another file takes the
  // temporary file's name.
  const HANDLE holder = CreateFileW(file.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  auto* const realClock = detail::MonotonicMs;
  auto* const realRename = detail::RenameOverByHandle;
  detail::RenameOverByHandle = [](HANDLE, HANDLE, const std::wstring&, DWORD) -> DWORD { return ERROR_NOT_SUPPORTED; };
  static uint64_t now;
  now = 0;
  detail::MonotonicMs = [] {
    if (!swapped) {
      for (const auto& e : fs::directory_iterator(folder)) {
        if (e.path().filename().string().rfind(".coreconf.tmp-", 0) != 0) continue;
        const fs::path intruder = folder / "intruder";
        { std::ofstream(intruder, std::ios::binary) << "another's"; }
        swapped = MoveFileExW(intruder.wstring().c_str(), e.path().wstring().c_str(), MOVEFILE_REPLACE_EXISTING);
      }
    }
    return now += 100;
  };
  const auto st = RewriteIfUnchanged(file, "{}");
  detail::MonotonicMs = realClock;
  detail::RenameOverByHandle = realRename;
  CloseHandle(holder);
  ASSERT_FALSE(st);
  EXPECT_TRUE(swapped) << st.error().message;
  EXPECT_EQ(ReadBytes(file), doc);
  std::vector<std::string> kept;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path() != file) kept.push_back(ReadBytes(e.path()));
  EXPECT_EQ(kept, std::vector<std::string>{"another's"});
  fs::remove_all(dir);
}

}  // namespace
}  // namespace coreconf
