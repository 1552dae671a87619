// Writing files: permission bits of new files, replacing read-only files, directories and
// links in the way.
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

#if defined(__linux__)
// A default ACL of three entries (owner rwx, group and others nothing): files created
// below get their permission bits cut to the owner's instead of by the creation mask.
bool SetOwnerOnlyDefaultAcl(const fs::path& dir, std::string* why) {
  std::string acl = Le32(2);  // the format's version
  for (const auto& [tag, perm] : {std::pair{0x01, 7}, std::pair{0x04, 0}, std::pair{0x20, 0}})
    acl += std::string{char(tag), 0, char(perm), 0} + Le32(0xFFFFFFFFu);
  if (::setxattr(dir.c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0) == 0) return true;
  *why = std::string("default ACLs cannot be set here: ") + std::strerror(errno);
  return false;
}

// A file made new gets the entry's permission bits exactly, whatever the creation mask
// and a directory's default ACL would take away (both narrow what a new file gets). One
// case per mask and ACL; a system without default ACLs skips those cases.
struct MaskCase {
  mode_t mask;
  bool defaultAcl;
};
class NewFileBits : public testing::TestWithParam<MaskCase> {};

TEST_P(NewFileBits, GetTheirBitsWhateverTheMaskAndDefaultAcl) {
  const std::vector<uint32_t> perms = {0644, 0600, 0755, 0444, 0666, 0700, 0640, 0000};
  const MaskCase c = GetParam();
  SCOPED_TRACE(testing::Message() << "umask " << std::oct << c.mask << (c.defaultAcl ? " with default ACL" : ""));
  Scratch s;
  std::string why;
  if (c.defaultAcl && !SetOwnerOnlyDefaultAcl(s.target, &why)) GTEST_SKIP() << why;
  std::vector<Crafted> entries;
  for (uint32_t perm : perms) {
    for (const char* dir : {"", "made/"})  // in the target, and in a directory made on the way
      entries.push_back({.name = dir + std::to_string(perm), .data = "x", .attrs = (0100000u | perm) << 16});
  }
  const mode_t old = ::umask(c.mask);
  auto st = s.Run(Build(entries));
  ::umask(old);
  ASSERT_TRUE(st) << st.error().message;
  for (uint32_t perm : perms) {
    for (const fs::path& p : {s.target / std::to_string(perm), s.target / "made" / std::to_string(perm)})
      EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms(perm)) << p;
  }
}

INSTANTIATE_TEST_SUITE_P(EntryWriter, NewFileBits,
                         testing::Values(MaskCase{022, false}, MaskCase{077, false}, MaskCase{0, false},
                                         MaskCase{022, true}, MaskCase{0, true}),
                         [](const testing::TestParamInfo<MaskCase>& info) {
                           char octal[8];
                           std::snprintf(octal, sizeof octal, "%03o", static_cast<unsigned>(info.param.mask));
                           return std::string("umask") + octal + (info.param.defaultAcl ? "_acl" : "");
                         });
#endif

TEST(EntryWriter, ReplacesReadOnlyFilesAndEmptyDirectories) {
  Scratch s;
  WriteBytes(s.target / "old.txt", "old content that is longer");
  fs::permissions(s.target / "old.txt", fs::perms::owner_read);
  fs::create_directory(s.target / "was-dir");
  auto st = s.Run(Build({{.name = "old.txt", .data = "new"}, {.name = "was-dir", .data = "file now"}}));
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(ReadBytes(s.target / "old.txt"), "new");
  EXPECT_TRUE(Writable(s.target / "old.txt"));
  EXPECT_EQ(ReadBytes(s.target / "was-dir"), "file now");
}

// A file where a link was: the link goes, nothing is written through it.
TEST(EntryWriter, FileReplacesALinkWithoutFollowingIt) {
  REQUIRE_SYMLINKS();
  Scratch s;
  WriteBytes(s.dir.path() / "outside.txt", "outside");
  ASSERT_TRUE(MakeLink(TempDir::U8(s.dir.path() / "outside.txt"), s.target / "to-outside"));
  ASSERT_TRUE(MakeLink("nowhere", s.target / "dangling"));
  auto st = s.Run(Build({{.name = "to-outside", .data = "1"}, {.name = "dangling", .data = "2", .method = 8}}));
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_FALSE(fs::is_symlink(s.target / "to-outside"));
  EXPECT_FALSE(fs::is_symlink(s.target / "dangling"));
  EXPECT_EQ(ReadBytes(s.target / "to-outside"), "1");
  EXPECT_EQ(ReadBytes(s.target / "dangling"), "2");
  EXPECT_EQ(ReadBytes(s.dir.path() / "outside.txt"), "outside");
  EXPECT_FALSE(fs::exists(s.target / "nowhere"));
}

}  // namespace
}  // namespace zip
