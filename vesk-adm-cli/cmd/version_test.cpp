// version reached through the tree: its one line, extra words ignored.
#include <gtest/gtest.h>

#include "vesk-adm-cli/cmd/run_console_test.h"

namespace {

TEST(VersionCmd, VersionLineUsesAppVersion) {
  std::string saved = cmd::appVersion;
  cmd::appVersion = "9.8.7";
  cmd_test::Recorded r = cmd_test::RunConsole({"version", "x"});
  cmd::appVersion = saved;
  EXPECT_EQ(r.out, "vesk-adm-cli 9.8.7\n");
  EXPECT_EQ(r.err, "");
}

}  // namespace
