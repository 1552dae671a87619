// Stands in for "taskkill" and "vesk-nssm.exe" in tests and the demo: appends one line
// with its argument vector to the file named by VESK_TOOL_LOG (fields separated by " | ",
// the first one argv[0] as received), prints what it was asked, and exits with status 1
// when its first argument equals VESK_TOOL_FAIL.
#include <cstdio>
#include <string>

#include "common/console.h"

int vesk::ProgramMain(std::vector<std::string>& args) {
  std::string line;
  for (size_t i = 0; i < args.size(); ++i) line += (i ? " | " : "") + args[i];
  if (auto log = vesk::GetEnv("VESK_TOOL_LOG"); log && !log->empty()) {
    if (FILE* f = std::fopen(log->c_str(), "ab")) {
      std::fputs((line + "\n").c_str(), f);
      std::fclose(f);
    }
  }
  vesk::WriteStdout("stand-in tool asked: " + line + "\n");
  auto fail = vesk::GetEnv("VESK_TOOL_FAIL");
  return (fail && args.size() > 1 && args[1] == *fail) ? 1 : 0;
}
