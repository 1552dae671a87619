#include "vesk-updater/log/clock.h"

namespace vesk::logging {

bool LocalTime(std::time_t t, std::tm* out) { return localtime_r(&t, out) != nullptr; }
std::time_t UtcOf(std::tm* tm) { return timegm(tm); }

}  // namespace vesk::logging
