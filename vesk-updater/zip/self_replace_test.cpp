// Replacing this program's own file: moved aside and written as usual; any other file
// held open still fails.
#include <gtest/gtest.h>

#if defined(__linux__)
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#endif

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "tests/zip/scratch.h"
#include "tests/zip/test_util.h"
#include "vesk-updater/zip/fs.h"
#include "vesk-updater/zip/zip.h"

namespace zip {
namespace {

using namespace testutil;

// Windows cannot remove a running program's file, only rename it: an entry that replaces
// this program's own file moves the running one aside (a fresh name beside it, removed at
// a later start) and is written as usual. Any other file held open still fails.
TEST(SelfReplace, RunningProgramIsMovedAside) {
  const std::string pkg = Build({{.name = "vesk-updater.exe", .data = "new program"}, {.name = "other.txt", .data = "other"}});
  const std::string prefix = LeftoverPrefix("vesk-updater.exe");
  auto aside = [&](const Scratch& s) {
    std::vector<fs::path> out;
    for (const auto& f : fs::directory_iterator(s.target))
      if (TempDir::U8(f.path().filename()).rfind(prefix, 0) == 0) out.push_back(f.path());
    return out;
  };
  {
    Scratch s;
    WriteBytes(s.target / "vesk-updater.exe", "old program");
    fs::permissions(s.target / "vesk-updater.exe", fs::perms::owner_read);
    auto layer = std::make_shared<testutil::HeldOpenFs>(NativeFileSystem(), std::vector<std::string>{s.In("vesk-updater.exe")},
                                                       s.In("vesk-updater.exe"));
    auto st = s.Run(pkg, 2, layer);
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_EQ(ReadBytes(s.target / "vesk-updater.exe"), "new program");
    EXPECT_EQ(ReadBytes(s.target / "other.txt"), "other");
    const auto old = aside(s);
    ASSERT_EQ(old.size(), 1u);
    EXPECT_EQ(ReadBytes(old[0]), "old program");
  }
  {
    Scratch s;
    WriteBytes(s.target / "other.txt", "held");
    auto layer = std::make_shared<testutil::HeldOpenFs>(NativeFileSystem(), std::vector<std::string>{s.In("other.txt")},
                                                       s.In("vesk-updater.exe"));
    auto st = s.Run(pkg, 1, layer);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "remove " + s.In("other.txt") + ": in use");
    EXPECT_EQ(ReadBytes(s.target / "other.txt"), "held");
    EXPECT_TRUE(aside(s).empty());
  }
}

}  // namespace
}  // namespace zip
