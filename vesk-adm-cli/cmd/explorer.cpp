#include "vesk-adm-cli/cmd/tree.h"

namespace cmd {

// Exact, case-sensitive comparison of the whole file name: a console started by a
// double-click has the shell itself as its parent.
bool StartedFromExplorer(const std::optional<std::string>& parent_exe_name) {
  return parent_exe_name && *parent_exe_name == "explorer.exe";
}

}  // namespace cmd
