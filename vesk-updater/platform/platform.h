// Ending the client application and stopping/starting the core service through the
// outside tools "taskkill" and "vesk-nssm.exe". Outcomes are logged; nothing is fatal.
#pragma once

#include <string>

namespace platform {

// Turns on the success lines; set once by the command line before any call.
extern bool Verbose;

void KillProcessByName(const std::string& imageName);
void StopService(const std::string& serviceName);
void StartService(const std::string& serviceName);

}  // namespace platform
