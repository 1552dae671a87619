// Ending the client application and stopping/starting the core service through the
// outside tools "taskkill" and "vesk-nssm.exe". Outcomes are logged; nothing is fatal.
#pragma once

#include <string>

#include "common/error.h"
#include "vesk-updater/platform/lookpath.h"

namespace platform {

// Turns on the success lines; set once by the command line before any call.
extern bool Verbose;

// Each runs its tool, then logs "<Name> error <error>" on failure (always) or
// "<Name> - Ok" on success (only with Verbose), and returns.
void KillProcessByName(const std::string& imageName);
void StopService(const std::string& serviceName);
void StartService(const std::string& serviceName);

// The operations behind them: run the tool and wait for it. Ok exactly when there is no
// error. Errors: `exec: "<tool>": executable file not found in %PATH%`,
// "fork/exec <path>: <reason>", "exit status <n>".
//   killProcessByName: taskkill /F /IM <imageName>
//   stopService:       vesk-nssm.exe Stop <serviceName>
//   startService:      vesk-nssm.exe start <serviceName>
vesk::Status killProcessByName(const std::string& imageName);
vesk::Status stopService(const std::string& serviceName);
vesk::Status startService(const std::string& serviceName);

// The executable search the tools are found with, as this system does it: working
// directory, PATH, PATHEXT, and the separators and file check of exec.h.
SearchSystem HostSearchSystem();

}  // namespace platform
