#include "common/wait.h"

#include <gtest/gtest.h>

#include <vector>

namespace vesk {
namespace {

// A clock that moves only when the wait sleeps (and by what a test adds for the work
// between two pauses), and the pauses asked for.
class FakeTime : public ::testing::Test {
 protected:
  static inline uint64_t now = 0;
  static inline std::vector<unsigned> pauses;
  static uint64_t Clock() { return now; }
  static void Sleep(unsigned ms) {
    pauses.push_back(ms);
    now += ms;
  }
  void SetUp() override {
    now = 1000;
    pauses.clear();
    saved_ = {detail::WaitClockMs, detail::WaitSleepMs};
    detail::WaitClockMs = Clock;
    detail::WaitSleepMs = Sleep;
  }
  void TearDown() override {
    detail::WaitClockMs = saved_.first;
    detail::WaitSleepMs = saved_.second;
  }

 private:
  std::pair<uint64_t (*)(), void (*)(unsigned)> saved_;
};

TEST_F(FakeTime, PausesGrowToTheCapAndTheLastOneEndsAtTheBound) {
  BoundedWait wait(WaitPlan{5, 40, 200});
  EXPECT_FALSE(wait.Waited());
  int calls = 0;
  while (wait.Pause()) ++calls;
  EXPECT_TRUE(wait.Waited());
  // 5 + 10 + 20 + 40 + 40 + 40 + 40 = 195, then 5 to reach 200.
  EXPECT_EQ(pauses, (std::vector<unsigned>{5, 10, 20, 40, 40, 40, 40, 5}));
  EXPECT_EQ(calls, 8);
  EXPECT_EQ(now, 1200u);
}

TEST_F(FakeTime, TheBoundCountsTheWorkBetweenPausesToo) {
  BoundedWait wait(WaitPlan{5, 250, 100});
  ASSERT_TRUE(wait.Pause());
  now += 90;  // a slow attempt
  ASSERT_TRUE(wait.Pause());
  EXPECT_EQ(pauses.back(), 5u);  // 10 would pass the bound
  EXPECT_FALSE(wait.Pause());
  EXPECT_EQ(now, 1100u);
}

TEST_F(FakeTime, TheBoundStartsAtTheFirstPauseNotAtConstruction) {
  BoundedWait wait(WaitPlan{5, 250, 100});
  now += 5000;  // time before the first failure
  EXPECT_TRUE(wait.Pause());
  EXPECT_EQ(pauses, std::vector<unsigned>{5});
}

// The held-file plan: about 10 s in all, pauses no longer than a quarter of a second.
TEST_F(FakeTime, HeldFileWaitEndsWithinTenSeconds) {
  BoundedWait wait;
  while (wait.Pause()) {
  }
  EXPECT_EQ(now - 1000, 10000u);
  for (unsigned p : pauses) EXPECT_LE(p, 250u);
  EXPECT_EQ(pauses.front(), 5u);
}

// The real clock and sleep: a pause sleeps.
TEST(BoundedWaitReal, APauseSleeps) {
  const uint64_t start = detail::WaitClockMs();
  BoundedWait wait(WaitPlan{30, 30, 1000});
  ASSERT_TRUE(wait.Pause());
  EXPECT_GE(detail::WaitClockMs() - start, 25u);  // a system timer tick may round it
}

}  // namespace
}  // namespace vesk
