// The executable search the tools are found with. Pure code: the file system is reached
// only through the injected predicate, so the same rules run, and are tested, everywhere.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace platform {

// How the search sees the system it runs on.
struct SearchSystem {
  // The working directory, searched before PATH.
  std::string workDir;
  // The PATH and PATHEXT variables; nullopt when undefined.
  std::optional<std::string> path;
  std::optional<std::string> pathext;
  // Separator of PATH entries: ';' on Windows, ':' elsewhere.
  char listSeparator = ';';
  // Separator put between a directory and a name: '\\' on Windows, '/' elsewhere.
  char dirSeparator = '\\';
  // True when the path names something that exists and is not a directory.
  std::function<bool(const std::string&)> isFile;
};

// The extensions tried after a name: PATHEXT lower-cased, split at ';', empty entries
// skipped, a '.' put in front where missing. Unset or empty: .com .exe .bat .cmd.
std::vector<std::string> PathExtensions(const std::optional<std::string>& pathext);

// PATH split into its directories, in order. Empty entries are dropped (the working
// directory is searched anyway). Double quotes group an entry that holds the separator
// and are removed, as Windows does with quoted PATH entries.
std::vector<std::string> SplitPathList(std::string_view list, char separator);

// True when the last element of the name holds a '.' (after its last '/', '\\' or ':').
bool HasExtension(std::string_view name);

// Finds the file run for a tool name. A name with ':', '\\' or '/' is a path and is tried
// as it stands; any other name is tried in the working directory, then in each PATH
// directory. In each place the name itself comes first when it has an extension, then the
// name with each PATHEXT extension; the first candidate that isFile accepts is returned.
// Not found: `exec: "<name>": executable file not found in %PATH%`.
vesk::Result<std::string> LookPath(const std::string& name, const SearchSystem& sys);

// The text of the not-found error.
std::string NotFoundText(const std::string& name);

}  // namespace platform
