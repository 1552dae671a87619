// Placeholder until process control is built.
#include "vesk-updater/platform/platform.h"

namespace platform {

bool Verbose = false;

void KillProcessByName(const std::string&) {}
void StopService(const std::string&) {}
void StartService(const std::string&) {}

}  // namespace platform
