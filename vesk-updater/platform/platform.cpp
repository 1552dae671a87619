#include "vesk-updater/platform/platform.h"

#include <vector>

#include "common/env.h"

#include "vesk-updater/log/log.h"
#include "vesk-updater/platform/exec.h"
#include "vesk-updater/platform/lookpath.h"

namespace platform {

bool Verbose = false;

SearchSystem HostSearchSystem() {
  SearchSystem sys;
  auto wd = vesk::WorkingDirectory();
  sys.workDir = wd ? *wd : ".";
  sys.path = vesk::GetEnv("PATH");
  sys.pathext = vesk::GetEnv("PATHEXT");
  sys.listSeparator = kListSeparator;
  sys.dirSeparator = kDirSeparator;
  sys.isFile = IsNonDirectory;
  return sys;
}

namespace {

// The tool name goes to the child as written here, whatever file the search found.
vesk::Status RunTool(const std::string& tool, std::vector<std::string> args) {
  auto path = LookPath(tool, HostSearchSystem());
  if (!path) return vesk::Fail(path.error());
  args.insert(args.begin(), tool);
  return RunAndWait(*path, args);
}

void Report(const char* wrapper, const vesk::Status& st) {
  if (!st) {
    vesk::logging::Line(std::string(wrapper) + " error " + st.error().message);
  } else if (Verbose) {
    vesk::logging::Line(std::string(wrapper) + " - Ok");
  }
}

}  // namespace

vesk::Status killProcessByName(const std::string& imageName) {
  return RunTool("taskkill", {"/F", "/IM", imageName});
}

vesk::Status stopService(const std::string& serviceName) {
  return RunTool("vesk-nssm.exe", {"Stop", serviceName});
}

vesk::Status startService(const std::string& serviceName) {
  return RunTool("vesk-nssm.exe", {"start", serviceName});
}

void KillProcessByName(const std::string& imageName) { Report("KillProcessByName", killProcessByName(imageName)); }
void StopService(const std::string& serviceName) { Report("StopService", stopService(serviceName)); }
void StartService(const std::string& serviceName) { Report("StartService", startService(serviceName)); }

}  // namespace platform
