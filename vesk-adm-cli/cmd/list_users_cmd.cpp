#include "vesk-adm-cli/cmd/tree.h"

namespace cmd {

std::unique_ptr<cli::Command> newListUsersCmd(const Handlers& handlers) {
  return std::make_unique<cli::Command>("list-users", "List registered accounts",
                                        "List registered user accounts from coreconf file.",
                                        [run = handlers.listUsers](const cli::Call&) -> vesk::Status {
                                          if (run) run();
                                          return {};
                                        });
}

}  // namespace cmd
