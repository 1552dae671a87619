#include "vesk-adm-cli/cmd/cmd.h"
#include "vesk-adm-cli/cmd/tree.h"

namespace cmd {

std::unique_ptr<cli::Command> newUnregCmd(const Handlers& handlers) {
  auto unreg = std::make_unique<cli::Command>(
      "unreg", "Removes user from coreconf",
      "Removes user from coreconf. His username must be used\nas argument for flag --username",
      [run = handlers.unregUser](const cli::Call&) -> vesk::Status {
        if (run) run();
        return {};
      });
  unreg->Flags().Text("username", &unregUsername, "username to be unregistered (required)");
  unreg->MarkFlagRequired("username");
  return unreg;
}

}  // namespace cmd
