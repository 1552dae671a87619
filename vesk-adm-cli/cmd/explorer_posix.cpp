#include "vesk-adm-cli/cmd/tree.h"

namespace cmd {

// There is no desktop shell that starts console programs by a double-click here.
std::optional<std::string> ParentProcessName() { return std::nullopt; }

}  // namespace cmd
