// Placeholder until the command tree is built.
#include "vesk-adm-cli/cmd/cmd.h"

namespace cmd {

void Execute(const std::string& version, const std::vector<std::string>&) { appVersion = version; }

}  // namespace cmd
