// version: the program name and version on one line.
#include "vesk-adm-cli/cmd/cmd.h"

namespace cmd {

// Prints "<root usage line> <appVersion>"; extra words are ignored.
std::unique_ptr<cli::Command> newVersionCmd(const cli::Command& root) {
  return std::make_unique<cli::Command>("version", "Show " + root.use + " client version", "",
                                        [](const cli::Call& call) -> vesk::Status {
                                          call.out.Out(call.command.Root().use + " " + appVersion + "\n");
                                          return {};
                                        });
}

}  // namespace cmd
