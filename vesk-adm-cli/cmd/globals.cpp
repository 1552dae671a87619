#include "vesk-adm-cli/cmd/cmd.h"

namespace cmd {

std::string appVersion;
std::string coreconfFile;
std::string unregUsername;

}  // namespace cmd
