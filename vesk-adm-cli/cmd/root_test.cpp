// The console's tree run in-process with recording handlers: which handler a command line
// reaches through the root and with which values, the order of the commands, and the
// check for a start from the desktop shell. Streams are also checked byte for byte by the
// black-box tests of the built program.
#include <gtest/gtest.h>

#include "vesk-adm-cli/cmd/cmd.h"
#include "vesk-adm-cli/cmd/run_console_test.h"

namespace {

using cmd_test::ExpectDispatch;
using cmd_test::ExpectNoHandler;

TEST(ConsoleDispatch, RootFlagsReachTheHandlers) {
  cmd_test::DispatchCase cases[] = {
      {{"--file", "c.json", "list-users"}, "list-users file=c.json"},
      {{"--file=a", "list-users", "--file", "b"}, "list-users file=b"},
      {{"-h=false", "list-users", "--help=0"}, "list-users file="},
      {{"--file", "c.json", "unreg", "--username=bob"}, "unreg file=c.json user=bob"},
      {{"--username", "bob", "unreg", "--file=c.json"}, "unreg file=c.json user=bob"},
  };
  for (const auto& c : cases) ExpectDispatch(c);
}

constexpr char kRootHelp[] =
    "A simple tool that helps administrators\n"
    "to troubleshoot Morvel Backup Client installation issues\n"
    "\n"
    "Usage:\n"
    "  vesk-adm-cli [command]\n"
    "\n"
    "Available Commands:\n"
    "  help        Help about any command\n"
    "  list-users  List registered accounts\n"
    "  unreg       Removes user from coreconf\n"
    "  version     Show vesk-adm-cli client version\n"
    "\n"
    "Flags:\n"
    "      --file string   json file\n"
    "  -h, --help          help for vesk-adm-cli\n"
    "\n"
    "Use \"vesk-adm-cli [command] --help\" for more information about a command.\n";

TEST(ConsoleDispatch, NoHandlerRunsOnRootHelpOrErrors) {
  cmd_test::NoHandlerCase cases[] = {
      {{"LIST"}, "unknown command \"LIST\" for \"vesk-adm-cli\"\n\nDid you mean this?\n\tlist-users\n", ""},
      {{"unre"}, "unknown command \"unre\" for \"vesk-adm-cli\"\n\nDid you mean this?\n\tunreg\n", ""},
      {{"-h", "list-users"}, "", kRootHelp},
      {{"--file", "list-users"}, "", kRootHelp},
      {{"--", "list-users"}, "", kRootHelp},
  };
  for (const auto& c : cases) ExpectNoHandler(c);
}

TEST(ConsoleTree, RegistrationOrder) {
  auto root = cmd::newRootCmd({});
  std::vector<std::string> names;
  for (const auto& c : root->Commands()) names.push_back(c->Name());
  EXPECT_EQ(names, (std::vector<std::string>{"list-users", "unreg", "version"}));
  EXPECT_EQ(root->Commands()[2]->shortDesc, "Show vesk-adm-cli client version");
  EXPECT_EQ(root->SuggestionsFor(""), (std::vector<std::string>{"list-users", "unreg", "version"}));
}

TEST(StartedFromExplorer, OnlyTheExactShellNameTriggers) {
  EXPECT_TRUE(cmd::StartedFromExplorer(std::string("explorer.exe")));
  const char* others[] = {"Explorer.exe", "EXPLORER.EXE", "explorer.exe ", " explorer.exe", "explorer",
                          "explorer.exe.exe", "C:\\Windows\\explorer.exe", "cmd.exe", "powershell.exe",
                          "start.exe", ""};
  for (const char* name : others) EXPECT_FALSE(cmd::StartedFromExplorer(std::string(name))) << name;
  EXPECT_FALSE(cmd::StartedFromExplorer(std::nullopt)) << "an unknown parent never triggers";
}

}  // namespace
