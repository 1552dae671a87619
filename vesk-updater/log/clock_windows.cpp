#include "vesk-updater/log/clock.h"

namespace vesk::logging {

bool LocalTime(std::time_t t, std::tm* out) { return localtime_s(out, &t) == 0; }
std::time_t UtcOf(std::tm* tm) { return _mkgmtime(tm); }

}  // namespace vesk::logging
