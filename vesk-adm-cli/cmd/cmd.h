// The console's command tree on the cli library, one file per command (root.cpp,
// list_users.cpp, unreg.cpp, version.cpp), and the run-wide values its commands share.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk-adm-cli/cli/command.h"

namespace cmd {

// Set by Execute / the command-line flags; read by the handlers.
extern std::string appVersion;
extern std::string coreconfFile;   // --file; filled with the default location on first read
extern std::string unregUsername;  // --username of unreg

// What the account commands run; Execute passes listUsers and unregUser, tests pass
// recorders.
struct Handlers {
  std::function<void()> listUsers;
  std::function<void()> unregUser;
};

// The commands, added to the root by newRootCmd in the order the listings rely on.
std::unique_ptr<cli::Command> newRootCmd(const Handlers& handlers);
std::unique_ptr<cli::Command> newListUsersCmd(const Handlers& handlers);
std::unique_ptr<cli::Command> newUnregCmd(const Handlers& handlers);
std::unique_ptr<cli::Command> newVersionCmd(const cli::Command& root);

// One run of a freshly built tree on the words after the program name. Help, version and
// error reports are written to out; the result carries the error's bare message.
vesk::Status Run(const std::vector<std::string>& args, cli::Output& out, const Handlers& handlers);

// The words after the program name; none when the process was started without even
// a program name (an empty argument vector).
std::vector<std::string> CommandWords(const std::vector<std::string>& argv);

// Runs the command tree on the words after the program name. Returns normally when
// the run succeeded; ends the process with status 1 after an error. An exception anywhere
// in the run ends it through ExitOnException after unwinding.
void Execute(const std::string& version, const std::vector<std::string>& args);

// The console's boundary for exceptions: writes "coreconf error: " and vesk::ExceptionText
// ("out of memory" for std::bad_alloc and std::length_error, what() for any other
// std::exception) as one line on standard output, without allocating, and ends the
// process with status 1. Also what std::terminate does in this program.
[[noreturn]] void ExitOnException(const std::exception_ptr& e) noexcept;

// Handlers of list-users and unreg; they may end the process themselves.
void listUsers();
void unregUser();

// The text shown when the program was started from the desktop shell.
inline constexpr std::string_view kExplorerText =
    "This is a command line tool.\n\nYou need to open cmd.exe and run it from there.\n";
// True when the parent's executable name (nullopt when unknown) is the desktop shell.
bool StartedFromExplorer(const std::optional<std::string>& parentExeName);

}  // namespace cmd
