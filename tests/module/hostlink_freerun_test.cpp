// Free-run pacing: the rate handling and period, the DriverInfo's pacing
// fields, the one periodic timer, and the driver semaphore used as a lock.
// The only time check is a lower bound (ticks cannot come early); speed is
// the benchmark's business.
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "tests/hostlink_host.h"

using namespace hostlinktest;

namespace {

struct PeriodCase {
  float rate;
  int result;
  int32_t sec;
  int32_t usec;
  uint32_t ms;
};

TEST(HostLinkFreeRunPeriod, RatesGiveTheirPeriods) {
  const std::vector<PeriodCase> cases = {
      {60.0f, 1, 0, 16666, 16},  {0.5f, 1, 2, 0, 2000},   {1000.0f, 1, 0, 1000, 1},
      {5000.0f, 1, 0, 1000, 1},  {1.0f, 1, 1, 0, 1000},   {0.0f, 0, 7, 7, 7000},
      {-5.0f, 0, 7, 7, 7000},    {std::numeric_limits<float>::quiet_NaN(), 0, 7, 7, 7000},
      // Rates so small that no integer holds their period take the longest timer period.
      {1e-7f, 1, 2147483, 647000, 0x7FFFFFFF},
      {std::numeric_limits<float>::denorm_min(), 1, 2147483, 647000, 0x7FFFFFFF},
      {0x1p-20f, 1, 1048576, 0, 1048576000u},
  };
  for (const PeriodCase& c : cases) {
    hostLink.freeRunPeriod = {7, 7};  // what a refused rate must leave alone
    EXPECT_EQ(driverSetFreeRun(c.rate), c.result) << c.rate;
    EXPECT_EQ(hostLink.freeRunPeriod.sec, c.sec) << c.rate;
    EXPECT_EQ(hostLink.freeRunPeriod.usec, c.usec) << c.rate;
    EXPECT_EQ(driverFreeRunPeriodMs(), c.ms) << c.rate;
  }
  hostLink.freeRunPeriod = {0, 0};
}

class HostLinkFreeRun : public HostLinkTest {
 protected:
  TestHost& attachFree(float rate) {
    HostSetup setup;
    setup.freeRun = 1;
    setup.freeRunRate = rate;
    return attachTo(setup);
  }
  // One free-running cycle; the driver semaphore must be free afterwards.
  void cycle(TestHost& host) {
    EXPECT_EQ(getOp(HOST_CMD_NONE), DRIVER_OP_NONE);
    EXPECT_EQ(ZEV_driverSendData(), 1);
    EXPECT_EQ(drain(host.hostSemaFd()), 0);
    EXPECT_EQ(drain(host.driverSemaFd()), 1) << "the lock is given back";
    post(host.driverSemaFd());
  }
};

struct PacingCase {
  float arenaRate;
  int pacing;
  float pacingRate;
  float kitRate;
  uint32_t periodMs;
};

TEST_F(HostLinkFreeRun, AttachSetsPacingFromTheArena) {
  const std::vector<PacingCase> cases = {
      {60.0f, 2, 60.0f, 60.0f, 16},
      {5000.0f, 2, 5000.0f, 5000.0f, 1},
      {-5.0f, 1, 0.0f, 0.0f, 0},
      {0.0f, 1, 0.0f, 0.0f, 0},
      {std::numeric_limits<float>::quiet_NaN(), 1, 0.0f, 0.0f, 0},
      {1e-9f, 2, 1e-9f, 1e-9f, 0x7FFFFFFF},
  };
  for (const PacingCase& c : cases) {
    attachFree(c.arenaRate);
    EXPECT_EQ(hostLink.freeRun, 1) << c.arenaRate;
    EXPECT_EQ(driverInfo().pacing, c.pacing) << c.arenaRate;
    EXPECT_EQ(driverInfo().pacingRate, c.pacingRate) << c.arenaRate;
    EXPECT_EQ(hostLink.freeRunRate, c.kitRate) << c.arenaRate;
    EXPECT_EQ(driverFreeRunPeriodMs(), c.periodMs) << c.arenaRate;
    resetKit();
  }
}

TEST_F(HostLinkFreeRun, HostPacedHasNoPacing) {
  HostSetup setup;
  setup.freeRunRate = 60.0f;  // ignored without hostLink.freeRun
  TestHost& host = attachTo(setup);
  host.arena()->freeRun = 3;
  EXPECT_EQ(driverInfo().pacing, 0);
  EXPECT_EQ(driverInfo().pacingRate, 0.0f);
  EXPECT_EQ(hostLink.freeRunRate, 0.0f);
  ZEV_driverReady();
  EXPECT_EQ(host.arena()->freeRun, 0);
  getOp(HOST_CMD_NONE);
  EXPECT_EQ(hostLink.freeRunTimer, 0u);
}

TEST_F(HostLinkFreeRun, OneTimerPacesTheCyclesFromTheFirstGetOp) {
  TestHost& host = attachFree(60.0f);
  EXPECT_EQ(ZEV_driverReady(), 1);
  EXPECT_EQ(host.arena()->freeRun, 1);
  EXPECT_EQ(hostLink.freeRunTimer, 0u) << "Ready arms no timer";
  const int64_t start = platMonotonicNs();
  cycle(host);  // runs at once and arms the timer
  const uint32_t timer = hostLink.freeRunTimer;
  EXPECT_NE(timer, 0u);
  EXPECT_EQ(hostLink.tickPending, 0);
  for (int i = 0; i < 4; ++i) cycle(host);
  EXPECT_EQ(hostLink.freeRunTimer, timer) << "the same timer all along";
  // Four waits for a 16 ms tick each: at least 64 ms, however busy the machine.
  EXPECT_GE(platMonotonicNs() - start, 4 * 16 * 1000000LL);
}

TEST_F(HostLinkFreeRun, AStalledDriverMakesOneCycleAtOnceNotABurst) {
  // At 50 Hz the timer is armed by the first cycle; a driver then held up
  // for 310 ms finds the ticks of 20 to 300 ms gone by. They give one cycle,
  // and the next waits for the grid's tick at 320 ms, however busy the machine.
  TestHost& host = attachFree(50.0f);
  ZEV_driverReady();
  const int64_t start = platMonotonicNs();
  cycle(host);
  platSleepMs(310);
  cycle(host);
  cycle(host);
  EXPECT_GE(platMonotonicNs() - start, 320 * 1000000LL) << "no owed cycles after the stall";
}

TEST_F(HostLinkFreeRun, FastRateUsesTheOneMillisecondTimer) {
  TestHost& host = attachFree(5000.0f);
  for (int i = 0; i < 3; ++i) cycle(host);
  EXPECT_NE(hostLink.freeRunTimer, 0u);
  EXPECT_EQ(driverFreeRunPeriodMs(), 1u);
}

TEST_F(HostLinkFreeRun, WithoutARateTheLockIsUsedButNoTimer) {
  TestHost& host = attachFree(-5.0f);
  for (int i = 0; i < 3; ++i) cycle(host);
  EXPECT_EQ(hostLink.freeRunTimer, 0u);
  EXPECT_EQ(hostLink.tickPending, 1) << "no tick is ever waited for";
}

TEST_F(HostLinkFreeRun, ExitGivesTheLockBack) {
  for (int command : {HOST_CMD_EXIT, HOST_CMD_QUIT}) {
    TestHost& host = attachFree(0.0f);
    EXPECT_EQ(getOp(command), DRIVER_OP_EXIT);
    EXPECT_EQ(drain(host.driverSemaFd()), 1) << command;
    resetKit();
  }
}

TEST_F(HostLinkFreeRun, DeadHostStillWaitsForTicksButNotTheLock) {
  TestHost& host = attachFree(1000.0f);
  cycle(host);
  host.arena()->hostCommand = HOST_CMD_DEAD;
  EXPECT_EQ(ZEV_driverGetOp(), DRIVER_OP_NONE);
  EXPECT_EQ(ZEV_driverSendData(), 0);
  EXPECT_EQ(drain(host.driverSemaFd()), 1) << "the lock was neither taken nor given";
}

}  // namespace
