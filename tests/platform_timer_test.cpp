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

TEST_F(Timer, LateTicksComeAfterwardsSoTheRateHolds) {
  // A waiter that is late now and then (every fifth tick it takes two and a
  // half periods, so two or three ticks fall due meanwhile) still gets one
  // tick per period over time, and never more. Ticks may rightly be dropped
  // only when this thread is held up, beyond its own lateness, long enough
  // for six to fall due between two reads; a run in which it was held up by
  // two periods or more in all proves nothing about the rate, so it is run again.
  constexpr auto kPeriod = 20ms;
  constexpr auto kLate = kPeriod * 5 / 2;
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
    // Periods due by the last tick taken: later ones are not owed yet.
    const long periods = (lastTick - start) / kPeriod;
    EXPECT_LE(ticks, periods);
    if (heldUp < kPeriod * 2) {
      EXPECT_GE(ticks, periods - 3);
      return;
    }
  }
  GTEST_SKIP() << "this thread was held up too long in every run to judge the rate";
}

TEST_F(Timer, AStallGivesAtMostFourExtraTicks) {
  // After ten missed periods only four more come at once; the next waits for
  // the schedule, so it cannot come before the eleventh period, however late
  // this thread runs.
  const auto start = std::chrono::steady_clock::now();
  const uint32_t timer = arm(100);
  ASSERT_NE(timer, 0u);
  std::this_thread::sleep_for(1020ms);  // ten periods go by
  uint32_t id = 0;
  for (int i = 0; i < 5; ++i) ASSERT_EQ(platTimerWait(&id), 1);
  ASSERT_EQ(platTimerWait(&id), 1);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1100ms);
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
