// What the process was given to run in: its environment variables and its working
// directory, as UTF-8.
#pragma once

#include <optional>
#include <string>

#include "common/error.h"

namespace vesk {

// An environment variable as UTF-8; nullopt when it is not defined at all.
std::optional<std::string> GetEnv(const std::string& name);

// The absolute path of the process's working directory.
Result<std::string> WorkingDirectory();

}  // namespace vesk
