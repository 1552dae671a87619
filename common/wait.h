// A bounded wait with growing pauses, for a call that fails only for now: a file another
// program holds for a moment (one that was just ended and is still going away, a scanner
// or an indexer looking at a fresh file). The caller tries, asks Pause() after each
// failure of that kind, and reports the last failure as it is when Pause() says the time
// is up; nothing is logged here.
#pragma once

#include <cstdint>

namespace vesk {

struct WaitPlan {
  unsigned firstPauseMs;  // the first pause; each next one is twice the last
  unsigned maxPauseMs;    // no pause is longer
  uint64_t boundMs;       // no pause ends later than this long after the first one began
};

// The wait for a file another program holds: 10 s at most, pauses of 5, 10, 20 ... ms up to
// 250 ms (so a file let go is taken within a quarter of a second).
inline constexpr WaitPlan kHeldFileWait{5, 250, 10000};

class BoundedWait {
 public:
  explicit BoundedWait(const WaitPlan& plan = kHeldFileWait) : plan_(plan) {}
  // Sleeps the next pause and returns true; returns false without sleeping once the bound
  // has passed. The bound is counted from the first call.
  bool Pause();
  // Whether Pause has been called: whether anything was waited for.
  bool Waited() const { return started_; }

 private:
  WaitPlan plan_;
  bool started_ = false;
  uint64_t start_ = 0;
  uint64_t next_ = 0;
};

// Milliseconds of the system's monotonic clock.
uint64_t SteadyMs();

namespace detail {
// The monotonic clock in milliseconds and the sleep a wait uses; tests may put others in.
extern uint64_t (*WaitClockMs)();
extern void (*WaitSleepMs)(unsigned ms);
}  // namespace detail

}  // namespace vesk
