#include <unistd.h>

#include <chrono>
#include <thread>

#include "common/process.h"

namespace vesk {

void ExitNow(int status) { ::_exit(status); }

void SleepMilliseconds(unsigned milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

std::optional<std::string> ParentProcessName() { return std::nullopt; }

}  // namespace vesk
