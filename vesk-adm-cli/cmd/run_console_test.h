// The console's tree run in-process with recording handlers, and the two kinds of table
// rows its tests check: a command line that reaches a handler with given values, and one
// that reaches none (a help screen or an error).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vesk-adm-cli/cmd/cmd.h"

namespace cmd_test {

struct Recorded {
  vesk::Status status;
  std::string out, err;
  std::vector<std::string> calls;  // "list-users file=..." / "unreg file=... user=..."
};

inline Recorded RunConsole(const std::vector<std::string>& args) {
  Recorded r;
  cmd::Handlers h{[&r] { r.calls.push_back("list-users file=" + cmd::coreconfFile); },
                  [&r] { r.calls.push_back("unreg file=" + cmd::coreconfFile + " user=" + cmd::unregUsername); }};
  cli::BufferOutput out;
  r.status = cmd::Run(args, out, h);
  r.out = out.out;
  r.err = out.err;
  return r;
}

// The handler reached and the values it saw; nothing written.
struct DispatchCase {
  std::vector<std::string> args;
  std::string call;
};

inline void ExpectDispatch(const DispatchCase& c) {
  Recorded r = RunConsole(c.args);
  ASSERT_TRUE(r.status.has_value()) << testing::PrintToString(c.args) << ": " << r.status.error().message;
  EXPECT_EQ(r.calls, std::vector<std::string>{c.call}) << testing::PrintToString(c.args);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

// No handler runs: the run fails with the error, or (error empty) succeeds showing the
// help screen on standard output.
struct NoHandlerCase {
  std::vector<std::string> args;
  std::string error;
  std::string screen;
};

inline void ExpectNoHandler(const NoHandlerCase& c) {
  Recorded r = RunConsole(c.args);
  EXPECT_TRUE(r.calls.empty()) << testing::PrintToString(c.args);
  if (c.error.empty()) {
    EXPECT_TRUE(r.status.has_value()) << testing::PrintToString(c.args);
    EXPECT_EQ(r.out, c.screen) << testing::PrintToString(c.args);
    EXPECT_EQ(r.err, "") << testing::PrintToString(c.args);
  } else {
    ASSERT_FALSE(r.status.has_value()) << testing::PrintToString(c.args);
    EXPECT_EQ(r.status.error().message, c.error);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.substr(0, 7 + c.error.size() + 1), "Error: " + c.error + "\n");
  }
}

}  // namespace cmd_test
