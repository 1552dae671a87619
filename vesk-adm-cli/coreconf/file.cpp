// What both systems' file replacements share: writing the new content, the clock of the waits.
#include "vesk-adm-cli/coreconf/file.h"

#include <chrono>

namespace coreconf {

namespace detail {
namespace {
uint64_t SteadyMs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}
}  // namespace
uint64_t (*MonotonicMs)() = SteadyMs;
}  // namespace detail

bool FileReplacement::Write(std::string_view bytes) {
  if (writeFailed_) return false;
  if (!vesk::WriteAll(Native(), bytes.data(), bytes.size())) {
    writeError_ = vesk::LastOsError("write", Path());
    writeFailed_ = true;
    return false;
  }
  return true;
}

}  // namespace coreconf
