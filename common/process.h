// The process's own streams, arguments and environment, the same on both systems:
// bytes written as given (binary mode, no "\r" added), UTF-8 inside.
#pragma once

#include <optional>

#include "common/error.h"
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

// Puts standard output and error in binary mode (Windows); no-op elsewhere.
void InitStdio();
// Writes all bytes in as few writes as the system allows (one for a short line).
// Returns false when the stream is closed or the write fails.
bool WriteStdout(std::string_view bytes);
bool WriteStderr(std::string_view bytes);

// An environment variable as UTF-8; nullopt when it is not defined at all.
std::optional<std::string> GetEnv(const std::string& name);

// Ends the process at once with the status: no destructors, no atexit handlers,
// safe from any thread.
[[noreturn]] void ExitNow(int status);

// Lets the calling thread sleep for about that many milliseconds. (On Windows this is the
// system's Sleep: std::this_thread::sleep_for would hand winpthreads a struct timespec of
// another size than the one it was built with; see CMakeLists.txt.)
void SleepMilliseconds(unsigned milliseconds);

// The program's entry: each program defines it. args[0] is the program name exactly as
// the process was started; the rest are the arguments, all as UTF-8.
int ProgramMain(std::vector<std::string>& args);

}  // namespace vesk

namespace vesk {
// The absolute path of the process's working directory.
Result<std::string> WorkingDirectory();
}  // namespace vesk

namespace vesk {
// What a status query of a path finds.
enum class PathState {
  kExists,
  kNotExist,  // the path or one of its directories does not exist
  kOther,     // the query failed for another reason
};
PathState QueryPath(const std::string& path);
}  // namespace vesk
