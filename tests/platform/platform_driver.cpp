// Test driver for the process and service control: calls the logged wrappers the way the
// update run does, with names taken from the command line.
//   platform_driver [-v] {kill|stop|start} NAME [{kill|stop|start} NAME ...]
// -v sets platform::Verbose before the first call. Output is the log lines only.
#include <string>
#include <vector>

#include "common/process.h"
#include "common/stdio.h"
#include "vesk-updater/log/log.h"
#include "vesk-updater/platform/platform.h"

int vesk::ProgramMain(std::vector<std::string>& args) {
  vesk::logging::UseLogWriter();
  size_t i = 1;
  if (i < args.size() && args[i] == "-v") {
    platform::Verbose = true;
    ++i;
  }
  if ((args.size() - i) % 2 != 0) {
    vesk::WriteStderr("usage: platform_driver [-v] {kill|stop|start} NAME ...\n");
    return 2;
  }
  for (; i < args.size(); i += 2) {
    const std::string& op = args[i];
    const std::string& name = args[i + 1];
    if (op == "kill") {
      platform::KillProcessByName(name);
    } else if (op == "stop") {
      platform::StopService(name);
    } else if (op == "start") {
      platform::StartService(name);
    } else {
      vesk::WriteStderr("unknown operation " + op + "\n");
      return 2;
    }
  }
  return 0;
}
