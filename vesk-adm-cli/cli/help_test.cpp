// Help screens and usage blocks of a small tree, byte for byte, and their pieces.
#include <gtest/gtest.h>

#include "vesk-adm-cli/cli/help.h"
#include "vesk-adm-cli/cli/test_fixtures.h"

namespace {

using cli_test::FlagFixture;
using cli_test::TreeFixture;

TEST(CommandTree, RootHelpListsAvailableCommandsSortedAndPadded) {
  TreeFixture t;
  auto out = t.Exec({});
  EXPECT_EQ(out.err, "");
  EXPECT_EQ(out.out,
            "Long text of prog.\n"
            "\n"
            "Usage:\n"
            "  prog [command]\n"
            "\n"
            "Available Commands:\n"
            "  a-very-long-name Long\n"
            "  help             Help about any command\n"
            "  nest             Nested commands\n"
            "  start            Start it\n"
            "  status\n"
            "  stop             Stop it\n"
            "\n"
            "Flags:\n"
            "  -f, --file string   config file\n"
            "  -h, --help          help for prog\n"
            "\n"
            "Use \"prog [command] --help\" for more information about a command.\n");
}

TEST(CommandTree, LeafScreens) {
  TreeFixture t;
  EXPECT_EQ(t.Exec({"status", "-h"}).out,
            "Usage:\n"
            "  prog status [flags] [name]\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for status\n"
            "\n"
            "Global Flags:\n"
            "  -f, --file string   config file\n");
  // Its own --file shadows the persistent one: no Global Flags.
  EXPECT_EQ(t.Exec({"help", "a-very-long-name"}).out,
            "Long\n"
            "\n"
            "Usage:\n"
            "  prog a-very-long-name [flags]\n"
            "\n"
            "Flags:\n"
            "      --a string      a flag\n"
            "      --b string      b flag\n"
            "      --file string   its own file\n"
            "  -h, --help          help for a-very-long-name\n");
  EXPECT_EQ(t.Exec({"nest", "leaf", "--help"}).out,
            "A leaf\n"
            "\n"
            "Usage:\n"
            "  prog nest leaf [flags]\n"
            "\n"
            "Flags:\n"
            "  -h, --help      help for leaf\n"
            "  -v, --verbose   talk\n"
            "\n"
            "Global Flags:\n"
            "  -f, --file string    config file\n"
            "      --level string   nesting level\n");
  EXPECT_EQ(t.Exec({"nest"}).out,
            "Nested commands\n"
            "\n"
            "Usage:\n"
            "  prog nest [command]\n"
            "\n"
            "Available Commands:\n"
            "  leaf        A leaf\n"
            "\n"
            "Flags:\n"
            "  -h, --help           help for nest\n"
            "      --level string   nesting level\n"
            "\n"
            "Global Flags:\n"
            "  -f, --file string   config file\n"
            "\n"
            "Use \"prog nest [command] --help\" for more information about a command.\n");
}

TEST(CommandTree, HelpCommandTopics) {
  TreeFixture t;
  auto out = t.Exec({"help", "nest", "leaf"});
  EXPECT_EQ(out.out,
            "A leaf\n"
            "\n"
            "Usage:\n"
            "  prog nest leaf [flags]\n"
            "\n"
            "Flags:\n"
            "  -h, --help      help for leaf\n"
            "  -v, --verbose   talk\n"
            "\n"
            "Global Flags:\n"
            "  -f, --file string    config file\n"
            "      --level string   nesting level\n");
  EXPECT_EQ(out.err, "");
  // The root's usage block: its help flag is attached only when its own help is shown.
  out = t.Exec({"help", "nest", "nope"});
  EXPECT_EQ(out.out, "");
  EXPECT_EQ(out.err,
            "Unknown help topic [`nest` `nope`]\n"
            "Usage:\n"
            "  prog [command]\n"
            "\n"
            "Available Commands:\n"
            "  a-very-long-name Long\n"
            "  help             Help about any command\n"
            "  nest             Nested commands\n"
            "  start            Start it\n"
            "  status\n"
            "  stop             Stop it\n"
            "\n"
            "Flags:\n"
            "  -f, --file string   config file\n"
            "\n"
            "Use \"prog [command] --help\" for more information about a command.\n");
}

TEST(FlagUsages, AlignsHelpTextsThreeBlanksAfterLongest) {
  FlagFixture fx;
  EXPECT_EQ(cli::FlagUsages(fx.flags()),
            "      --name string   a name\n"
            "  -o, --out string    output\n"
            "  -v, --verbose       talk\n"
            "      --quiet         hush\n");
}

TEST(TrimRightSpace, OnlyTheEnd) {
  EXPECT_EQ(cli::TrimRightSpace(" a b \t\r\n\v\f "), " a b");
  EXPECT_EQ(cli::TrimRightSpace(" \n"), "");
}

}  // namespace
