// Dispatch on a small tree: the command a line reaches and its values, and the error
// paths of a run.
#include <gtest/gtest.h>

#include "vesk-adm-cli/cli/command.h"
#include "vesk-adm-cli/cli/test_fixtures.h"

namespace {

using cli_test::TreeFixture;

TEST(CommandTree, DispatchThroughLevels) {
  TreeFixture t;
  vesk::Status st;
  auto out = t.Exec({"--level", "2", "nest", "-f", "x", "leaf", "-v", "arg"}, &st);
  ASSERT_TRUE(st.has_value()) << out.err;
  EXPECT_EQ(t.ran, std::vector<std::string>{"leaf arg"});
  EXPECT_EQ(t.file, "x");
  EXPECT_EQ(t.level, "2");
  EXPECT_TRUE(t.verbose);
}

TEST(CommandTree, RequiredFlagsNamedInOrder) {
  TreeFixture t;
  vesk::Status st;
  auto out = t.Exec({"a-very-long-name"}, &st);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, "required flag(s) \"a\", \"b\" not set");
  EXPECT_EQ(out.err,
            "Error: required flag(s) \"a\", \"b\" not set\n"
            "Usage:\n"
            "  prog a-very-long-name [flags]\n"
            "\n"
            "Flags:\n"
            "      --a string      a flag\n"
            "      --b string      b flag\n"
            "      --file string   its own file\n"
            "  -h, --help          help for a-very-long-name\n"
            "\n");

  t.Exec({"a-very-long-name", "--b="}, &st);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, "required flag(s) \"a\" not set");
  EXPECT_TRUE(t.ran.empty());
}

TEST(CommandTree, HandlerErrorIsReportedWithUsage) {
  cli::Command root("prog", "p");
  root.AddCommand(std::make_unique<cli::Command>(
      "fail", "Fails", "", [](const cli::Call& call) -> vesk::Status {
        call.out.Out("partial\n");
        return vesk::Fail("it broke");
      }));
  cli::BufferOutput out;
  auto st = root.Execute({"fail"}, out);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, "it broke");
  EXPECT_EQ(out.out, "partial\n");
  EXPECT_EQ(out.err, "Error: it broke\nUsage:\n  prog fail [flags]\n\nFlags:\n  -h, --help   help for fail\n\n");
}

TEST(CommandTree, ExecuteOnAChildRunsTheWholeTree) {
  TreeFixture t;
  cli::BufferOutput out;
  auto st = t.root->Commands()[0]->Execute({"start", "now"}, out);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(t.ran, std::vector<std::string>{"start now"});
}

}  // namespace
