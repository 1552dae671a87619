#include "vesk-updater/log/clock.h"

namespace logging {

// The 64-bit calls by name, whatever time_t the headers were told to use.
bool LocalTime(std::time_t t, std::tm* out) {
  const __time64_t t64 = t;
  return _localtime64_s(out, &t64) == 0;
}
std::time_t UtcOf(std::tm* tm) { return _mkgmtime64(tm); }

}  // namespace logging
