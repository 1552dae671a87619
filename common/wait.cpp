#include "common/wait.h"

#include <algorithm>
#include <chrono>

#include "common/process.h"

namespace vesk {

uint64_t SteadyMs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

namespace detail {
uint64_t (*WaitClockMs)() = SteadyMs;
void (*WaitSleepMs)(unsigned ms) = SleepMilliseconds;
}  // namespace detail

bool BoundedWait::Pause() {
  const uint64_t now = detail::WaitClockMs();
  if (!started_) {
    started_ = true;
    start_ = now;
    next_ = plan_.firstPauseMs;
  }
  const uint64_t spent = now - start_;
  if (spent >= plan_.boundMs) return false;
  // The last pause ends at the bound, not past it.
  const uint64_t pause = std::min(next_, plan_.boundMs - spent);
  next_ = std::min<uint64_t>(next_ * 2, plan_.maxPauseMs);
  detail::WaitSleepMs(static_cast<unsigned>(pause));
  return true;
}

}  // namespace vesk
