// unreg: the command with its required --username, and its handler removing that account
// and writing the document back.
#include "common/process.h"
#include "common/stdio.h"
#include "vesk-adm-cli/cmd/cmd.h"
#include "vesk-adm-cli/coreconf/coreconf.h"

namespace cmd {

std::string unregUsername;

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

void unregUser() {
  // Read, change and write again while another writer replaces or rewrites the file in
  // between: a change made before the rewrite's last look is never overwritten (what the
  // rewrite cannot see is in coreconf/file.h).
  for (int attempt = 1;; ++attempt) {
    coreconf::FileStamp stamp;
    auto doc = coreconf::GetUsers(coreconfFile, &stamp);
    if (!doc) {
      vesk::WriteStdout(doc.error().message + "\n");
      vesk::ExitNow(1);
    }
    doc->root().Find("users")->Erase(unregUsername);  // an absent name changes nothing
    auto st = coreconf::SaveCoreconf(coreconfFile, *doc, stamp);
    if (st) break;
    const vesk::Error::Kind kind = st.error().kind;
    if (kind == vesk::Error::Kind::kChanged && attempt < coreconf::kRewriteAttempts) continue;
    const bool ours = kind == vesk::Error::Kind::kChanged || kind == vesk::Error::Kind::kLocked ||
                      kind == vesk::Error::Kind::kKeptAside;
    const std::string prefix = ours ? "coreconf error: " : "";
    vesk::WriteStdout(prefix + st.error().message + "\n");
    vesk::ExitNow(1);
  }
  vesk::WriteStdout(unregUsername + " unregistered successfully\n");
  vesk::ExitNow(0);
}

}  // namespace cmd
