// list-users reached through the tree: the --file value its handler sees, and the lines
// that reach no handler.
#include <gtest/gtest.h>

#include "vesk-adm-cli/cmd/run_console_test.h"

namespace {

TEST(ListUsersCmd, HandlerGetsTheFileValue) {
  cmd_test::DispatchCase cases[] = {
      {{"list-users"}, "list-users file="},
      {{"list-users", "--file=c.json"}, "list-users file=c.json"},
      {{"list-users", "--file", "c.json"}, "list-users file=c.json"},
      {{"list-users", "positional", "--", "--file", "x"}, "list-users file="},
  };
  for (const auto& c : cases) cmd_test::ExpectDispatch(c);
}

constexpr char kListUsersHelp[] =
    "List registered user accounts from coreconf file.\n"
    "\n"
    "Usage:\n"
    "  vesk-adm-cli list-users [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for list-users\n"
    "\n"
    "Global Flags:\n"
    "      --file string   json file\n";

TEST(ListUsersCmd, NoHandlerRunsOnHelpOrErrors) {
  cmd_test::NoHandlerCase cases[] = {
      {{"list-users", "--file"}, "flag needs an argument: --file", ""},
      {{"list-users", "--username", "x"}, "unknown flag: --username", ""},
      {{"help", "list-users"}, "", kListUsersHelp},
  };
  for (const auto& c : cases) cmd_test::ExpectNoHandler(c);
}

}  // namespace
