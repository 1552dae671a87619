// vesk-adm-cli: lists and removes the user accounts of the core service's configuration.
#include <exception>

#include "common/process.h"
#include "vesk-adm-cli/cmd/cmd.h"
#include "vesk-adm-cli/version.h"

// An exception that escapes Execute's boundary (one thrown by the entry's conversion of
// the arguments before ProgramMain runs, or out of a function that lets nothing escape)
// still ends the process with the console's one error line and status 1, not through the
// system's abort.
static const bool exitOnUncaught =
    (std::set_terminate([] { cmd::ExitOnException(std::current_exception()); }), true);

int vesk::ProgramMain(std::vector<std::string>& args) {
  cmd::Execute(VESK_ADM_CLI_VERSION, cmd::CommandWords(args));
  return 0;
}
