// The Windows layer's opens (the flags asked for, which decide how a reparse point at the
// last component is treated: wine does not show that, Windows does), its reopened package
// readers (run through the system, not a stand-in), its name comparison and its removal of
// leftovers.
#include "vesk-updater/zip/fs_windows.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "common/handle_windows.h"
#include "common/wide.h"
#include "tests/zip/test_util.h"

namespace zip {
namespace {

namespace fs = std::filesystem;
using testutil::ReadBytes;
using testutil::TempDir;
using testutil::WriteBytes;

// Records every open and passes it on to the system.
class RecordingOpens : public WinOpens {
 public:
  struct Call {
    std::wstring path;  // empty for a reopen
    DWORD access, share, disposition, flags;
    bool ok;
  };
  HANDLE Open(const std::wstring& path, DWORD access, DWORD share, DWORD disposition, DWORD flags) override {
    const HANDLE h = WinOpens::Open(path, access, share, disposition, flags);
    Add({path, access, share, disposition, flags, h != INVALID_HANDLE_VALUE});
    return h;
  }
  HANDLE Reopen(HANDLE original, DWORD access, DWORD share, DWORD flags) override {
    const HANDLE h = WinOpens::Reopen(original, access, share, flags);
    Add({L"", access, share, 0, flags, h != INVALID_HANDLE_VALUE && h != nullptr});
    return h;
  }
  std::vector<Call> Take() {
    std::lock_guard<std::mutex> lk(mu_);
    return std::exchange(calls_, {});
  }

 private:
  void Add(Call c) {
    std::lock_guard<std::mutex> lk(mu_);
    calls_.push_back(std::move(c));
  }
  std::mutex mu_;
  std::vector<Call> calls_;
};

// The low 16 bits of CreateFileW's last but one argument are file attributes, the high
// ones flags.
constexpr DWORD kAttributeBits = 0xFFFF;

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

// Where the POSIX layer opens with O_NOFOLLOW (the create of a file, exclusive or not),
// this layer opens with FILE_FLAG_OPEN_REPARSE_POINT: an exclusive create on a dangling
// link then fails instead of creating the file wherever the link leads, and a create that
// replaces affects the link, not its target. Where the POSIX layer follows (stat,
// realpath, utimensat, the package's open), so does this one.
TEST(WindowsOpens, CreatesDoNotFollowAReparsePoint) {
  TempDir dir;
  const fs::path d = dir.path();
  WriteBytes(d / "there.txt", "there");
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
       [&] { return layer->Replace(in("there.txt"), 0444).has_value(); }, {"CREATE_NEW nofollow", "CREATE_ALWAYS nofollow"}},
      {"create", [&] { return layer->Create(in("created.txt"), 0644).has_value(); }, {"CREATE_ALWAYS nofollow"}},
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
      }
    }
  }
  EXPECT_EQ(ReadBytes(d / "there.txt"), "");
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
