// Placeholder until the account commands are built.
#include "vesk-adm-cli/cmd/cmd.h"

namespace cmd {

void listUsers() {}
void unregUser() {}

}  // namespace cmd
