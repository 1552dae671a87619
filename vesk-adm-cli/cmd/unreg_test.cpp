// unreg reached through the tree: the --username and --file values its handler sees, the
// required flag, and that no value carries over from an earlier run.
#include <gtest/gtest.h>

#include "vesk-adm-cli/cmd/run_console_test.h"

namespace {

using cmd_test::RunConsole;

TEST(UnregCmd, HandlerGetsTheFlagValues) {
  cmd_test::DispatchCase cases[] = {
      {{"unreg", "--username", "bob"}, "unreg file= user=bob"},
      {{"unreg", "--username="}, "unreg file= user="},
      {{"unreg", "--username", "-h"}, "unreg file= user=-h"},
  };
  for (const auto& c : cases) cmd_test::ExpectDispatch(c);
}

constexpr char kUnregHelp[] =
    "Removes user from coreconf. His username must be used\n"
    "as argument for flag --username\n"
    "\n"
    "Usage:\n"
    "  vesk-adm-cli unreg [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help              help for unreg\n"
    "      --username string   username to be unregistered (required)\n"
    "\n"
    "Global Flags:\n"
    "      --file string   json file\n";

TEST(UnregCmd, NoHandlerRunsOnHelpOrErrors) {
  cmd_test::NoHandlerCase cases[] = {
      {{"unreg"}, "required flag(s) \"username\" not set", ""},
      {{"unreg", "--", "--username", "x"}, "required flag(s) \"username\" not set", ""},
      {{"unreg", "--help"}, "", kUnregHelp},
      {{"unreg", "-h", "--username", "bob"}, "", kUnregHelp},
  };
  for (const auto& c : cases) cmd_test::ExpectNoHandler(c);
}

TEST(UnregCmd, EachRunStartsFromEmptyValues) {
  RunConsole({"unreg", "--username", "bob", "--file", "c.json"});
  cmd_test::Recorded r = RunConsole({"unreg", "--username", "eve"});
  EXPECT_EQ(r.calls, std::vector<std::string>{"unreg file= user=eve"});
  r = RunConsole({"unreg"});
  EXPECT_FALSE(r.status.has_value()) << "a username from an earlier run must not count as set";
}

}  // namespace
