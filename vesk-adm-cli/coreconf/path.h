// Lexical joining of paths, for the default coreconf location.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "common/path.h"

namespace coreconf {

using PathStyle = vesk::path::Style;

// The style of the system this build runs on.
PathStyle HostPathStyle();

// The elements joined with the separator (leading empty elements skipped, like an empty
// WINDIR) and cleaned with vesk::path::Clean. A \\host\share volume counts only when the
// first element has it.
std::string JoinPath(PathStyle style, std::initializer_list<std::string_view> elements);

}  // namespace coreconf
