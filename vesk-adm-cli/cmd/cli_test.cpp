// The command-tree library on small trees of its own: flag parsing, command-word lookup,
// suggestions, help rendering, and the error paths of a run.
#include <gtest/gtest.h>

#include "vesk-adm-cli/cmd/cli.h"

namespace {

// --name (text), -o/--out (text), -v/--verbose (boolean), --quiet (boolean).
struct FlagFixture {
  std::string name, out;
  bool verbose = false, quiet = false;
  cli::FlagSet set;
  FlagFixture() {
    set.Text("name", &name, "a name");
    set.TextP("out", "o", &out, "output");
    set.BoolP("verbose", "v", &verbose, "talk");
    set.Bool("quiet", &quiet, "hush");
  }
  std::vector<cli::Flag*> flags() const {
    std::vector<cli::Flag*> v;
    for (const auto& f : set.All()) v.push_back(f.get());
    return v;
  }
};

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

TEST(ParseBoolWord, TheTwelveWords) {
  for (const char* w : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(cli::ParseBoolWord(w), true) << w;
  for (const char* w : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(cli::ParseBoolWord(w), false) << w;
  for (const char* w : {"", "yes", "tRUE", "2", " true", "on"}) EXPECT_EQ(cli::ParseBoolWord(w), std::nullopt) << w;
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

TEST(EditDistanceFold, OverBytesIgnoringAsciiCase) {
  struct Case {
    const char *a, *b;
    size_t d;
  } cases[] = {{"", "", 0},          {"", "abc", 3},        {"abc", "", 3},         {"unre", "unreg", 1},
               {"LIST", "list", 0},  {"kitten", "sitting", 3}, {"versoin", "version", 2}, {"hlp", "help", 1},
               {"\xc3\x89", "\xc3\xa9", 1}};
  for (const auto& c : cases) EXPECT_EQ(cli::EditDistanceFold(c.a, c.b), c.d) << c.a << " / " << c.b;
}

// prog
//   stop, start, status (runnable), group (no handler, no children: not available),
//   a-very-long-name (runnable, with its own --file shadowing the persistent one),
//   nest (group) -> leaf
struct TreeFixture {
  std::string file, level, leaf_file, a, b;
  bool verbose = false;
  std::vector<std::string> ran;
  std::unique_ptr<cli::Command> root;

  cli::Handler Record(std::string name) {
    return [this, name](const cli::Call& call) -> vesk::Status {
      std::string line = name;
      for (const auto& w : call.args) line += " " + w;
      ran.push_back(line);
      return {};
    };
  }

  TreeFixture() {
    root = std::make_unique<cli::Command>("prog", "prog - a test program", "Long text of prog.  \n\n");
    root->AddCommand(std::make_unique<cli::Command>("stop", "Stop it", "", Record("stop")));
    root->AddCommand(std::make_unique<cli::Command>("start <what>", "Start it", "", Record("start")));
    root->AddCommand(std::make_unique<cli::Command>("status [flags] [name]", "", "", Record("status")));
    root->AddCommand(std::make_unique<cli::Command>("group", "Not listed"));
    root->PersistentFlags().TextP("file", "f", &file, "config file");
    auto& lng = root->AddCommand(std::make_unique<cli::Command>("a-very-long-name", "Long", "", Record("long")));
    lng.Flags().Text("file", &leaf_file, "its own file");
    lng.Flags().Text("b", &b, "b flag");
    lng.Flags().Text("a", &a, "a flag");
    lng.MarkFlagRequired("b");
    lng.MarkFlagRequired("a");
    auto& nest = root->AddCommand(std::make_unique<cli::Command>("nest", "Nested commands"));
    nest.PersistentFlags().Text("level", &level, "nesting level");
    auto& leaf = nest.AddCommand(std::make_unique<cli::Command>("leaf", "A leaf", "", Record("leaf")));
    leaf.Flags().BoolP("verbose", "v", &verbose, "talk");
  }

  cli::BufferOutput Exec(const std::vector<std::string>& args, vesk::Status* st = nullptr) {
    cli::BufferOutput out;
    auto s = root->Execute(args, out);
    if (st) *st = s;
    return out;
  }
};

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

TEST(CommandTree, RequiredFlagsNamedInOrder) {
  TreeFixture t;
  vesk::Status st;
  auto out = t.Exec({"a-very-long-name"}, &st);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, "required flag(s) \"a\", \"b\" not set");
  EXPECT_EQ(out.err.substr(0, out.err.find('\n') + 1), "Error: required flag(s) \"a\", \"b\" not set\n");
  EXPECT_TRUE(out.err.ends_with("its own file\n  -h, --help          help for a-very-long-name\n\n"));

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

TEST(CommandTree, HelpCommandTopics) {
  TreeFixture t;
  auto out = t.Exec({"help", "nest", "leaf"});
  EXPECT_TRUE(out.out.starts_with("A leaf\n\nUsage:\n  prog nest leaf [flags]\n")) << out.out;
  out = t.Exec({"help", "nest", "nope"});
  EXPECT_EQ(out.out, "");
  EXPECT_TRUE(out.err.starts_with("Unknown help topic [`nest` `nope`]\nUsage:\n  prog [command]\n")) << out.err;
}

TEST(CommandTree, ExecuteOnAChildRunsTheWholeTree) {
  TreeFixture t;
  cli::BufferOutput out;
  auto st = t.root->Commands()[0]->Execute({"start", "now"}, out);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(t.ran, std::vector<std::string>{"start now"});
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
