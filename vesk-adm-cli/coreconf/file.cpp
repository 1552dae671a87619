// What both systems' file replacements share: writing the new content, the clock of the waits.
#include "vesk-adm-cli/coreconf/file.h"

#include "common/wait.h"

namespace coreconf {

namespace detail {
uint64_t (*MonotonicMs)() = vesk::SteadyMs;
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
