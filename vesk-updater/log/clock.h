// The system's local-time conversions that the time stamp needs, one file per system.
#pragma once

#include <ctime>

namespace logging {

// The local broken-down time of an instant; false when the system cannot give it.
bool LocalTime(std::time_t t, std::tm* out);
// The instant whose UTC broken-down time is *tm (tm may be normalised in place).
std::time_t UtcOf(std::tm* tm);

}  // namespace logging
