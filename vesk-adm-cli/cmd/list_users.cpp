// list-users: the command, and its handler printing the names of the registered accounts,
// one per line.
#include "common/process.h"
#include "common/stdio.h"
#include "vesk-adm-cli/cmd/cmd.h"
#include "vesk-adm-cli/coreconf/coreconf.h"

namespace cmd {

std::unique_ptr<cli::Command> newListUsersCmd(const Handlers& handlers) {
  return std::make_unique<cli::Command>("list-users", "List registered accounts",
                                        "List registered user accounts from coreconf file.",
                                        [run = handlers.listUsers](const cli::Call&) -> vesk::Status {
                                          if (run) run();
                                          return {};
                                        });
}

void listUsers() {
  auto doc = coreconf::GetUsers(coreconfFile);
  if (!doc) {
    vesk::WriteStdout(doc.error().message + "\n");
    vesk::ExitNow(1);
  }
  const coreconf::json::Value users = *doc->root().Find("users");
  std::string out;
  for (size_t i = 0; i < users.size(); ++i) {
    out.append(users.name(i));
    out += '\n';
    if (out.size() >= 64 * 1024) {
      vesk::WriteStdout(out);
      out.clear();
    }
  }
  vesk::WriteStdout(out);
}

}  // namespace cmd
