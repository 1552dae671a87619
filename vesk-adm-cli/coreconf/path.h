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

// Where target's file name starts: after its last separator, or after the drive of
// "C:name" (name in the working directory of drive C:).
size_t FileNameStart(std::string_view target, PathStyle style);

// A file beside target, named after it: its directory part as target has it, then ".",
// target's file name and suffix. The rewrite's temporary file and lock are named so,
// in the form the caller gave the file's path.
std::string BesidePath(std::string_view target, std::string_view suffix, PathStyle style);

// How a 32-bit process on 64-bit Windows names the system directory (as the system
// directory query gives it: the redirector sends it to the 32-bit one) and the alias of
// the native one (Sysnative in the Windows directory). Both empty for any other process.
struct Redirection {
  std::string system;
  std::string native;
};

// A path read back from an open file (in the \\?\ form, naming the native system directory
// for a file in it) as this process can name that file again: in the ordinary form, with
// the system directory named through its native alias under WOW64 (compared ignoring ASCII
// letter case). "\\?\C:\Windows\System32\x" gives "C:\Windows\Sysnative\x" under WOW64.
std::string ReachablePath(std::string_view final_path, const Redirection& redirection);

}  // namespace coreconf
