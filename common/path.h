// Lexical path handling for POSIX and Windows forms alike (pure code, testable on any
// host): separators, volume names, cleaning, joining.
#pragma once

#include <string>
#include <string_view>

namespace vesk::path {

enum class Style {
  kPosix,    // "/" separates; "\" is an ordinary character
  kWindows,  // "\" and "/" both separate; written as "\"; "C:" and "\\host\share" volumes
};

bool IsSep(char c, Style s);
char Sep(Style s);
// Length of the leading volume name: "C:" or "\\server\share" on Windows, 0 on POSIX.
size_t VolumeLen(std::string_view p, Style s);
bool IsAbs(std::string_view p, Style s);
// Shortest equivalent form: separators made uniform and single, "." removed, ".."
// resolved lexically (dropped at a root, kept at the start of a relative path), no
// trailing separator. An empty path gives ".".
std::string Clean(std::string_view p, Style s);
// Clean(a + separator + b); a leading separator in b does not make it absolute.
std::string Join(std::string_view a, std::string_view b, Style s);
// Directory part of a cleaned path (Clean of everything before the last separator).
std::string Dir(std::string_view p, Style s);

}  // namespace vesk::path
