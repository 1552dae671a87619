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

// Windows only. The \\?\ form of an absolute path, which the wide file functions take
// beyond MAX_PATH: "C:\a" gives "\\?\C:\a", "\\host\share\a" gives "\\?\UNC\host\share\a".
// The system takes that form literally, so the path must already be full and clean
// (backslashes only, no "." or ".."). A relative path, and one already in the extended
// (\\?\) or device (\\.\) form, is returned unchanged.
std::string ExtendedForm(std::string_view p);
// The ordinary form of a \\?\ path (as a path read back from an open file comes):
// "\\?\C:\a" gives "C:\a", "\\?\UNC\host\share\a" gives "\\host\share\a"; any other
// path is returned unchanged.
std::string OrdinaryForm(std::string_view p);

}  // namespace vesk::path
