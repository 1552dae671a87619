#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "vesk-updater/platform/exec.h"

namespace platform {
namespace {

vesk::Status Sh(const std::string& script, const std::string& argv0 = "sh") {
  return RunAndWait("/bin/sh", {argv0, "-c", script});
}

TEST(RunAndWaitPosix, ExitStatus) {
  struct Case {
    int status;
    std::string want;  // empty: ok
  } cases[] = {{0, ""}, {1, "exit status 1"}, {3, "exit status 3"}, {128, "exit status 128"}, {255, "exit status 255"}};
  for (const Case& c : cases) {
    auto st = Sh("exit " + std::to_string(c.status));
    if (c.want.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().message;
    } else {
      ASSERT_FALSE(st.has_value()) << c.status;
      EXPECT_EQ(st.error().message, c.want);
    }
  }
}

TEST(RunAndWaitPosix, ToolSeesTheNameItWasGivenNotThePath) {
  auto st = Sh(R"sh([ "$(tr '\0' '\n' < /proc/$$/cmdline | head -n 1)" = taskkill ])sh", "taskkill");
  EXPECT_TRUE(st.has_value()) << st.error().message;
}

TEST(RunAndWaitPosix, InputAndErrorAreTheNullDevice) {
  auto st = Sh(R"sh([ "$(readlink /proc/$$/fd/0)" = /dev/null ] && [ "$(readlink /proc/$$/fd/2)" = /dev/null ])sh");
  EXPECT_TRUE(st.has_value()) << st.error().message;
  // A tool that reads its input to the end does not wait for ours.
  st = Sh("cat");
  EXPECT_TRUE(st.has_value()) << st.error().message;
}

TEST(RunAndWaitPosix, OutputIsDroppedNotShown) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  auto st = Sh("echo to-stdout; echo to-stderr >&2; exit 4");
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, "exit status 4");
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
}

TEST(RunAndWaitPosix, ChattyToolDoesNotBlock) {
  // Far beyond a pipe's buffer: the tool would block forever if nobody read it.
  auto st = Sh("head -c 50000000 /dev/zero");
  EXPECT_TRUE(st.has_value()) << st.error().message;
}

class RunAndWaitStartFailure : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = std::filesystem::temp_directory_path() / ("vesk-exec-" + std::to_string(rd()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::filesystem::path dir_;
};

// Whether posix_spawn reports a failed exec to the caller. Under a user-mode emulator
// (the 32-bit build under qemu) the child is a full copy of the parent, so the failure
// only ends the child, with status 127.
bool SpawnReportsExecFailure(const std::string& missing) {
  char* argv[] = {const_cast<char*>("x"), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, missing.c_str(), nullptr, nullptr, argv, nullptr) != 0) return true;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return false;
}

TEST_F(RunAndWaitStartFailure, ReportsPathAndSystemReason) {
  const std::string missing = (dir_ / "vesk-nssm.exe").string();
  if (!SpawnReportsExecFailure(missing)) GTEST_SKIP() << "posix_spawn here does not report a failed exec";
  const std::string plain = (dir_ / "taskkill.exe").string();
  std::ofstream(plain) << "#!/bin/sh\nexit 0\n";
  ::chmod(plain.c_str(), 0644);
  const std::string directory = dir_.string();
  struct Case {
    std::string path;
    int err;
  } cases[] = {{missing, ENOENT}, {plain, EACCES}, {directory, EACCES}};
  for (const Case& c : cases) {
    auto st = RunAndWait(c.path, {"tool", "x"});
    ASSERT_FALSE(st.has_value()) << c.path;
    EXPECT_EQ(st.error().message, "fork/exec " + c.path + ": " + std::strerror(c.err));
  }
}

}  // namespace
}  // namespace platform
