// The extractor's lexical containment rules: whether a path lies inside a directory, how an
// entry name and a link's target text become paths, for POSIX and Windows forms alike.
// Cleaning and joining are vesk::path's.
#pragma once

#include <string>
#include <string_view>

#include "common/path.h"

namespace zip::containment {

using vesk::path::Style;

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
// A name upper-cased as Windows compares file names, for ASCII and Latin-1 letters alone
// (the simple mappings: a-z, U+00E0-U+00FE but U+00F7, U+00B5 and U+00FF); every other
// character, and any byte that is not valid UTF-8, as it is.
std::string FoldCase(std::string_view name);

}  // namespace zip::containment
