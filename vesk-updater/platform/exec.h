// Running a tool and waiting for it: the part of process control that differs between
// systems (exec_posix.cpp, exec_windows.cpp).
#pragma once

#include <string>
#include <vector>

#include "common/error.h"

namespace platform {

// Starts the file at `path` with the argument vector `argv` (argv[0] is the name the tool
// sees as its own). The child inherits the working directory and environment; its
// standard input and error are the null device, its standard output a pipe that is read
// to the end and dropped while the child runs, so a chatty tool never blocks. Waits for
// the child without a time limit.
// Errors: "fork/exec <path>: <system reason>" when it cannot be started,
// "exit status <n>" when it ends with a status other than 0.
vesk::Status RunAndWait(const std::string& path, const std::vector<std::string>& argv);

// What differs between systems in the executable search: the PATH list separator, the
// directory separator, and the "exists and is not a directory" check.
extern const char kListSeparator;
extern const char kDirSeparator;
bool IsNonDirectory(const std::string& path);

}  // namespace platform
