// The console's command tree, declared on the cli library. Each command lives in its own
// file and is added to the root by newRootCmd in the order the listings rely on.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk-adm-cli/cmd/cli.h"

namespace cmd {

// What the account commands run; Execute passes listUsers and unregUser, tests pass
// recorders.
struct Handlers {
  std::function<void()> listUsers;
  std::function<void()> unregUser;
};

std::unique_ptr<cli::Command> newRootCmd(const Handlers& handlers);
std::unique_ptr<cli::Command> newListUsersCmd(const Handlers& handlers);
std::unique_ptr<cli::Command> newUnregCmd(const Handlers& handlers);
std::unique_ptr<cli::Command> newVersionCmd(const cli::Command& root);

// One run of a freshly built tree on the words after the program name. Help, version and
// error reports are written to out; the result carries the error's bare message.
vesk::Status Run(const std::vector<std::string>& args, cli::Output& out, const Handlers& handlers);

// The text shown when the program was started from the desktop shell.
inline constexpr std::string_view kExplorerText =
    "This is a command line tool.\n\nYou need to open cmd.exe and run it from there.\n";
// True when the parent's executable name (nullopt when unknown) is the desktop shell.
bool StartedFromExplorer(const std::optional<std::string>& parent_exe_name);
// The executable file name of the parent process (name only), nullopt when it cannot be
// found. Always nullopt on systems without the desktop shell.
std::optional<std::string> ParentProcessName();

}  // namespace cmd
