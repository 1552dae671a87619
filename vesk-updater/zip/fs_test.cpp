// The file layer's own decisions (leftover names, FILETIME of an entry's time) and the
// native removal of leftovers.
#include "vesk-updater/zip/fs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/zip/test_util.h"

namespace zip {
namespace {

namespace fs = std::filesystem;
using testutil::ReadBytes;
using testutil::TempDir;
using testutil::WriteBytes;

// ASCII letters case-blind: enough to show that the comparison is the caller's.
bool AsciiBlind(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return low(x) == low(y);
  });
}

TEST(LeftoverName, OnlyTheFormMoveAsideMakes) {
  struct Case {
    const char* name;
    bool exact;  // with the program's name compared byte for byte
    bool blind;  // compared case-blind
  };
  const Case cases[] = {
      {".vesk-updater.exe.old-1-2", true, true},
      {".vesk-updater.exe.old-4294967295-999", true, true},
      {".vesk-updater.exe.old-0-0", true, true},
      {".VESK-UPDATER.EXE.old-1-2", false, true},
      {".Vesk-Updater.exe.old-77-0", false, true},
      {".vesk-updater.exe.OLD-1-2", false, false},  // the program writes ".old-" itself
      // User files that share the prefix.
      {".vesk-updater.exe.old-notes.txt", false, false},
      {".vesk-updater.exe.old-backup-of-1.2.3", false, false},
      {".vesk-updater.exe.old-1", false, false},
      {".vesk-updater.exe.old-1-", false, false},
      {".vesk-updater.exe.old--2", false, false},
      {".vesk-updater.exe.old-1-2-3", false, false},
      {".vesk-updater.exe.old-1-2.txt", false, false},
      {".vesk-updater.exe.old-1-2 ", false, false},
      {".vesk-updater.exe.old-+1-2", false, false},
      {".vesk-updater.exe.old-01-2", false, false},  // no number the program writes
      {".vesk-updater.exe.old-1-02", false, false},
      {".vesk-updater.exe.old-1-123456789012345678901", false, false},
      {".vesk-updater.exe.old-", false, false},
      {".vesk-updater.exe.old-\xd9\xa1-2", false, false},  // a digit, but not an ASCII one
      // Another program's, or the prefix cut short.
      {".vesk-updater.exe.bak.old-1-2", false, false},
      {".vesk-adm-cli.exe.old-1-2", false, false},
      {".vesk-updater.old-1-2", false, false},
      {"vesk-updater.exe.old-1-2", false, false},
      {"x.vesk-updater.exe.old-1-2", false, false},
      {"..vesk-updater.exe.old-1-2", false, false},
      {".old-1-2", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsLeftoverName(c.name, "vesk-updater.exe", ExactName), c.exact) << c.name;
    EXPECT_EQ(IsLeftoverName(c.name, "vesk-updater.exe", AsciiBlind), c.blind) << c.name;
  }
  // The program's name may itself look like a leftover's tail.
  EXPECT_TRUE(IsLeftoverName(".a.old-1-2.old-3-4", "a.old-1-2", ExactName));
  EXPECT_TRUE(IsLeftoverName(".a-1.old-3-4", "a-1", ExactName));
  EXPECT_FALSE(IsLeftoverName("..old-1-2", "", ExactName));
}

TEST(FileTimeTicks, EveryTimeIsOneSetFileTimeSets) {
  constexpr int64_t k1601 = 11644473600;
  constexpr uint64_t kLast = 0x7FFFFFFFFFFFFFFF;
  constexpr int64_t kLastSec = 922337203685 - k1601;  // whole seconds of kLast after 1970
  struct Case {
    Instant t;
    uint64_t want;
  };
  const Case cases[] = {
      {{0, 0}, 116444736000000000},                  // 1970
      {{1, 100}, 116444736010000001},
      {{0, 999999999}, 116444736009999999},          // parts of 100 ns dropped
      {{315532800, 0}, 119600064000000000},          // 1980, the MS-DOS epoch
      {{4102444800, 0}, 157469184000000000},         // 2100
      {{-k1601, 99}, 1},                             // 1601 exactly: 0 would mean "unchanged"
      {{-k1601, 100}, 1},
      {{-k1601, 200}, 2},
      {{-k1601 - 1, 0}, 1},                          // before 1601
      {{INT64_MIN, 0}, 1},
      {{kLastSec, 477580700}, kLast},                // the last FILETIME exactly
      {{kLastSec, 477580800}, kLast},                // past it by the fraction
      {{kLastSec, 4294967295u}, kLast},
      {{kLastSec + 1, 0}, kLast},
      {{INT64_MAX, 999999999}, kLast},
  };
  for (const auto& c : cases) EXPECT_EQ(FileTimeTicks(c.t), c.want) << c.t.sec << "." << c.t.nsec;
  EXPECT_EQ(FileTimeTicks({kLastSec, 477580699}), kLast - 1);
}

// The native removal: only files of the form MoveAside makes go; the program's name is
// compared as the system compares names.
TEST(RemoveLeftovers, OnlyTheProgramsOwnFilesGo) {
  const bool windows = NativeFileSystem()->Style() == vesk::path::Style::kWindows;
  TempDir dir;
  const fs::path d = dir.path();
  std::vector<std::string> stay = {
      "vesk-updater.exe", ".vesk-updater.exe.old-notes.txt", ".vesk-updater.exe.old-backup-of-1.2.3",
      ".vesk-updater.exe.old-1", ".vesk-updater.exe.old-01-2", ".vesk-adm-cli.exe.old-1-2", "other.txt"};
  std::vector<std::string> go = {".vesk-updater.exe.old-1-2", ".vesk-updater.exe.old-4242-0",
                                 ".vesk-updater.exe.old-5-999"};
  // Another letter case: the same name on Windows, another file elsewhere.
  (windows ? go : stay).push_back(".VESK-UPDATER.EXE.old-1-3");
  for (const auto& n : stay) WriteBytes(d / n, "keep " + n);
  for (const auto& n : go) WriteBytes(d / n, "old program");
  // Read-only, as an entry may have made the program: it goes all the same, and a user's
  // read-only file stays as it is.
  fs::permissions(d / ".vesk-updater.exe.old-5-999", fs::perms::owner_read);
  fs::permissions(d / ".vesk-updater.exe.old-backup-of-1.2.3", fs::perms::owner_read);
  // A directory of such a name is not a file the program made.
  fs::create_directory(d / ".vesk-updater.exe.old-9-9");
  WriteBytes(d / ".vesk-updater.exe.old-9-9" / "inner", "inner");

  RemoveLeftoversIn(dir.str(), "vesk-updater.exe");

  for (const auto& n : go) EXPECT_FALSE(fs::exists(fs::symlink_status(d / n))) << n;
  for (const auto& n : stay) EXPECT_EQ(ReadBytes(d / n), "keep " + n) << n;
  EXPECT_EQ(ReadBytes(d / ".vesk-updater.exe.old-9-9" / "inner"), "inner");
  EXPECT_EQ(fs::status(d / ".vesk-updater.exe.old-backup-of-1.2.3").permissions() & fs::perms::owner_write,
            fs::perms::none);
  // Nothing to do, or no such directory: no harm.
  RemoveLeftoversIn(dir.str(), "vesk-updater.exe");
  RemoveLeftoversIn(TempDir::U8(d / "missing"), "vesk-updater.exe");
}

}  // namespace
}  // namespace zip
