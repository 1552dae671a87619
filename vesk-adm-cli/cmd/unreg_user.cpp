// unreg: removes one account by name and writes the document back.
#include "common/console.h"
#include "vesk-adm-cli/cmd/cmd.h"
#include "vesk-adm-cli/coreconf/coreconf.h"

namespace cmd {

void unregUser() {
  auto doc = coreconf::GetUsers(coreconfFile);
  if (!doc) {
    vesk::WriteStdout(doc.error().message + "\n");
    vesk::ExitNow(1);
  }
  coreconf::json::Value* users = doc->root().Find("users");
  users->Erase(unregUsername);  // an absent name changes nothing
  if (auto st = coreconf::SaveCoreconf(coreconfFile, *doc, *users); !st) {
    vesk::WriteStdout(st.error().message + "\n");
    vesk::ExitNow(1);
  }
  vesk::WriteStdout(unregUsername + " unregistered successfully\n");
  vesk::ExitNow(0);
}

}  // namespace cmd
