// DOF access and the time base against a real arena: bad indexes, the
// getters' results, stamping on the host's time scale (also after the host
// moved its base), time corrections and sample queueing for buffering.
// Times are compared within the clock's 1 ms resolution plus slack for the
// test's own run time; nothing here measures speed.
#include <sys/time.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/hostlink_host.h"

using namespace hostlinktest;

namespace {

// The clock's 1 ms resolution, with room for float rounding.
constexpr float CLOCK_SLACK = 0.002f;

// The host's time base, seconds before now.
void setBaseAgo(TestHost& host, double secondsAgo) {
  timeval now{};
  gettimeofday(&now, nullptr);
  const double base = static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_usec) * 1e-6 - secondsAgo;
  host.arena()->timeBaseSec = static_cast<int32_t>(std::floor(base));
  host.arena()->timeBaseUsec = static_cast<int32_t>((base - std::floor(base)) * 1e6);
}

class HostLinkDofs : public HostLinkTest {
 protected:
  // Attaches to a host whose base lies secondsAgo in the past, and runs
  // one cycle so the local table holds the host's records.
  TestHost& attachWithBase(double secondsAgo) {
    TestHost& host = makeHost();
    baseSetAt_ = std::chrono::steady_clock::now();
    setBaseAgo(host, secondsAgo);
    EXPECT_TRUE(driverAttach());
    getOp(HOST_CMD_NONE);
    return host;
  }
  // A time that was atBase when the base was set: it has moved on since by
  // no more than the time this test has run, however busy the machine.
  void expectTimeFrom(float time, float atBase, const std::string& what) const {
    const float ran = std::chrono::duration<float>(std::chrono::steady_clock::now() - baseSetAt_).count();
    EXPECT_GE(time, atBase - CLOCK_SLACK) << what;
    EXPECT_LE(time, atBase + ran + CLOCK_SLACK) << what;
  }
  std::chrono::steady_clock::time_point baseSetAt_;
};

struct BadIndexCase {
  const char* call;
  std::function<int()> run;
  int result;
  int code;
};

TEST_F(HostLinkDofs, BadIndexesAreReportedAndChangeNothing) {
  float out = 5.0f;
  const std::vector<BadIndexCase> cases = {
      {"GetDofType(-1)", [] { return ZEV_driverGetDofType(-1); }, -1, 20},
      {"GetDofType(6)", [] { return ZEV_driverGetDofType(6); }, -1, 20},
      {"GetDofActive(-1)", [] { return ZEV_driverGetDofActive(-1); }, -1, 21},
      {"GetDofActive(6)", [] { return ZEV_driverGetDofActive(6); }, -1, 21},
      {"GetDofValue(6)", [&out] { return ZEV_driverGetDofValue(6, &out); }, 0, 22},
      {"GetDofValue(-1)", [&out] { return ZEV_driverGetDofValue(-1, &out); }, 0, 22},
      {"GetDofTime(6)", [&out] { return ZEV_driverGetDofTime(6, &out); }, 0, 22},
      {"GetDofValue(0, null)", [] { return ZEV_driverGetDofValue(0, nullptr); }, 0, 22},
      {"SetDofValue(6)", [] { return ZEV_driverSetDofValue(6, 1.0f); }, 0, 1},
      {"SetDofValue(-1)", [] { return ZEV_driverSetDofValue(-1, 1.0f); }, 0, 1},
      {"SetDofTime(6)", [] { return ZEV_driverSetDofTime(6, 1.0f); }, 0, 1},
      {"SetDofTime(-1)", [] { return ZEV_driverSetDofTime(-1, 1.0f); }, 0, 1},
  };
  TestHost& host = attachWithBase(0);
  const std::vector<DofRecord> before(hostLink.localDofs, hostLink.localDofs + hostLink.dofCount);
  hostLink.lastStamp = 12.0f;
  for (const BadIndexCase& c : cases) {
    out = 5.0f;
    host.arena()->errorFlags = 0;
    EXPECT_EQ(c.run(), c.result) << c.call;
    EXPECT_EQ(host.arena()->errorFlags, 5) << c.call;
    EXPECT_EQ(host.arena()->errorCode, c.code) << c.call;
    EXPECT_EQ(host.arena()->errorDriver, 3) << c.call;
    const std::string call = c.call;
    const bool zeroesOutput = call.rfind("GetDofValue", 0) == 0 || call.rfind("GetDofTime", 0) == 0;
    if (zeroesOutput && call.find("null") == std::string::npos) {
      EXPECT_EQ(out, 0.0f) << c.call << ": the output is zeroed";
    }
  }
  EXPECT_EQ(std::memcmp(before.data(), hostLink.localDofs, before.size() * sizeof(DofRecord)), 0);
  EXPECT_EQ(hostLink.lastStamp, 12.0f);
}

TEST_F(HostLinkDofs, GettersReadTheLocalRecord) {
  TestHost& host = makeHost();
  host.dof(1).active = -2;
  host.dof(1).value = 3.5f;
  host.dof(1).time = 0.25f;
  host.dof(2).active = 0;
  ASSERT_TRUE(driverAttach());
  getOp(HOST_CMD_NONE);
  EXPECT_EQ(ZEV_driverGetDofType(0), DOF_INPUT);
  EXPECT_EQ(ZEV_driverGetDofType(5), DOF_OUTPUT);
  EXPECT_EQ(ZEV_driverGetDofActive(1), -2) << "sign-extended";
  EXPECT_EQ(ZEV_driverGetDofActive(2), 0);
  float value = 0, time = 0;
  EXPECT_EQ(ZEV_driverGetDofValue(1, &value), 1);
  EXPECT_EQ(value, 3.5f);
  EXPECT_EQ(ZEV_driverGetDofTime(1, &time), 1);
  EXPECT_EQ(time, 0.25f);
  EXPECT_EQ(host.arena()->errorFlags, 0);
}

TEST_F(HostLinkDofs, WithoutStampingAValueHasTimeZero) {
  TestHost& host = attachWithBase(3.0);
  host.arena()->timeStamping = 0;
  getOp(HOST_CMD_NONE);
  hostLink.lastStamp = 9.0f;
  EXPECT_EQ(ZEV_driverSetDofValue(0, 1.0f), 1);
  float time = -1;
  EXPECT_EQ(ZEV_driverGetDofTime(0, &time), 2);
  EXPECT_EQ(time, 0.0f);
  EXPECT_EQ(hostLink.lastStamp, 0.0f);
}

TEST_F(HostLinkDofs, StampsAreHostTimeWhateverTheStartValue) {
  for (float start : {0.0f, 10.0f, -4.0f}) {
    attachWithBase(2.5);
    ZEV_driverInitTime(start);
    EXPECT_EQ(ZEV_driverSetDofValue(0, 1.0f), 1);
    float time = 0;
    EXPECT_EQ(ZEV_driverGetDofTime(0, &time), 2);
    expectTimeFrom(time, 2.5f, "start " + std::to_string(start));
    EXPECT_EQ(hostLink.lastStamp, time);
    resetKit();
  }
}

// Values set while a stamp is held (a batch that arrived together) carry
// the stamp read when it was held, even once the clock has moved on; once
// let go, a value is stamped with the time of its setting again.
TEST_F(HostLinkDofs, AHeldStampIsEveryValuesUntilItIsLetGo) {
  attachWithBase(1.0);
  driverHoldStamp(true);
  const float held = hostLink.heldStamp;
  expectTimeFrom(held, 1.0f, "the held stamp is the host time of its holding");
  // The clock moves in whole milliseconds: wait (bounded) until it has.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ZEV_driverGetTime() - hostLink.timeStart + hostLink.timeOffset <= held &&
         std::chrono::steady_clock::now() < end) {
  }
  float time = 0;
  for (int dof : {0, 1}) {
    EXPECT_EQ(ZEV_driverSetDofValue(dof, 1.0f), 1);
    EXPECT_EQ(ZEV_driverGetDofTime(dof, &time), 2);
    EXPECT_EQ(time, held) << "DOF " << dof;
  }
  driverHoldStamp(false);
  EXPECT_EQ(ZEV_driverSetDofValue(2, 1.0f), 1);
  EXPECT_EQ(ZEV_driverGetDofTime(2, &time), 2);
  EXPECT_GT(time, held);
  EXPECT_EQ(hostLink.lastStamp, time);
}

// Values set one after another share one clock reading, but only within a
// run: every time or cycle operation between two values ends it, and so
// does the run's length. Each case sets DOF 0, lets 5 ms pass, ends the run
// its way and sets DOF 1, which must carry a time of its own.
struct RunEndCase {
  const char* by;
  std::function<void()> end;
};

TEST_F(HostLinkDofs, AValueAfterTheEndOfARunIsStampedAnew) {
  const std::vector<RunEndCase> cases = {
      {"reading the driver's time", [] { ZEV_driverGetTime(); }},
      {"setting a time", [] { ZEV_driverSetDofTime(4, 1.0f); }},
      {"restarting the time scale", [] { ZEV_driverInitTime(3.0f); }},
      {"a held stamp let go", [] { driverHoldStamp(false); }},
      {"the next cycle", [this] {
         ZEV_driverSendData();
         getOp(HOST_CMD_NONE);
       }},
      {"the run's length",
       [] {
         for (int i = 1; i < STAMP_RUN_VALUES; ++i) ZEV_driverSetDofValue(2, 1.0f);
       }},
  };
  for (const RunEndCase& c : cases) {
    attachWithBase(1.0);
    float first = 0;
    float second = 0;
    ZEV_driverSetDofValue(0, 1.0f);
    ZEV_driverGetDofTime(0, &first);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    c.end();
    ZEV_driverSetDofValue(1, 1.0f);
    ZEV_driverGetDofTime(1, &second);
    // At least 5 ms later, less the clock's resolution.
    EXPECT_GE(second - first, 0.004f - 1e-4f) << c.by;
    resetKit();
  }
}

// A driver that paused within a run once has every value stamped on its
// own from then on: the close of the run at its hand-over sees the clock
// moved on by more than a run takes.
TEST_F(HostLinkDofs, AfterAPauseWithinARunEachValueIsStampedOnItsOwn) {
  attachWithBase(1.0);
  ZEV_driverSetDofValue(0, 1.0f);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ZEV_driverSetDofValue(1, 1.0f);
  ZEV_driverSendData();
  for (int cycle = 0; cycle < 2; ++cycle) {
    getOp(HOST_CMD_NONE);
    float first = 0;
    float second = 0;
    ZEV_driverSetDofValue(0, 1.0f);
    ZEV_driverGetDofTime(0, &first);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ZEV_driverSetDofValue(1, 1.0f);
    ZEV_driverGetDofTime(1, &second);
    EXPECT_GE(second - first, 0.004f - 1e-4f) << "cycle " << cycle;
    ZEV_driverSendData();
  }
}

TEST_F(HostLinkDofs, DriverTimeStartsAtTheInitValue) {
  attachWithBase(0);
  expectTimeFrom(ZEV_driverGetTime(), 0.0f, "attach starts driver time at 0");
  ZEV_driverInitTime(10.0f);
  expectTimeFrom(ZEV_driverGetTime(), 10.0f, "from the init value");
  EXPECT_EQ(hostLink.timeStart, 10.0f);
}

TEST_F(HostLinkDofs, MovedBaseIsTakenOnlyWhenBufferingStarts) {
  TestHost& host = attachWithBase(5.0);
  expectTimeFrom(hostLink.timeOffset, 5.0f, "the offset taken at attach");
  host.arena()->timeBaseSec += 6;
  getOp(HOST_CMD_NONE);
  ZEV_driverSetDofValue(0, 1.0f);
  float time = 0;
  ZEV_driverGetDofTime(0, &time);
  expectTimeFrom(time, 5.0f, "still measured from the old base");
  ZEV_driverSendData();
  getOp(HOST_CMD_BUFFER);
  ZEV_driverSetDofValue(0, 1.0f);
  ZEV_driverGetDofTime(0, &time);
  expectTimeFrom(time, -1.0f, "the new base, taken when buffering began");
}

TEST_F(HostLinkDofs, BufferedValuesAreQueuedWithSampleTime) {
  TestHost& host = attachWithBase(1.0);
  host.arena()->bufferFlags[10 + 3] = 1;
  host.arena()->sampleTimeOffset = 50.0f;
  ZEV_driverSetDofValue(3, 1.0f);
  EXPECT_EQ(hostLink.bufferQueues.heads[3].count, 0) << "not buffering yet";
  getOp(HOST_CMD_BUFFER);
  ZEV_driverSetDofValue(3, 2.0f);
  ZEV_driverSetDofValue(2, 2.0f);  // not buffered
  EXPECT_EQ(hostLink.bufferQueues.heads[3].count, 2);
  EXPECT_EQ(hostLink.bufferQueues.heads[2].count, 0);
  float value = 0, time = 0;
  int32_t counter = -1;
  ASSERT_EQ(fastqGetLast(&hostLink.bufferQueues, 3, &value, &time, &counter), 1);
  EXPECT_EQ(value, 2.0f);
  EXPECT_EQ(time, 50.0f + hostLink.localDofs[3].time);
  EXPECT_EQ(counter, 0);
  // A time correction rewrites the queued sample on the host scale.
  EXPECT_EQ(ZEV_driverSetDofTime(3, 0.5f), 1);
  ASSERT_EQ(fastqGetLast(&hostLink.bufferQueues, 3, &value, &time, &counter), 1);
  EXPECT_EQ(value, 2.0f);
  EXPECT_NEAR(time, 50.0f + 0.5f + hostLink.timeOffset, 0.001f);
  EXPECT_EQ(hostLink.bufferQueues.heads[3].count, 2) << "rewritten, not appended";
}

TEST_F(HostLinkDofs, TimeCorrections) {
  TestHost& host = attachWithBase(0);
  host.arena()->bufferFlags[10 + 1] = 1;
  ZEV_driverSetDofValue(0, 1.0f);
  ZEV_driverSetDofValue(1, 1.0f);
  // Unbuffered, no take: kept exactly as given, even before the base.
  EXPECT_EQ(ZEV_driverSetDofTime(0, -3.0f), 1);
  float time = 0;
  EXPECT_EQ(ZEV_driverGetDofTime(0, &time), 2) << "written is unchanged";
  EXPECT_EQ(time, -3.0f);
  EXPECT_EQ(hostLink.lastStamp, -3.0f);
  // Buffered: converted to host time, never before the base.
  EXPECT_EQ(ZEV_driverSetDofTime(1, -3.0f), 1);
  ZEV_driverGetDofTime(1, &time);
  EXPECT_EQ(time, 0.0f);
  EXPECT_EQ(hostLink.lastStamp, 0.0f);
  EXPECT_EQ(ZEV_driverSetDofTime(1, 2.0f), 1);
  ZEV_driverGetDofTime(1, &time);
  EXPECT_NEAR(time, 2.0f + hostLink.timeOffset, 0.0001f);
  ZEV_driverSendData();
  EXPECT_EQ(host.arena()->writeTime, hostLink.lastStamp) << "the latest stamp goes to writeTime";
}

TEST(HostLinkClock, ReadsWholeMillisecondsAndTheZone) {
  EXPECT_EQ(readClock(nullptr, nullptr), -1);
  ClockReading reading{-1, -1};
  ClockZone zone{-9999, -1};
  // The system clock's own seconds: time() may lag them by a few milliseconds.
  const auto systemSeconds = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const auto before = systemSeconds();
  EXPECT_EQ(readClock(&reading, &zone), 0);
  const auto after = systemSeconds();
  EXPECT_GE(reading.sec, before);
  EXPECT_LE(reading.sec, after);
  EXPECT_GE(reading.usec, 0);
  EXPECT_LT(reading.usec, 1000000);
  EXPECT_EQ(reading.usec % 1000, 0) << "millisecond resolution";
  EXPECT_TRUE(zone.dstFlag == 0 || zone.dstFlag == 1);
  EXPECT_GE(zone.minutesWest, -24 * 60);
  EXPECT_LE(zone.minutesWest, 24 * 60);
  EXPECT_EQ(readClock(&reading, nullptr), 0);
}

}  // namespace
