#include <gtest/gtest.h>

#include "vesk-adm-cli/cmd/tree.h"

namespace {

TEST(StartedFromExplorer, OnlyTheExactShellNameTriggers) {
  EXPECT_TRUE(cmd::StartedFromExplorer(std::string("explorer.exe")));
  const char* others[] = {"Explorer.exe", "EXPLORER.EXE", "explorer.exe ", " explorer.exe", "explorer",
                          "explorer.exe.exe", "C:\\Windows\\explorer.exe", "cmd.exe", "powershell.exe",
                          "start.exe", ""};
  for (const char* name : others) EXPECT_FALSE(cmd::StartedFromExplorer(std::string(name))) << name;
  EXPECT_FALSE(cmd::StartedFromExplorer(std::nullopt)) << "an unknown parent never triggers";
}

}  // namespace
