// The process's life: its entry, its pauses, its end, and who started it.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vesk {

// The program's entry: each program defines it. args[0] is the program name exactly as
// the process was started; the rest are the arguments, all as UTF-8.
int ProgramMain(std::vector<std::string>& args);

// Ends the process at once with the status: no destructors, no atexit handlers,
// safe from any thread.
[[noreturn]] void ExitNow(int status);

// Lets the calling thread sleep for about that many milliseconds. (On Windows this is the
// system's Sleep: std::this_thread::sleep_for would hand winpthreads a struct timespec of
// another size than the one it was built with; see CMakeLists.txt.)
void SleepMilliseconds(unsigned milliseconds);

// The executable file name (name only) of the process that started this one; nullopt when
// it cannot be found. Always nullopt on systems without a desktop shell that starts
// console programs (the console's check for a start by a double-click).
std::optional<std::string> ParentProcessName();

}  // namespace vesk
