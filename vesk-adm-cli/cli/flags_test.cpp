// Flag parsing on a small flag set: values and errors (the boolean words themselves are
// tested with common/text), and where the command word is among flags.
#include <gtest/gtest.h>

#include "vesk-adm-cli/cli/flags.h"
#include "vesk-adm-cli/cli/test_fixtures.h"

namespace {

using cli_test::FlagFixture;

TEST(ParseFlags, Values) {
  struct Case {
    std::vector<std::string> args;
    std::string name, out;
    bool verbose;
    std::vector<std::string> positional;
  } cases[] = {
      {{"--name", "x"}, "x", "", false, {}},
      {{"--name=x=y"}, "x=y", "", false, {}},
      {{"--name", "--out"}, "--out", "", false, {}},
      {{"--name", "a", "--name", "b"}, "b", "", false, {}},
      {{"-o", "f"}, "", "f", false, {}},
      {{"-of"}, "", "f", false, {}},
      {{"-o=f"}, "", "f", false, {}},
      {{"-o="}, "", "", false, {}},
      {{"-vo", "f"}, "", "f", true, {}},
      {{"-vof=g"}, "", "f=g", true, {}},
      {{"-vv"}, "", "", true, {}},
      {{"--verbose"}, "", "", true, {}},
      {{"--verbose=True", "-v=F"}, "", "", false, {}},
      {{"a", "--name", "x", "b", "-v", "c"}, "x", "", true, {"a", "b", "c"}},
      {{"--", "--name", "x", "--"}, "", "", false, {"--name", "x", "--"}},
      {{"-", "", "x"}, "", "", false, {"-", "", "x"}},
  };
  for (const auto& c : cases) {
    FlagFixture fx;
    std::vector<std::string> positional;
    auto st = cli::ParseFlags(fx.flags(), c.args, &positional);
    ASSERT_TRUE(st.has_value()) << testing::PrintToString(c.args) << ": " << st.error().message;
    EXPECT_EQ(fx.name, c.name) << testing::PrintToString(c.args);
    EXPECT_EQ(fx.out, c.out) << testing::PrintToString(c.args);
    EXPECT_EQ(fx.verbose, c.verbose) << testing::PrintToString(c.args);
    EXPECT_EQ(positional, c.positional) << testing::PrintToString(c.args);
  }
}

TEST(ParseFlags, EmptyValueCountsAsSet) {
  FlagFixture fx;
  std::vector<std::string> positional;
  ASSERT_TRUE(cli::ParseFlags(fx.flags(), {"--name="}, &positional).has_value());
  EXPECT_TRUE(fx.set.Lookup("name")->changed);
  EXPECT_FALSE(fx.set.Lookup("out")->changed);
}

TEST(ParseFlags, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--nope"}, "unknown flag: --nope"},
      {{"--nope=1", "--name"}, "unknown flag: --nope"},
      {{"--name"}, "flag needs an argument: --name"},
      {{"x", "-o"}, "flag needs an argument: -o"},
      {{"-vo"}, "flag needs an argument: -vo"},
      {{"---name"}, "bad flag syntax: ---name"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"--="}, "bad flag syntax: --="},
      {{"-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"-vx"}, "unknown shorthand flag: 'x' in -vx"},
      {{"-xv"}, "unknown shorthand flag: 'x' in -xv"},
      {{"-="}, "unknown shorthand flag: '=' in -="},
      {{"-'"}, "unknown shorthand flag: '\\'' in -'"},
      {{"-\""}, "unknown shorthand flag: '\"' in -\""},
      {{"-\t"}, "unknown shorthand flag: '\\t' in -\t"},
      {{"-\x01z"}, "unknown shorthand flag: '\\x01' in -\x01z"},
      {{"-\xc3\xa9"}, "unknown shorthand flag: '\xc3\xa9' in -\xc3\xa9"},
      {{"-\xff"}, "unknown shorthand flag: '\\xff' in -\xff"},
      {{"--verbose=maybe"}, "invalid argument \"maybe\" for \"-v, --verbose\" flag: parsing \"maybe\": invalid syntax"},
      {{"-v="}, "invalid argument \"\" for \"-v, --verbose\" flag: parsing \"\": invalid syntax"},
      {{"--quiet=yes"}, "invalid argument \"yes\" for \"--quiet\" flag: parsing \"yes\": invalid syntax"},
      {{"--verbose=\"\n"}, "invalid argument \"\\\"\\n\" for \"-v, --verbose\" flag: parsing \"\\\"\\n\": invalid syntax"},
  };
  for (const auto& c : cases) {
    FlagFixture fx;
    std::vector<std::string> positional;
    auto st = cli::ParseFlags(fx.flags(), c.args, &positional);
    ASSERT_FALSE(st.has_value()) << testing::PrintToString(c.args);
    EXPECT_EQ(st.error().message, c.message) << testing::PrintToString(c.args);
  }
}

TEST(FirstCommandWord, SkipsFlagsAndTheirValues) {
  FlagFixture fx;
  struct Case {
    std::vector<std::string> args;
    std::optional<size_t> index;
  } cases[] = {
      {{"cmd"}, 0},
      {{"--name", "x", "cmd"}, 2},
      {{"--name=x", "cmd"}, 1},
      {{"--verbose", "cmd"}, 1},
      {{"-v", "cmd"}, 1},
      {{"-o", "x", "cmd"}, 2},
      {{"--unknown", "x", "cmd"}, 2},  // an unknown flag counts as taking a value
      {{"-u", "x", "cmd"}, 2},
      {{"-\xc3\xa9", "x", "cmd"}, 2},
      {{"-vo", "cmd"}, 1},  // several letters: set aside alone
      {{"-u=x", "cmd"}, 1},
      {{"-", "cmd"}, 1},
      {{"---x", "y", "cmd"}, 2},
      {{"", "cmd"}, 0},
      {{"--", "cmd"}, std::nullopt},
      {{"--name"}, std::nullopt},
      {{"--name", "cmd"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cli::FirstCommandWord(fx.flags(), c.args), c.index) << testing::PrintToString(c.args);
}

}  // namespace
