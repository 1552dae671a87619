// The system's local-time conversions that the time stamp needs, one file per system.
#pragma once

#include <ctime>

// Time stamps past 2038 need a 64-bit time_t: the 32-bit builds ask for it (Linux:
// _TIME_BITS=64; Windows i686: mingw's 64-bit time functions instead of msvcrt's 32-bit ones).
static_assert(sizeof(std::time_t) == 8, "time_t must count seconds in 64 bits");

namespace vesk::logging {

// The local broken-down time of an instant; false when the system cannot give it.
bool LocalTime(std::time_t t, std::tm* out);
// The instant whose UTC broken-down time is *tm (tm may be normalised in place).
std::time_t UtcOf(std::tm* tm);

}  // namespace vesk::logging
