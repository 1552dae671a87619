// Lexical path handling for the extractor: cleaning, joining, containment and link
// targets, for POSIX and Windows forms alike (pure code, testable on any host).
#pragma once

#include <string>
#include <string_view>

namespace zip::pathx {

enum class Style { kPosix, kWindows };

bool IsSep(char c, Style s);
char Sep(Style s);
// Length of the leading volume name: "C:" or "\\server\share" on Windows, 0 on POSIX.
size_t VolumeLen(std::string_view p, Style s);
bool IsAbs(std::string_view p, Style s);
// Shortest equivalent form: separators made uniform and single, "." removed, ".."
// resolved lexically (never above a root). An empty path gives ".".
std::string Clean(std::string_view p, Style s);
// Clean(a + separator + b); a leading separator in b does not make it absolute.
std::string Join(std::string_view a, std::string_view b, Style s);
// Directory part of a cleaned path (Clean of everything before the last separator).
std::string Dir(std::string_view p, Style s);
// path is dir itself or lies below it; character for character, letter case included.
bool Contained(std::string_view path, std::string_view dir, Style s);
// An entry name with both separators read as the style's separator.
std::string EntryName(std::string_view name, Style s);
// Where a link at linkPath with the given target text points: the text (separators read
// as the style's own) taken relative to the link's directory; on Windows a text with a
// leading separator is relative to that directory's drive, a text with a drive is kept.
std::string LinkTarget(std::string_view linkPath, std::string_view text, Style s);
// The target text with every separator written as the style's own.
std::string NativeSeps(std::string_view text, Style s);

}  // namespace zip::pathx
