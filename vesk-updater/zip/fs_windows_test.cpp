// The Windows layer's opens (the flags asked for, which decide how a reparse point at the
// last component is treated: wine does not show that, Windows does), its reopened package
// readers (run through the system, not a stand-in), its name comparison and its removal of
// leftovers.
#include "vesk-updater/zip/fs_windows.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "common/handle_windows.h"
#include "common/wait.h"
#include "common/wide.h"
#include "tests/zip/test_util.h"

namespace zip {
namespace {

namespace fs = std::filesystem;
using testutil::ReadBytes;
using testutil::TempDir;
using testutil::WriteBytes;

// Records every open and every change made through a removal's handle, and passes them on
// to the system, unless a test has a fault put in their place. An open whose combination
// CreateFileW's contract forbids fails the test (the layer refuses to pass it on).
class RecordingOpens : public WinOpens {
 public:
  struct Call {
    std::wstring path;  // empty for a reopen
    DWORD access, share, disposition, flags;
    bool ok;
  };
  // One SetFileInformationByHandle call, as the structure it was given says.
  struct Info {
    FILE_INFO_BY_HANDLE_CLASS what;
    DWORD size;
    DWORD flags = 0;            // FileDispositionInfoEx: the flags; FileDispositionInfo: DeleteFile
    std::wstring to;            // FileRenameInfo: the new name
    bool replace = false;       // FileRenameInfo: ReplaceIfExists
    HANDLE root = nullptr;      // FileRenameInfo: RootDirectory
    DWORD attributes = 0;       // FileBasicInfo
    bool ok = false;
  };
  // Faults: an error code in place of the call (0: the call goes to the system).
  std::function<DWORD(const std::wstring& path, DWORD disposition)> openFault;
  std::function<DWORD(const Info&)> infoFault;
  // Deletions with POSIX semantics are carried out as the system would where it offers
  // them and nobody else has the file open: the file goes when the handle is closed.
  bool offerPosix = false;

  HANDLE Open(const std::wstring& path, DWORD access, DWORD share, DWORD disposition, DWORD flags) override {
    if (const char* why = ForbiddenOpen(access, disposition, flags)) ADD_FAILURE() << "forbidden open: " << why;
    if (const DWORD err = openFault ? openFault(path, disposition) : 0) {
      Add({path, access, share, disposition, flags, false});
      SetLastError(err);
      return INVALID_HANDLE_VALUE;
    }
    const HANDLE h = WinOpens::Open(path, access, share, disposition, flags);
    const DWORD err = GetLastError();
    Add({path, access, share, disposition, flags, h != INVALID_HANDLE_VALUE});
    SetLastError(err);
    return h;
  }
  HANDLE Reopen(HANDLE original, DWORD access, DWORD share, DWORD flags) override {
    if (const char* why = ForbiddenReopen(flags)) ADD_FAILURE() << "forbidden reopen: " << why;
    const HANDLE h = WinOpens::Reopen(original, access, share, flags);
    Add({L"", access, share, 0, flags, h != INVALID_HANDLE_VALUE && h != nullptr});
    return h;
  }
  BOOL SetInfo(HANDLE h, FILE_INFO_BY_HANDLE_CLASS what, void* info, DWORD size) override {
    Info rec{what, size};
    if (what == kFileDispositionInfoEx) {
      rec.flags = static_cast<FILE_DISPOSITION_INFO_EX*>(info)->Flags;
    } else if (what == FileDispositionInfo) {
      rec.flags = static_cast<FILE_DISPOSITION_INFO*>(info)->DeleteFile;
    } else if (what == FileRenameInfo) {
      const auto* r = static_cast<FILE_RENAME_INFO*>(info);
      rec.to.assign(r->FileName, r->FileNameLength / sizeof(wchar_t));
      rec.replace = r->ReplaceIfExists;
      rec.root = r->RootDirectory;
    } else if (what == FileBasicInfo) {
      rec.attributes = static_cast<FILE_BASIC_INFO*>(info)->FileAttributes;
    }
    BOOL ok;
    DWORD err = infoFault ? infoFault(rec) : 0;
    if (err) {
      ok = FALSE;
    } else if (what == kFileDispositionInfoEx && offerPosix) {
      FILE_BASIC_INFO basic;
      GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic);
      if (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) {
        FILE_BASIC_INFO set{};
        set.FileAttributes = basic.FileAttributes & ~DWORD{FILE_ATTRIBUTE_READONLY};
        SetFileInformationByHandle(h, FileBasicInfo, &set, sizeof set);
      }
      FILE_DISPOSITION_INFO gone{TRUE};
      ok = SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof gone);
      err = GetLastError();
    } else {
      ok = WinOpens::SetInfo(h, what, info, size);
      err = GetLastError();
    }
    rec.ok = ok != 0;
    {
      std::lock_guard<std::mutex> lk(mu_);
      infos_.push_back(rec);
    }
    SetLastError(err);
    return ok;
  }
  std::vector<Call> Take() {
    std::lock_guard<std::mutex> lk(mu_);
    return std::exchange(calls_, {});
  }
  std::vector<Info> TakeInfos() {
    std::lock_guard<std::mutex> lk(mu_);
    return std::exchange(infos_, {});
  }

 private:
  void Add(Call c) {
    std::lock_guard<std::mutex> lk(mu_);
    calls_.push_back(std::move(c));
  }
  std::mutex mu_;
  std::vector<Call> calls_;
  std::vector<Info> infos_;
};

constexpr DWORD kAttributeBits = kFileAttributeBits;

std::string Disposition(DWORD d) {
  switch (d) {
    case CREATE_NEW: return "CREATE_NEW";
    case CREATE_ALWAYS: return "CREATE_ALWAYS";
    case OPEN_EXISTING: return "OPEN_EXISTING";
    default: return std::to_string(d);
  }
}

// Every open by path, as disposition and whether it follows a reparse point at the last
// component: "CREATE_NEW nofollow", "OPEN_EXISTING follow".
std::vector<std::string> Opens(const std::vector<RecordingOpens::Call>& calls) {
  std::vector<std::string> out;
  for (const auto& c : calls) {
    if (c.path.empty()) continue;
    out.push_back(Disposition(c.disposition) + ((c.flags & FILE_FLAG_OPEN_REPARSE_POINT) ? " nofollow" : " follow"));
  }
  return out;
}

// The changes made through a removal's handle, in a short form:
// "posix-delete 0x13", "rename <name> keep", "delete 1", "attributes -readonly".
std::vector<std::string> Infos(const std::vector<RecordingOpens::Info>& infos) {
  std::vector<std::string> out;
  char hex[16];
  for (const auto& i : infos) {
    if (i.what == kFileDispositionInfoEx) {
      std::snprintf(hex, sizeof hex, "0x%lx", static_cast<unsigned long>(i.flags));
      out.push_back(std::string("posix-delete ") + hex);
    } else if (i.what == FileDispositionInfo) {
      out.push_back("delete " + std::to_string(i.flags));
    } else if (i.what == FileRenameInfo) {
      const std::string to = vesk::Narrow(i.to);
      out.push_back("rename " + to.substr(to.find_last_of('\\') + 1) + (i.replace ? " replace" : " keep"));
    } else if (i.what == FileBasicInfo) {
      out.push_back((i.attributes & FILE_ATTRIBUTE_READONLY) ? "attributes +readonly" : "attributes -readonly");
    } else {
      out.push_back("class " + std::to_string(static_cast<int>(i.what)));
    }
  }
  return out;
}

// The pauses of the layer's waits, on a clock that moves only when they sleep.
class FakeWaitTime : public ::testing::Test {
 protected:
  static inline uint64_t now = 0;
  static inline uint64_t slept = 0;
  static inline int pauses = 0;
  static uint64_t Clock() { return now; }
  static void Sleep(unsigned ms) {
    now += ms;
    slept += ms;
    ++pauses;
  }
  static void Reset() {
    now = 1000;
    slept = 0;
    pauses = 0;
  }
  void SetUp() override {
    Reset();
    saved_ = {vesk::detail::WaitClockMs, vesk::detail::WaitSleepMs};
    vesk::detail::WaitClockMs = Clock;
    vesk::detail::WaitSleepMs = Sleep;
  }
  void TearDown() override {
    vesk::detail::WaitClockMs = saved_.first;
    vesk::detail::WaitSleepMs = saved_.second;
  }

 private:
  std::pair<uint64_t (*)(), void (*)(unsigned)> saved_;
};

constexpr uint64_t kBound = vesk::kHeldFileWait.boundMs;

// CreateFileW's contract forbids some combinations; the layer's seam refuses them before
// the system sees them, so no build passes one whatever wine accepts.
TEST(WindowsOpens, ForbiddenCombinationsAreRefused) {
  struct Case {
    DWORD access, disposition, flags;
    bool forbidden;
  };
  const Case cases[] = {
      {GENERIC_WRITE, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, true},
      {GENERIC_WRITE, CREATE_ALWAYS, FILE_ATTRIBUTE_READONLY | FILE_FLAG_OPEN_REPARSE_POINT, true},
      {GENERIC_WRITE, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, false},
      {GENERIC_WRITE, CREATE_NEW, FILE_ATTRIBUTE_READONLY | FILE_FLAG_OPEN_REPARSE_POINT, false},
      {GENERIC_WRITE, CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_READONLY, true},
      {GENERIC_WRITE, OPEN_ALWAYS, FILE_FLAG_OPEN_REPARSE_POINT, false},
      {DELETE, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, false},
      {GENERIC_READ, TRUNCATE_EXISTING, 0, true},
      {GENERIC_WRITE, TRUNCATE_EXISTING, 0, false},
      {GENERIC_READ, 0, 0, true},
      {GENERIC_READ, 6, 0, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ForbiddenOpen(c.access, c.disposition, c.flags) != nullptr, c.forbidden)
        << c.access << " " << c.disposition << " " << c.flags;
  EXPECT_NE(ForbiddenReopen(FILE_ATTRIBUTE_NORMAL), nullptr);
  EXPECT_EQ(ForbiddenReopen(FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT), nullptr);

  // Refused before the system: nothing is made.
  TempDir dir;
  WinOpens opens;
  const std::wstring path = vesk::Wide(TempDir::U8(dir.path() / "refused.txt"));
  SetLastError(0);
  EXPECT_EQ(opens.Open(path, GENERIC_WRITE, 0, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_FALSE(fs::exists(dir.path() / "refused.txt"));
}

// Where the POSIX layer opens with O_NOFOLLOW (the create of a file, exclusive or not),
// this layer opens with FILE_FLAG_OPEN_REPARSE_POINT: an exclusive create on a dangling
// link then fails instead of creating the file wherever the link leads. Every create is an
// exclusive one (CREATE_ALWAYS may not take the flag): what is in the way is removed first,
// through an open that does not follow either. Where the POSIX layer follows (stat,
// realpath, utimensat, the package's open), so does this one.
TEST(WindowsOpens, CreatesDoNotFollowAReparsePoint) {
  TempDir dir;
  const fs::path d = dir.path();
  WriteBytes(d / "there.txt", "there");
  WriteBytes(d / "appeared.txt", "appeared");
  WriteBytes(d / "package.zip", "PK");
  auto rec = std::make_shared<RecordingOpens>();
  auto layer = WindowsFileSystem(rec);
  auto in = [&](const char* name) { return TempDir::U8(d / name); };
  struct Case {
    const char* what;
    std::function<bool()> op;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"replace, nothing there: one exclusive create",
       [&] { return layer->Replace(in("new.txt"), 0644).has_value(); }, {"CREATE_NEW nofollow"}},
      {"replace of a file: the exclusive create fails, then remove and create",
       [&] { return layer->Replace(in("there.txt"), 0444).has_value(); },
       {"CREATE_NEW nofollow", "OPEN_EXISTING nofollow", "CREATE_NEW nofollow"}},
      {"create", [&] { return layer->Create(in("created.txt"), 0644).has_value(); }, {"CREATE_NEW nofollow"}},
      {"create where a file appeared: removed, then created",
       [&] { return layer->Create(in("appeared.txt"), 0644).has_value(); },
       {"CREATE_NEW nofollow", "OPEN_EXISTING nofollow", "CREATE_NEW nofollow"}},
      {"remove", [&] { return layer->Remove(in("new.txt")).has_value(); }, {"OPEN_EXISTING nofollow"}},
      {"times by path follow, as utimensat does",
       [&] { return layer->SetTimes(in("there.txt"), Instant{1, 0}).has_value(); }, {"OPEN_EXISTING follow"}},
      {"stat follows", [&] { return layer->Stat(in("there.txt")).has_value(); }, {"OPEN_EXISTING follow"}},
      {"realpath follows", [&] { return layer->RealPath(in("there.txt")).has_value(); }, {"OPEN_EXISTING follow"}},
      {"the package's open follows", [&] { return layer->OpenPackage(in("package.zip")).has_value(); },
       {"OPEN_EXISTING follow"}},
  };
  for (const auto& c : cases) {
    rec->Take();
    EXPECT_TRUE(c.op()) << c.what;
    const auto calls = rec->Take();
    EXPECT_EQ(Opens(calls), c.want) << c.what;
    for (const auto& call : calls) {
      // A create's attribute is the read-only one or none other than "normal".
      if (call.disposition != OPEN_EXISTING) {
        EXPECT_EQ(call.flags & kAttributeBits & ~DWORD{FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_NORMAL}, 0u) << c.what;
      } else if (call.access & DELETE) {
        // The removal's open: a directory too, shared with every other opener.
        EXPECT_TRUE(call.flags & FILE_FLAG_BACKUP_SEMANTICS) << c.what;
        EXPECT_EQ(call.share, DWORD{FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE}) << c.what;
      }
    }
  }
  EXPECT_EQ(ReadBytes(d / "there.txt"), "");
  EXPECT_EQ(ReadBytes(d / "appeared.txt"), "");
  EXPECT_FALSE(fs::exists(d / "new.txt"));
}

// Where the system offers POSIX deletion, a removal is one call through its handle, with
// exactly those flags (the name is free once the handle is closed, whoever else holds the
// file, and a read-only file goes too): no rename, no change of attributes. Wine does not
// offer it (the next test); the seam carries it out here as the system would.
TEST(WindowsRemoval, DeletesWithPosixSemanticsWhereOffered) {
  TempDir dir;
  const fs::path d = dir.path();
  WriteBytes(d / "plain.dll", "old");
  WriteBytes(d / "ro.dll", "old");
  fs::permissions(d / "ro.dll", fs::perms::owner_read);
  fs::create_directory(d / "empty");
  auto rec = std::make_shared<RecordingOpens>();
  rec->offerPosix = true;
  auto layer = WindowsFileSystem(rec);
  for (const char* name : {"plain.dll", "ro.dll", "empty"}) {
    const auto st = layer->Remove(TempDir::U8(d / name));
    ASSERT_TRUE(st) << name << ": " << st.error().message;
    const auto infos = rec->TakeInfos();
    EXPECT_EQ(Infos(infos), std::vector<std::string>{"posix-delete 0x13"}) << name;
    EXPECT_EQ(infos.at(0).size, sizeof(FILE_DISPOSITION_INFO_EX)) << name;
    EXPECT_FALSE(fs::exists(d / name)) << name;
  }
  EXPECT_TRUE(fs::is_empty(d));
}

// Where it is not offered, the file is renamed aside (to the name MoveAside would give it,
// never over another file: the first free one) and deleted under that name, so that its
// own name is free at once; a read-only file has its attribute cleared first. The system
// is not asked again once it has said it does not offer POSIX deletion. A directory is
// deleted in place.
TEST(WindowsRemoval, RenamesAsideWherePosixDeletionIsNotOffered) {
  const std::string pid = std::to_string(GetCurrentProcessId());
  for (const DWORD notOffered : {DWORD{ERROR_INVALID_PARAMETER}, DWORD{ERROR_NOT_SUPPORTED}, DWORD{ERROR_INVALID_FUNCTION}}) {
    SCOPED_TRACE(notOffered);
    TempDir dir;
    const fs::path d = dir.path();
    WriteBytes(d / "a.dll", "old a");
    WriteBytes(d / "b.dll", "old b");
    fs::permissions(d / "b.dll", fs::perms::owner_read);
    WriteBytes(d / TempDir::FromU8(".b.dll.old-" + pid + "-0"), "someone's");
    fs::create_directory(d / "empty");
    auto rec = std::make_shared<RecordingOpens>();
    rec->infoFault = [&](const RecordingOpens::Info& i) { return i.what == kFileDispositionInfoEx ? notOffered : 0; };
    auto layer = WindowsFileSystem(rec);
    auto remove = [&](const char* name) {
      const auto st = layer->Remove(TempDir::U8(d / name));
      EXPECT_TRUE(st) << name << ": " << st.error().message;
      EXPECT_FALSE(fs::exists(d / name)) << name;
      return Infos(rec->TakeInfos());
    };
    EXPECT_EQ(remove("a.dll"), (std::vector<std::string>{"posix-delete 0x13", "rename .a.dll.old-" + pid + "-0 keep",
                                                          "delete 1"}));
    EXPECT_EQ(remove("b.dll"), (std::vector<std::string>{"attributes -readonly", "rename .b.dll.old-" + pid + "-0 keep",
                                                          "rename .b.dll.old-" + pid + "-1 keep", "delete 1"}));
    EXPECT_EQ(remove("empty"), std::vector<std::string>{"delete 1"});
    // The name taken by someone else's file stays as it was; nothing else is left.
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(d)) left.push_back(TempDir::U8(e.path().filename()));
    EXPECT_EQ(left, std::vector<std::string>{".b.dll.old-" + pid + "-0"});
    EXPECT_EQ(ReadBytes(d / TempDir::FromU8(".b.dll.old-" + pid + "-0")), "someone's");
  }
  // The rename's structure: the absolute name beside the file as the removal opened it, no
  // directory handle, nothing replaced.
  TempDir dir;
  WriteBytes(dir.path() / "c.dll", "old c");
  auto rec = std::make_shared<RecordingOpens>();
  rec->infoFault = [](const RecordingOpens::Info& i) -> DWORD {
    return i.what == kFileDispositionInfoEx ? ERROR_INVALID_PARAMETER : 0;
  };
  ASSERT_TRUE(WindowsFileSystem(rec)->Remove(TempDir::U8(dir.path() / "c.dll")));
  const auto opens = rec->Take();
  ASSERT_EQ(opens.size(), 1u);
  const std::wstring opened = opens[0].path;
  ASSERT_EQ(opened.substr(0, 4), L"\\\\?\\");
  int renames = 0;
  for (const auto& i : rec->TakeInfos()) {
    if (i.what != FileRenameInfo) continue;
    ++renames;
    EXPECT_EQ(i.to, opened.substr(0, opened.size() - 5) + vesk::Wide(".c.dll.old-" + pid + "-0"));
    EXPECT_EQ(i.root, nullptr);
    EXPECT_FALSE(i.replace);
  }
  EXPECT_EQ(renames, 1);
}

// A system that offers POSIX deletion but refuses it for a read-only file (the flag that
// allows it came later) still removes the file, the other way; other files keep the POSIX
// way.
TEST(WindowsRemoval, AReadOnlyFileRefusedPosixDeletionGoesTheOtherWay) {
  TempDir dir;
  const fs::path d = dir.path();
  WriteBytes(d / "ro.dll", "old");
  fs::permissions(d / "ro.dll", fs::perms::owner_read);
  WriteBytes(d / "plain.dll", "old");
  auto rec = std::make_shared<RecordingOpens>();
  rec->offerPosix = true;
  rec->infoFault = [&](const RecordingOpens::Info& i) -> DWORD {
    if (i.what != kFileDispositionInfoEx) return 0;
    return fs::exists(d / "ro.dll") ? ERROR_ACCESS_DENIED : 0;
  };
  auto layer = WindowsFileSystem(rec);
  const std::string pid = std::to_string(GetCurrentProcessId());
  ASSERT_TRUE(layer->Remove(TempDir::U8(d / "ro.dll")));
  EXPECT_EQ(Infos(rec->TakeInfos()), (std::vector<std::string>{"posix-delete 0x13", "attributes -readonly",
                                                                "rename .ro.dll.old-" + pid + "-0 keep", "delete 1"}));
  ASSERT_TRUE(layer->Remove(TempDir::U8(d / "plain.dll")));
  EXPECT_EQ(Infos(rec->TakeInfos()), std::vector<std::string>{"posix-delete 0x13"});
  EXPECT_TRUE(fs::is_empty(d));
}

// A file that cannot be deleted once renamed aside (a program file an ending process
// still maps: Windows renames such a file but does not delete it) goes back to its name,
// with its content and its read-only attribute; the removal waits for it as for a held
// file and then fails with the error as it is.
TEST_F(FakeWaitTime, AFileThatCannotGoIsPutBack) {
  TempDir dir;
  const fs::path d = dir.path();
  WriteBytes(d / "mapped.dll", "old");
  fs::permissions(d / "mapped.dll", fs::perms::owner_read);
  auto rec = std::make_shared<RecordingOpens>();
  rec->infoFault = [](const RecordingOpens::Info& i) -> DWORD {
    if (i.what == kFileDispositionInfoEx) return ERROR_INVALID_PARAMETER;
    return i.what == FileDispositionInfo ? ERROR_ACCESS_DENIED : 0;
  };
  const std::string path = TempDir::U8(d / "mapped.dll");
  const auto st = WindowsFileSystem(rec)->Remove(path);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, vesk::OsError("remove", path, ERROR_ACCESS_DENIED).message);
  EXPECT_EQ(slept, kBound);
  const auto infos = Infos(rec->TakeInfos());
  const std::string pid = std::to_string(GetCurrentProcessId());
  // The first try asks for POSIX deletion, which is not offered here.
  ASSERT_GE(infos.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(infos.begin(), infos.begin() + 6),
            (std::vector<std::string>{"posix-delete 0x13", "attributes -readonly", "rename .mapped.dll.old-" + pid + "-0 keep", "delete 1",
                                      "rename mapped.dll keep", "attributes +readonly"}));
  EXPECT_EQ(ReadBytes(d / "mapped.dll"), "old");
  EXPECT_EQ(fs::status(d / "mapped.dll").permissions() & fs::perms::owner_write, fs::perms::none);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(d)) left.push_back(TempDir::U8(e.path().filename()));
  EXPECT_EQ(left, std::vector<std::string>{"mapped.dll"});
}

// The errors that mean "held for now" are waited for, with growing pauses, up to the
// bound; once the holder lets go the removal goes on. Any other error fails at once. Past
// the bound the error is the one the system gave, as it is.
TEST_F(FakeWaitTime, RemovalWaitsForAFileHeldForAMoment) {
  struct Case {
    DWORD err;
    int failures;  // opens that fail before the system gets the call; -1: all of them
    bool waited;
    bool removed;
  };
  const Case cases[] = {
      {ERROR_SHARING_VIOLATION, 3, true, true},
      {ERROR_LOCK_VIOLATION, 2, true, true},
      {ERROR_DELETE_PENDING, 2, true, true},
      {ERROR_ACCESS_DENIED, 2, true, true},  // a deletion pending, as Windows reports it
      {ERROR_SHARING_VIOLATION, -1, true, false},
      {ERROR_DISK_FULL, 1, false, false},
      {ERROR_INVALID_PARAMETER, 1, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.err) + " x" + std::to_string(c.failures));
    Reset();
    TempDir dir;
    WriteBytes(dir.path() / "lib.dll", "old");
    const std::string path = TempDir::U8(dir.path() / "lib.dll");
    auto rec = std::make_shared<RecordingOpens>();
    int left = c.failures;
    rec->openFault = [&](const std::wstring&, DWORD) -> DWORD {
      if (left == 0) return 0;
      if (left > 0) --left;
      return c.err;
    };
    const auto st = WindowsFileSystem(rec)->Remove(path);
    EXPECT_EQ(st.has_value(), c.removed);
    if (!st) {
      EXPECT_EQ(st.error().message, vesk::OsError("remove", path, static_cast<int>(c.err)).message);
    }
    EXPECT_EQ(fs::exists(dir.path() / "lib.dll"), !c.removed);
    EXPECT_EQ(pauses > 0, c.waited);
    if (c.failures > 0 && c.waited) {
      EXPECT_EQ(pauses, c.failures);
    }
    if (c.failures < 0) {
      EXPECT_EQ(slept, kBound);
    }
    EXPECT_EQ(rec->Take().size(), c.failures < 0 ? static_cast<size_t>(pauses) + 1
                                                 : static_cast<size_t>(c.removed ? c.failures + 1 : c.failures));
  }
}

// This program's own file stays mapped as long as it runs: its "access denied" is not
// waited for (the extraction moves it aside at once). Another file's is.
TEST_F(FakeWaitTime, OwnProgramIsNotWaitedFor) {
  wchar_t self[32768];
  const DWORD n = GetModuleFileNameW(nullptr, self, 32768);
  ASSERT_GT(n, 0u);
  TempDir dir;
  WriteBytes(dir.path() / "other.exe", "other");
  auto rec = std::make_shared<RecordingOpens>();
  // Deletion refused as Windows refuses it for a mapped program file; nothing reaches the
  // system, so the running test program is not touched.
  rec->infoFault = [](const RecordingOpens::Info&) -> DWORD { return ERROR_ACCESS_DENIED; };
  auto layer = WindowsFileSystem(rec);
  const std::string own = vesk::Narrow(std::wstring(self, n));
  const auto st = layer->Remove(own);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, vesk::OsError("remove", own, ERROR_ACCESS_DENIED).message);
  EXPECT_EQ(pauses, 0);
  EXPECT_EQ(Infos(rec->TakeInfos()), std::vector<std::string>{"posix-delete 0x13"});

  const std::string other = TempDir::U8(dir.path() / "other.exe");
  EXPECT_FALSE(layer->Remove(other));
  EXPECT_EQ(slept, kBound);
  EXPECT_EQ(ReadBytes(dir.path() / "other.exe"), "other");
}

// The create waits in the same way: held errors, and "access denied" where a file that is
// not read-only is in the way (Windows: one whose deletion is pending). Access denied with
// nothing there (the directory's rights) fails at once.
TEST_F(FakeWaitTime, CreateWaitsForAFileHeldForAMoment) {
  struct Case {
    DWORD err;
    int failures;
    bool waited;
    bool created;
  };
  const Case cases[] = {
      {ERROR_SHARING_VIOLATION, 3, true, true},
      {ERROR_USER_MAPPED_FILE, 1, true, true},
      {ERROR_ACCESS_DENIED, 1, false, false},  // nothing there
      {ERROR_SHARING_VIOLATION, -1, true, false},
      {ERROR_DISK_FULL, 1, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.err) + " x" + std::to_string(c.failures));
    Reset();
    TempDir dir;
    const std::string path = TempDir::U8(dir.path() / "new.dll");
    auto rec = std::make_shared<RecordingOpens>();
    int left = c.failures;
    rec->openFault = [&](const std::wstring&, DWORD) -> DWORD {
      if (left == 0) return 0;
      if (left > 0) --left;
      return c.err;
    };
    auto file = WindowsFileSystem(rec)->Create(path, 0644);
    EXPECT_EQ(file.has_value(), c.created);
    if (!file) {
      EXPECT_EQ(file.error().message, vesk::OsError("open", path, static_cast<int>(c.err)).message);
    }
    if (file) {
      ASSERT_TRUE((*file)->Close());
    }
    EXPECT_EQ(pauses > 0, c.waited);
    if (c.failures > 0 && c.waited) {
      EXPECT_EQ(pauses, c.failures);
    }
    if (c.failures < 0) {
      EXPECT_EQ(slept, kBound);
    }
  }
}

// A replace waits once: its removal and its create share the bound.
TEST_F(FakeWaitTime, ReplaceSharesOneBoundBetweenRemovalAndCreate) {
  TempDir dir;
  WriteBytes(dir.path() / "lib.dll", "old");
  const std::string path = TempDir::U8(dir.path() / "lib.dll");
  auto rec = std::make_shared<RecordingOpens>();
  int creates = 0;
  rec->openFault = [&](const std::wstring&, DWORD disposition) -> DWORD {
    if (disposition == CREATE_NEW && creates++ == 0) return 0;  // the first try: "exists"
    if (disposition == OPEN_EXISTING) return now < 7000 ? ERROR_SHARING_VIOLATION : 0;
    return ERROR_SHARING_VIOLATION;
  };
  auto file = WindowsFileSystem(rec)->Replace(path, 0644);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message, vesk::OsError("open", path, ERROR_SHARING_VIOLATION).message);
  EXPECT_EQ(slept, kBound);
  EXPECT_FALSE(fs::exists(dir.path() / "lib.dll"));
}

// ReOpenFile takes flags only: with a FILE_ATTRIBUTE_* value it fails, and every worker
// would read through the one shared handle. Run through the system: the reopened reader
// exists, has a handle of its own to the same file, and reads the package's bytes,
// alternating with the first one and from threads at once.
TEST(WindowsPackage, ReopenGivesAHandleOfItsOwn) {
  TempDir dir;
  std::string bytes(3 << 20, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131 + i / 4096) & 0xFF);
  WriteBytes(dir.path() / "package.zip", bytes);
  auto rec = std::make_shared<RecordingOpens>();
  auto pkg = WindowsFileSystem(rec)->OpenPackage(TempDir::U8(dir.path() / "package.zip"));
  ASSERT_TRUE(pkg) << pkg.error().message;
  auto again = (*pkg)->Reopen();
  ASSERT_TRUE(again) << again.error().message;  // the shared handle would be the fallback
  ASSERT_TRUE(*again);
  auto third = (*again)->Reopen();
  ASSERT_TRUE(third) << third.error().message;

  // ReOpenFile is asked for flags only.
  const auto calls = rec->Take();
  ASSERT_EQ(calls.size(), 3u);
  for (size_t i = 1; i < calls.size(); ++i) {
    EXPECT_TRUE(calls[i].path.empty() && calls[i].ok);
    EXPECT_EQ(calls[i].flags & kAttributeBits, 0u);
  }
  const HANDLE h1 = PackageHandle(**pkg), h2 = PackageHandle(**again), h3 = PackageHandle(**third);
  ASSERT_NE(h1, nullptr);
  ASSERT_NE(h2, nullptr);
  EXPECT_NE(h1, h2);
  EXPECT_NE(h2, h3);
  BY_HANDLE_FILE_INFORMATION i1, i2;
  ASSERT_TRUE(GetFileInformationByHandle(h1, &i1));
  ASSERT_TRUE(GetFileInformationByHandle(h2, &i2));
  EXPECT_EQ(std::make_tuple(i1.dwVolumeSerialNumber, i1.nFileIndexHigh, i1.nFileIndexLow),
            std::make_tuple(i2.dwVolumeSerialNumber, i2.nFileIndexHigh, i2.nFileIndexLow));
  EXPECT_EQ((*again)->Size(), bytes.size());

  auto read = [&](ReaderAt& r, uint64_t off, size_t n) {
    std::string buf(n, '\0');
    auto got = r.ReadAt(off, buf.data(), n);
    EXPECT_TRUE(got) << got.error().message;
    buf.resize(got ? *got : 0);
    return buf;
  };
  for (uint64_t off : {uint64_t{0}, uint64_t{4095}, uint64_t{1} << 20, uint64_t{bytes.size() - 10}}) {
    EXPECT_EQ(read(**again, off, 100), bytes.substr(off, 100)) << off;
    EXPECT_EQ(read(**pkg, off + 1, 100), bytes.substr(off + 1, 100)) << off;
  }
  EXPECT_EQ(read(**again, bytes.size(), 10), "");

  // The original may go: the reopened reader has its own file object.
  pkg->reset();
  std::vector<std::thread> threads;
  std::vector<std::string> got(2);
  ReaderAt* readers[] = {again->get(), third->get()};
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&, t] {
      std::string all;
      for (uint64_t off = 0; off < bytes.size(); off += 65536) all += read(*readers[t], off, 65536);
      got[t] = std::move(all);
    });
  for (auto& t : threads) t.join();
  EXPECT_TRUE(got[0] == bytes);
  EXPECT_TRUE(got[1] == bytes);
}

TEST(WindowsNames, CompareCaseBlindAsTheSystemDoes) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"vesk-updater.exe", "VESK-UPDATER.EXE", true},
      {"vesk-updater.exe", "vesk-updater.exe", true},
      {"\xc3\xa6" "ble.exe", "\xc3\x86" "BLE.EXE", true},       // æ / Æ
      {"\xd0\xbf\xd1\x80\xd0\xbe", "\xd0\x9f\xd0\xa0\xd0\x9e", true},  // Cyrillic
      {"stra\xc3\x9f" "e", "STRASSE", false},                    // one letter is not two
      {"vesk-updater.exe", "vesk-updater.exe ", false},
      {"vesk-updater.exe", "vesk-updater", false},
      {"", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(SameWindowsName(c.a, c.b), c.same) << c.a << " / " << c.b;
}

// A leftover whose name differs from the program's only in letter case is the program's
// (the system started it as VESK-UPDATER.EXE, or an entry named it so). Each file is
// judged and removed through one open that does not follow a reparse point.
TEST(WindowsLeftovers, CaseBlindAndWithoutFollowing) {
  TempDir dir;
  const fs::path d = dir.path();
  const std::string go[] = {".vesk-updater.exe.old-1-2", ".VESK-UPDATER.EXE.old-1-3", ".Vesk-Updater.Exe.old-7-0",
                            "." "\xc3\x86" "pp.exe.old-1-2"};
  const std::string stay[] = {".VESK-UPDATER.EXE.old-notes.txt", ".vesk-updater.exe.old-1-2.txt"};
  for (const auto& n : go) WriteBytes(d / TempDir::FromU8(n), "old");
  for (const auto& n : stay) WriteBytes(d / TempDir::FromU8(n), "keep");
  fs::permissions(d / ".VESK-UPDATER.EXE.old-1-3", fs::perms::owner_read);
  RecordingOpens rec;

  RemoveLeftoversIn(dir.str(), "vesk-updater.exe", rec);
  RemoveLeftoversIn(dir.str(), "\xc3\xa6" "pp.exe", rec);

  for (const auto& n : go) EXPECT_FALSE(fs::exists(d / TempDir::FromU8(n))) << n;
  for (const auto& n : stay) EXPECT_EQ(ReadBytes(d / TempDir::FromU8(n)), "keep") << n;
  const auto calls = rec.Take();
  EXPECT_EQ(Opens(calls), std::vector<std::string>(std::size(go), "OPEN_EXISTING nofollow"));
  for (const auto& c : calls) EXPECT_TRUE(c.access & DELETE);
}

// An entry time at or before 1601 is still set: SetFileTime would leave a time of 0 as it
// was (here 2020). The file system keeps what it can of the earliest time (ext4 under
// wine: 1901); in any case it lies before 1970.
TEST(WindowsTimes, AnEntryTimeAtOrBefore1601IsSet) {
  TempDir dir;
  const std::string path = TempDir::U8(dir.path() / "f.txt");
  WriteBytes(dir.path() / "f.txt", "x");
  auto layer = NativeFileSystem();
  auto written = [&] {
    const vesk::ScopedHandle h(CreateFileW(vesk::Wide(path).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                           nullptr, OPEN_EXISTING, 0, nullptr));
    FILETIME w{};
    EXPECT_TRUE(GetFileTime(h.get(), nullptr, nullptr, &w));
    return (uint64_t{w.dwHighDateTime} << 32) | w.dwLowDateTime;
  };
  constexpr uint64_t k1970 = 116444736000000000;
  for (const Instant t : {Instant{-11644473600, 0}, Instant{-11644473600, 99}, Instant{-20000000000, 0}}) {
    ASSERT_TRUE(layer->SetTimes(path, Instant{1577836800, 0}));
    ASSERT_EQ(written(), 132223104000000000u);
    const auto st = layer->SetTimes(path, t);
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_LT(written(), k1970) << t.sec << "." << t.nsec;
  }
}

// The walk a link's text is judged by opens each name relative to the directory it stands in
// (one name, the directory's handle as the root, a reparse point there not followed), with no
// open by path on the way down or back up; it gives the kinds lstat gives.
TEST(WindowsWalk, StepsRelativeToTheDirectoryHandle) {
  struct Relative {
    HANDLE root;
    std::wstring name;
    DWORD access, share, options;
    LONG status;
  };
  class Recording : public WinOpens {
   public:
    std::vector<Relative> relative;
    int byPath = 0;
    HANDLE Open(const std::wstring& path, DWORD access, DWORD share, DWORD disposition, DWORD flags) override {
      ++byPath;
      return WinOpens::Open(path, access, share, disposition, flags);
    }
    LONG OpenRelative(HANDLE root, const std::wstring& name, DWORD access, DWORD share, DWORD options,
                      HANDLE* out) override {
      const LONG st = WinOpens::OpenRelative(root, name, access, share, options, out);
      relative.push_back({root, name, access, share, options, st});
      return st;
    }
  };
  TempDir dir;
  fs::create_directories(dir.path() / "a" / "b" / "c");
  WriteBytes(dir.path() / "a" / "f", "file");
  auto opens = std::make_shared<Recording>();
  auto layer = WindowsFileSystem(opens);
  auto walk = layer->Walk(dir.str(), true);
  ASSERT_TRUE(walk) << walk.error().message;
  DirWalk& w = **walk;
  const std::string top = w.Path();
  opens->byPath = 0;
  for (const char* name : {"a", "b", "c"}) {
    auto kind = w.Step(name);
    ASSERT_TRUE(kind && *kind == FileKind::kDirectory) << name;
  }
  EXPECT_EQ(w.Path(), top + "\\a\\b\\c");
  auto kind = w.Step("nothing-here");
  ASSERT_TRUE(kind && *kind == FileKind::kNone);
  w.Up();
  w.Up();
  EXPECT_EQ(w.Path(), top + "\\a");
  kind = w.Step("F");  // names compared case-blind, as the path calls compare them
  ASSERT_TRUE(kind && *kind == FileKind::kFile);
  EXPECT_EQ(w.Path(), top + "\\a\\F");
  w.Up();
  kind = w.Step("b");
  ASSERT_TRUE(kind && *kind == FileKind::kDirectory);
  EXPECT_EQ(w.Path(), top + "\\a\\b");
  EXPECT_EQ(opens->byPath, 0);
  ASSERT_EQ(opens->relative.size(), 6u);
  const wchar_t* names[] = {L"a", L"b", L"c", L"nothing-here", L"F", L"b"};
  for (size_t i = 0; i < opens->relative.size(); ++i) {
    const Relative& r = opens->relative[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(r.name, names[i]);
    EXPECT_NE(r.root, nullptr);
    EXPECT_TRUE(r.options & 0x00200000) << "FILE_OPEN_REPARSE_POINT";
    EXPECT_EQ(r.access, DWORD{FILE_READ_ATTRIBUTES | SYNCHRONIZE});
    EXPECT_EQ(r.share, DWORD{FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE});
    EXPECT_EQ(r.status >= 0, i != 3) << std::hex << r.status;
  }
  // Each step opens from the handle of the directory before it: the second "b" from the
  // same handle as the first.
  EXPECT_EQ(opens->relative[1].root, opens->relative[5].root);
  EXPECT_NE(opens->relative[0].root, opens->relative[1].root);
}

}  // namespace
}  // namespace zip
