// The POSIX layer's removal of leftovers never touches a link of a leftover's name.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/zip/test_util.h"
#include "vesk-updater/zip/fs.h"

namespace zip {
namespace {

namespace fs = std::filesystem;
using testutil::ReadBytes;
using testutil::TempDir;
using testutil::WriteBytes;

TEST(RemoveLeftovers, LinksOfTheNameStayAndSoDoTheirTargets) {
  TempDir dir;
  const fs::path d = dir.path();
  WriteBytes(d / "target.txt", "target");
  fs::create_directory(d / "target-dir");
  WriteBytes(d / "target-dir" / "inner", "inner");
  struct Link {
    const char* name;
    fs::path to;
  };
  const Link links[] = {
      {".vesk-updater.old-1-2", d / "target.txt"},
      {".vesk-updater.old-1-3", "target.txt"},
      {".vesk-updater.old-1-4", d / "target-dir"},
      {".vesk-updater.old-1-5", d / "nothing-here"},
  };
  for (const auto& l : links) fs::create_symlink(l.to, d / l.name);
  WriteBytes(d / ".vesk-updater.old-2-0", "old program");

  RemoveLeftoversIn(dir.str(), "vesk-updater");

  EXPECT_FALSE(fs::exists(fs::symlink_status(d / ".vesk-updater.old-2-0")));
  for (const auto& l : links) {
    ASSERT_TRUE(fs::is_symlink(d / l.name)) << l.name;
    EXPECT_EQ(fs::read_symlink(d / l.name), l.to) << l.name;
  }
  EXPECT_EQ(ReadBytes(d / "target.txt"), "target");
  EXPECT_EQ(ReadBytes(d / "target-dir" / "inner"), "inner");
  EXPECT_FALSE(fs::exists(d / "nothing-here"));
}

}  // namespace
}  // namespace zip
