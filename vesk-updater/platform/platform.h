// Ending the client application and stopping/starting the core service through the
// outside tools "taskkill" and "vesk-nssm.exe". Outcomes are logged; nothing is fatal.
#pragma once

#include <string>

#include "common/error.h"
#include "vesk-updater/platform/lookpath.h"

namespace platform {

// Turns on the success lines; set once by the command line before any call.
extern bool Verbose;

// The capitalised operations are the ones the update run calls: each runs its tool, then
// logs "<Name> error <error>" on failure (always) or "<Name> - Ok" on success (only with
// Verbose), and returns nothing.
void KillProcessByName(const std::string& imageName);  // logs and carries on
void StopService(const std::string& serviceName);      // logs and carries on
void StartService(const std::string& serviceName);     // logs and carries on

// The lower-case ones are the operations behind them: run the tool, wait for it, log
// nothing. Ok exactly when there is no error. Errors: `exec: "<tool>": executable file not
// found in %PATH%`, "fork/exec <path>: <reason>", "exit status <n>".
vesk::Status killProcessByName(const std::string& imageName);  // taskkill /F /IM <imageName>
vesk::Status stopService(const std::string& serviceName);      // vesk-nssm.exe Stop <serviceName>
vesk::Status startService(const std::string& serviceName);     // vesk-nssm.exe start <serviceName>

// The executable search the tools are found with, as this system does it: working
// directory, PATH, PATHEXT, and the separators and file check of exec.h.
SearchSystem HostSearchSystem();

}  // namespace platform
