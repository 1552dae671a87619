// unreg: removes one account by name and writes the document back.
#include "common/process.h"
#include "vesk-adm-cli/cmd/cmd.h"
#include "vesk-adm-cli/coreconf/coreconf.h"

namespace cmd {

void unregUser() {
  // Read, change and write again while another writer replaces or rewrites the file in
  // between: its change is never overwritten, and a removal reported done is in the file.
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
    const bool changed = st.error().kind == vesk::Error::Kind::kChanged;
    if (changed && attempt < coreconf::kRewriteAttempts) continue;
    const std::string prefix = changed ? "coreconf error: " : "";
    vesk::WriteStdout(prefix + st.error().message + "\n");
    vesk::ExitNow(1);
  }
  vesk::WriteStdout(unregUsername + " unregistered successfully\n");
  vesk::ExitNow(0);
}

}  // namespace cmd
