// The console's command tree and the run-wide values its commands share.
#pragma once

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
// the run succeeded; ends the process with status 1 after an error. Memory running out
// anywhere in the run ends it with "coreconf error: out of memory" and status 1.
void Execute(const std::string& version, const std::vector<std::string>& args);

// Handlers of list-users and unreg; they may end the process themselves.
void listUsers();
void unregUser();

}  // namespace cmd
