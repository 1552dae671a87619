// The console's tree run in-process with recording handlers: which handler a command line
// reaches and with which values. Screens and streams are checked byte for byte by the
// black-box tests of the built program.
#include <gtest/gtest.h>

#include "vesk-adm-cli/cmd/cmd.h"
#include "vesk-adm-cli/cmd/tree.h"

namespace {

struct Recorded {
  vesk::Status status;
  std::string out, err;
  std::vector<std::string> calls;  // "list-users file=..." / "unreg file=... user=..."
};

Recorded RunConsole(const std::vector<std::string>& args) {
  Recorded r;
  cmd::Handlers h{[&r] { r.calls.push_back("list-users file=" + cmd::coreconfFile); },
                  [&r] { r.calls.push_back("unreg file=" + cmd::coreconfFile + " user=" + cmd::unregUsername); }};
  cli::BufferOutput out;
  r.status = cmd::Run(args, out, h);
  r.out = out.out;
  r.err = out.err;
  return r;
}

TEST(ConsoleDispatch, HandlersGetTheFlagValues) {
  struct Case {
    std::vector<std::string> args;
    std::string call;
  } cases[] = {
      {{"list-users"}, "list-users file="},
      {{"--file", "c.json", "list-users"}, "list-users file=c.json"},
      {{"list-users", "--file=c.json"}, "list-users file=c.json"},
      {{"list-users", "--file", "c.json"}, "list-users file=c.json"},
      {{"--file=a", "list-users", "--file", "b"}, "list-users file=b"},
      {{"list-users", "positional", "--", "--file", "x"}, "list-users file="},
      {{"unreg", "--username", "bob"}, "unreg file= user=bob"},
      {{"--file", "c.json", "unreg", "--username=bob"}, "unreg file=c.json user=bob"},
      {{"--username", "bob", "unreg", "--file=c.json"}, "unreg file=c.json user=bob"},
      {{"unreg", "--username="}, "unreg file= user="},
      {{"unreg", "--username", "-h"}, "unreg file= user=-h"},
      {{"-h=false", "list-users", "--help=0"}, "list-users file="},
  };
  for (const auto& c : cases) {
    Recorded r = RunConsole(c.args);
    ASSERT_TRUE(r.status.has_value()) << testing::PrintToString(c.args) << ": " << r.status.error().message;
    EXPECT_EQ(r.calls, std::vector<std::string>{c.call}) << testing::PrintToString(c.args);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
}

TEST(ConsoleDispatch, NoHandlerRunsOnHelpOrErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty: the run succeeds (help shown)
  } cases[] = {
      {{"LIST"}, "unknown command \"LIST\" for \"vesk-adm-cli\"\n\nDid you mean this?\n\tlist-users\n"},
      {{"unre"}, "unknown command \"unre\" for \"vesk-adm-cli\"\n\nDid you mean this?\n\tunreg\n"},
      {{"unreg"}, "required flag(s) \"username\" not set"},
      {{"unreg", "--", "--username", "x"}, "required flag(s) \"username\" not set"},
      {{"list-users", "--file"}, "flag needs an argument: --file"},
      {{"list-users", "--username", "x"}, "unknown flag: --username"},
      {{"unreg", "--help"}, ""},
      {{"unreg", "-h", "--username", "bob"}, ""},
      {{"-h", "list-users"}, ""},
      {{"--file", "list-users"}, ""},
      {{"--", "list-users"}, ""},
      {{"help", "list-users"}, ""},
  };
  for (const auto& c : cases) {
    Recorded r = RunConsole(c.args);
    EXPECT_TRUE(r.calls.empty()) << testing::PrintToString(c.args);
    if (c.error.empty()) {
      EXPECT_TRUE(r.status.has_value()) << testing::PrintToString(c.args);
      EXPECT_NE(r.out, "");
    } else {
      ASSERT_FALSE(r.status.has_value()) << testing::PrintToString(c.args);
      EXPECT_EQ(r.status.error().message, c.error);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err.substr(0, 7 + c.error.size() + 1), "Error: " + c.error + "\n");
    }
  }
}

TEST(ConsoleDispatch, EachRunStartsFromEmptyValues) {
  RunConsole({"unreg", "--username", "bob", "--file", "c.json"});
  Recorded r = RunConsole({"unreg", "--username", "eve"});
  EXPECT_EQ(r.calls, std::vector<std::string>{"unreg file= user=eve"});
  r = RunConsole({"unreg"});
  EXPECT_FALSE(r.status.has_value()) << "a username from an earlier run must not count as set";
}

TEST(ConsoleTree, RegistrationOrder) {
  auto root = cmd::newRootCmd({});
  std::vector<std::string> names;
  for (const auto& c : root->Commands()) names.push_back(c->Name());
  EXPECT_EQ(names, (std::vector<std::string>{"list-users", "unreg", "version"}));
  EXPECT_EQ(root->Commands()[2]->short_desc, "Show vesk-adm-cli client version");
  EXPECT_EQ(root->SuggestionsFor(""), (std::vector<std::string>{"list-users", "unreg", "version"}));
}

TEST(ConsoleTree, VersionLineUsesAppVersion) {
  std::string saved = cmd::appVersion;
  cmd::appVersion = "9.8.7";
  Recorded r = RunConsole({"version", "x"});
  cmd::appVersion = saved;
  EXPECT_EQ(r.out, "vesk-adm-cli 9.8.7\n");
  EXPECT_EQ(r.err, "");
}

}  // namespace
