// Suggestions for mistyped command words: the distance, the candidates, and the
// "unknown command" reports at each level.
#include <gtest/gtest.h>

#include "vesk-adm-cli/cli/suggest.h"
#include "vesk-adm-cli/cli/test_fixtures.h"

namespace {

using cli_test::TreeFixture;

TEST(EditDistanceFold, OverBytesIgnoringAsciiCase) {
  struct Case {
    const char *a, *b;
    size_t d;
  } cases[] = {{"", "", 0},          {"", "abc", 3},        {"abc", "", 3},         {"unre", "unreg", 1},
               {"LIST", "list", 0},  {"kitten", "sitting", 3}, {"versoin", "version", 2}, {"hlp", "help", 1},
               {"\xc3\x89", "\xc3\xa9", 1}};
  for (const auto& c : cases) EXPECT_EQ(cli::EditDistanceFold(c.a, c.b), c.d) << c.a << " / " << c.b;
}

TEST(CommandTree, SuggestionsInOrderAddedOnlyAvailable) {
  TreeFixture t;
  t.Exec({});  // attaches the help command
  EXPECT_EQ(t.root->SuggestionsFor("sta"), (std::vector<std::string>{"stop", "start", "status"}));
  EXPECT_EQ(t.root->SuggestionsFor("STO"), (std::vector<std::string>{"stop"}));
  EXPECT_EQ(t.root->SuggestionsFor("grou"), std::vector<std::string>{});
  EXPECT_EQ(t.root->SuggestionsFor("hel"), std::vector<std::string>{});
}

TEST(CommandTree, UnknownCommandsAtEachLevel) {
  TreeFixture t;
  vesk::Status st;
  auto out = t.Exec({"-f", "x", "stat"}, &st);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, "unknown command \"stat\" for \"prog\"\n\nDid you mean this?\n\tstop\n\tstart\n\tstatus\n");
  EXPECT_EQ(out.err, "Error: " + st.error().message + "\nRun 'prog --help' for usage.\n");
  EXPECT_EQ(out.out, "");

  out = t.Exec({"nest", "lea"}, &st);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(out.err, "Error: unknown command \"lea\" for \"prog nest\"\n\nDid you mean this?\n\tleaf\n\n"
                     "Run 'prog nest --help' for usage.\n");
  EXPECT_TRUE(t.ran.empty());
}

}  // namespace
