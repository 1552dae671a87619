// The measure behind the command tree's suggestions for a mistyped command word
// (Command::SuggestionsFor), exposed for tests.
#pragma once

#include <cstddef>
#include <string_view>

namespace cli {

// Levenshtein distance over bytes, ASCII letters compared without case.
size_t EditDistanceFold(std::string_view a, std::string_view b);

}  // namespace cli
