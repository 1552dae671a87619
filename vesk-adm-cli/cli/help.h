// Pieces of the command tree's help screens (Command::HelpString, Command::UsageString),
// exposed for tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vesk-adm-cli/cli/flags.h"

namespace cli {

// The flag listing used by help: one line per flag, help texts aligned.
std::string FlagUsages(const std::vector<Flag*>& flags);
std::string TrimRightSpace(std::string_view s);

}  // namespace cli
