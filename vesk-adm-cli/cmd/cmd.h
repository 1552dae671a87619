// The console's command tree and the run-wide values its commands share.
#pragma once

#include <exception>
#include <string>
#include <vector>

namespace cmd {

// Set by Execute / the command-line flags; read by the handlers.
extern std::string appVersion;
extern std::string coreconfFile;   // --file; filled with the default location on first read
extern std::string unregUsername;  // --username of unreg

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

}  // namespace cmd
