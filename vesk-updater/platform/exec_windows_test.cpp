#include <windows.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "common/text.h"
#include "vesk-updater/platform/exec.h"
#include "vesk-updater/platform/platform.h"

namespace platform {
namespace {

std::string SystemDir() {
  wchar_t buf[MAX_PATH];
  const UINT n = GetSystemDirectoryW(buf, MAX_PATH);
  return vesk::Utf16ToUtf8(std::u16string(reinterpret_cast<char16_t*>(buf), n));
}

TEST(RunAndWaitWindows, ExitStatusInDecimal) {
  const std::string cmd = SystemDir() + "\\cmd.exe";
  struct Case {
    std::string code, want;
  } cases[] = {{"0", ""}, {"3", "exit status 3"}, {"128", "exit status 128"}};
  for (const Case& c : cases) {
    auto st = RunAndWait(cmd, {"cmd", "/c", "exit", c.code});
    if (c.want.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().message;
    } else {
      ASSERT_FALSE(st.has_value()) << c.code;
      EXPECT_EQ(st.error().message, c.want);
    }
  }
}

TEST(RunAndWaitWindows, StartFailureNamesThePath) {
  std::random_device rd;
  const auto dir = std::filesystem::temp_directory_path() / ("vesk-exec-" + std::to_string(rd()));
  std::filesystem::create_directories(dir);
  const std::string missing = (dir / "vesk-nssm.exe").string();
  const std::string notAProgram = (dir / "taskkill.exe").string();
  std::ofstream(notAProgram) << "not a program";
  for (const std::string& path : {missing, notAProgram}) {
    auto st = RunAndWait(path, {"tool"});
    ASSERT_FALSE(st.has_value()) << path;
    const std::string prefix = "fork/exec " + path + ": ";
    EXPECT_EQ(st.error().message.rfind(prefix, 0), 0u) << st.error().message;
    EXPECT_GT(st.error().message.size(), prefix.size()) << st.error().message;
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

TEST(HostSearchSystemWindows, FindsTheSystemShellOnPath) {
  auto found = LookPath("cmd", HostSearchSystem());
  ASSERT_TRUE(found.has_value()) << found.error().message;
  std::string lower = *found;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_TRUE(lower.ends_with("\\cmd.exe")) << *found;
}

}  // namespace
}  // namespace platform
