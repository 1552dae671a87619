// Lexical joining and cleaning of paths, for the default coreconf location.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace coreconf {

enum class PathStyle {
  kWindows,  // "\" and "/" both separate; written as "\"; "C:" and "\\host\share" prefixes
  kPosix,    // "/" separates; "\" is an ordinary character
};

// The style of the system this build runs on.
PathStyle HostPathStyle();

// The elements joined with the separator (leading empty elements skipped, like an empty
// WINDIR) and cleaned: runs of separators become one, "." elements go, ".." removes the
// element before it (at the root it is dropped; at the start of a relative path it stays),
// a trailing separator is dropped. Nothing left gives ".".
std::string JoinPath(PathStyle style, std::initializer_list<std::string_view> elements);
std::string CleanPath(PathStyle style, std::string_view path);

}  // namespace coreconf
