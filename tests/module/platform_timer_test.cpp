// The per-thread queue of periodic timers.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <set>
#include <thread>

#include "platform/platform.h"

namespace {

using namespace std::chrono_literals;

// A wait that never returns kills the program instead of hanging the run.
class Timer : public ::testing::Test {
 protected:
  void SetUp() override { alarm(30); }
  void TearDown() override {
    for (uint32_t id : armed_) platTimerKill(id);
    alarm(0);
  }
  uint32_t arm(uint32_t ms) {
    const uint32_t id = platTimerArm(ms);
    if (id != 0) armed_.insert(id);
    return id;
  }
  void kill(uint32_t id) {
    EXPECT_TRUE(platTimerKill(id));
    armed_.erase(id);
  }
  std::set<uint32_t> armed_;
};

TEST_F(Timer, WaitWithoutAnArmedTimerReturnsZero) {
  uint32_t id = 77;
  EXPECT_EQ(platTimerWait(&id), 0);
  EXPECT_EQ(id, 77u);
}

TEST_F(Timer, ArmedTimerTicksAgainAndAgainUntilKilled) {
  const uint32_t timer = arm(5);
  ASSERT_NE(timer, 0u);
  for (int tick = 0; tick < 5; ++tick) {
    uint32_t id = 0;
    ASSERT_EQ(platTimerWait(&id), 1) << tick;
    EXPECT_EQ(id, timer);
  }
  kill(timer);
  uint32_t id = 0;
  EXPECT_EQ(platTimerWait(&id), 0);
  EXPECT_FALSE(platTimerKill(timer));  // killed once only
}

TEST_F(Timer, TickComesAfterThePeriod) {
  const auto start = std::chrono::steady_clock::now();
  const uint32_t timer = arm(60);
  ASSERT_NE(timer, 0u);
  uint32_t id = 0;
  ASSERT_EQ(platTimerWait(&id), 1);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms);
}

TEST_F(Timer, ATickThatFellDueWhileLateComesAtOnceSoTheRateHolds) {
  // A waiter that is late now and then (every fifth tick it takes one and a
  // half periods, so one tick falls due meanwhile) still gets one tick per
  // period over time, and never more. A tick may rightly be lost only when
  // this thread is held up, beyond its own lateness, by half a period or more
  // in all; a run in which it was held up that long proves nothing about the
  // rate, so it is run again.
  constexpr auto kPeriod = 20ms;
  constexpr auto kLate = kPeriod * 3 / 2;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const auto start = std::chrono::steady_clock::now();
    const uint32_t timer = arm(20);
    ASSERT_NE(timer, 0u);
    long ticks = 0;
    uint32_t id = 0;
    auto lastTick = start;
    auto slept = 0ms;
    std::chrono::steady_clock::duration heldUp{};
    while (lastTick - start < 1000ms) {
      ASSERT_EQ(platTimerWait(&id), 1);
      const auto now = std::chrono::steady_clock::now();
      // A tick is due at most one period after the last one, or at once after the sleep.
      heldUp += std::max<std::chrono::steady_clock::duration>(now - lastTick - slept - kPeriod, 0ms);
      lastTick = now;
      ++ticks;
      slept = ticks % 5 == 0 ? kLate : 0ms;
      std::this_thread::sleep_for(slept);
    }
    kill(timer);
    // Periods due by the last tick taken: later ones are not due yet.
    const long periods = (lastTick - start) / kPeriod;
    EXPECT_LE(ticks, periods);
    if (heldUp < kPeriod / 2) {
      EXPECT_GE(ticks, periods - 1);
      return;
    }
  }
  GTEST_SKIP() << "this thread was held up too long in every run to judge the rate";
}

TEST_F(Timer, AStallGivesOneTickAtOnceAndTheGridGoesOn) {
  // Armed at 0 with a 200 ms period, the waiter comes back at 500 ms: the
  // ticks of 200 and 400 give one tick at once, and the next comes on the
  // grid from arming, at 600 ms: never before (no ticks owed for a burst),
  // and not a whole period after the late one (the grid is not restarted).
  // Only the lower bound holds however busy the machine; a run in which this
  // thread was held up past the upper ones is run again, while a restarted
  // grid or a lost tick fails every run.
  constexpr auto kPeriod = 200ms;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const auto start = std::chrono::steady_clock::now();
    const uint32_t timer = arm(200);
    ASSERT_NE(timer, 0u);
    std::this_thread::sleep_for(kPeriod * 5 / 2);
    const auto back = std::chrono::steady_clock::now();
    uint32_t id = 0;
    ASSERT_EQ(platTimerWait(&id), 1);
    const auto first = std::chrono::steady_clock::now();
    ASSERT_EQ(platTimerWait(&id), 1);
    const auto second = std::chrono::steady_clock::now();
    kill(timer);
    EXPECT_GE(second - start, kPeriod * 3) << "one tick at once, the next on the grid";
    if (first - back < kPeriod / 4 && second - first < kPeriod) return;
  }
  ADD_FAILURE() << "in every run either the tick owed by the stall did not come at once "
                   "or the next one came a whole period after it";
}

TEST_F(Timer, SeveralTimersHaveTheirOwnIds) {
  const uint32_t slow = arm(100000);
  const uint32_t fast = arm(5);
  ASSERT_NE(slow, 0u);
  ASSERT_NE(fast, 0u);
  EXPECT_NE(slow, fast);
  uint32_t id = 0;
  ASSERT_EQ(platTimerWait(&id), 1);
  EXPECT_EQ(id, fast);
  kill(fast);
  EXPECT_FALSE(platTimerKill(fast));
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(Timer, TimersBelongToTheThreadThatArmedThem) {
  const uint32_t mine = arm(5);
  ASSERT_NE(mine, 0u);
  int otherWait = -2;
  bool otherKill = true;
  std::thread other([&] {
    uint32_t id = 0;
    otherWait = platTimerWait(&id);
    otherKill = platTimerKill(mine);
  });
  other.join();
  EXPECT_EQ(otherWait, 0);
  EXPECT_FALSE(otherKill);
  uint32_t id = 0;
  EXPECT_EQ(platTimerWait(&id), 1);
  EXPECT_EQ(id, mine);
}

TEST_F(Timer, ZeroPeriodIsRefused) {
  EXPECT_EQ(platTimerArm(0), 0u);
  EXPECT_EQ(errno, EINVAL);
}

}  // namespace
