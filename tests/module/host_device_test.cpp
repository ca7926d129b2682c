// channel-host's device status: the written marks of each hand-over tell a
// device that answers from one that fell silent or never answered.
#include <gtest/gtest.h>

#include <vector>

#include "tools/channel-host/device_status.h"

namespace {

using chnhost::DeviceState;
using chnhost::DeviceWatch;

// Feeds made-up hand-overs to a DeviceWatch and checks what it concludes about the device behind
// each driver. The watch is told its start time, then gets the records of each cycle with the time
// of that cycle; a status is worked out for whatever moment the caller asks about. No clock is
// read, so the tests choose the times themselves, in nanoseconds, with this constant as one
// millisecond.
constexpr int64_t kMs = 1000000;

// A hand-over of two inputs and an output, with the inputs given as new
// in it: their written marks and the host core's list of them.
struct HandOver {
  std::vector<DofRecord> records;
  std::vector<int32_t> fresh;
};
HandOver records(bool first, bool second) {
  HandOver h{std::vector<DofRecord>(3, DofRecord{}), {}};
  h.records[0].type = DOF_INPUT;
  h.records[1].type = DOF_INPUT;
  h.records[2].type = DOF_OUTPUT;
  h.records[0].written = first ? 1 : 0;
  h.records[1].written = second ? 1 : 0;
  if (first) h.fresh.push_back(0);
  if (second) h.fresh.push_back(1);
  return h;
}
void give(DeviceWatch& watch, size_t k, const HandOver& h, int64_t nowNs) {
  watch.handOver(k, h.records, h.fresh, nowNs);
}

TEST(HostDevice, StatusFollowsTheWrittenMarksOfEachHandOver) {
  struct Case {
    const char* what;
    std::vector<bool> newAt;  // one entry a cycle, 100 ms apart
    int64_t endMs;            // when the status is asked for
    DeviceState state;
    const char* text;
    const char* summary;
    bool fails;
    bool driverFailed = false;
  };
  const Case cases[] = {
      {"answering to the end", {true, true, true, true}, 316, DeviceState::Answering,
       "answering, last new value 16 ms ago", "4 of 4 cycles had new values", false},
      {"some cycles without a new value", {true, false, true, false}, 400, DeviceState::Answering,
       "answering, last new value 200 ms ago", "2 of 4 cycles had new values", false},
      {"stopped, then silent past the setting", {true, true, false, false}, 1200, DeviceState::Silent,
       "silent since 0.100 s, no new value for 1100 ms", "2 of 4 cycles had new values; they stopped at 0.100 s",
       true},
      {"never a value, past the setting", {false, false, false, false}, 1500, DeviceState::NeverAnswered,
       "never answered (no value in 1500 ms)", "0 of 4 cycles had new values; the device never answered", true},
      {"no value yet, within the setting", {false, false}, 900, DeviceState::NeverAnswered,
       "waiting for a first value", "0 of 2 cycles had new values; the device never answered", true},
      // The driver's failure is the run's verdict, not the device's silence.
      {"never a value from a driver that failed", {false, false, false}, 1500, DeviceState::NeverAnswered,
       "no value: the driver failed", "0 of 3 cycles had new values; the driver failed before a value came", false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DeviceWatch watch(1, 1000 * kMs);
    watch.start(0);
    for (size_t n = 0; n < c.newAt.size(); ++n) {
      give(watch, 0, records(c.newAt[n], false), static_cast<int64_t>(n) * 100 * kMs);
    }
    chnhost::DeviceStatus s = watch.status(0, c.endMs * kMs);
    s.driverFailed = c.driverFailed;
    EXPECT_EQ(s.state, c.state);
    EXPECT_EQ(chnhost::formatDeviceState(s), c.text);
    EXPECT_EQ(chnhost::formatDeviceSummary(s), c.summary);
    EXPECT_EQ(DeviceWatch::failed(s), c.fails);
  }
}

TEST(HostDevice, StaleDofsAreTheInputsWithoutANewValueForLongerThanTheSetting) {
  DeviceWatch watch(2, 500 * kMs);
  watch.start(0);
  give(watch, 0, records(true, true), 0);
  give(watch, 1, records(true, false), 0);
  for (int64_t t = 100; t <= 900; t += 100) give(watch, 0, records(true, false), t * kMs);
  // A DOF that was an output when the driver was first seen never counts:
  // driver 1 stays silent.
  HandOver outputToo = records(false, false);
  outputToo.fresh.push_back(2);
  give(watch, 1, outputToo, 900 * kMs);
  const int64_t now = 900 * kMs;
  EXPECT_FALSE(watch.stale(0, 0, now));
  EXPECT_TRUE(watch.stale(0, 1, now)) << "last new at 0 ms";
  EXPECT_FALSE(watch.stale(0, 2, now)) << "an output is never stale";
  EXPECT_FALSE(watch.stale(1, 2, now));
  EXPECT_TRUE(watch.stale(1, 1, now)) << "never written";
  EXPECT_EQ(watch.status(0, now).state, DeviceState::Answering) << "one fresh DOF is an answering device";
  EXPECT_EQ(watch.status(1, now).state, DeviceState::Silent);
}

// A hand-over that brings every input anew is each input's new value,
// and one bringing some of them is theirs alone.
TEST(HostDevice, AHandOverOfEveryInputIsANewValueOfEachOfThem) {
  DeviceWatch watch(1, 500 * kMs);
  watch.start(0);
  give(watch, 0, records(true, false), 0);
  give(watch, 0, records(true, true), 400 * kMs);
  give(watch, 0, records(true, false), 800 * kMs);
  EXPECT_FALSE(watch.stale(0, 1, 800 * kMs)) << "new at 400 ms";
  EXPECT_TRUE(watch.stale(0, 1, 1000 * kMs));
  EXPECT_FALSE(watch.stale(0, 0, 1000 * kMs)) << "new at 800 ms";
  EXPECT_TRUE(watch.stale(0, 0, 1400 * kMs));
}

// The marks kept from cycle to cycle say what stale() says at every step,
// and a refresh reports a change exactly when a mark flipped: DOFs that
// never had a value, fall silent, come back and fall silent again, new
// alone or in a hand-over that brought both.
TEST(HostDevice, KeptStaleMarksFollowEveryTurnOfTheDofs) {
  struct Step {
    int64_t ms;
    bool first;
    bool second;
  };
  const Step steps[] = {{0, false, false}, {300, true, false}, {600, false, false}, {900, false, false},
                        {1000, false, true}, {1400, true, false}, {1600, false, false}, {2100, false, false},
                        {2500, false, false}, {2600, true, true}, {3000, true, false}, {3200, true, false}};
  DeviceWatch watch(1, 500 * kMs);
  watch.start(0);
  std::vector<bool> before;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.ms);
    const int64_t now = step.ms * kMs;
    give(watch, 0, records(step.first, step.second), now);
    const bool changed = watch.refreshStale(0, now);
    const std::vector<bool>& marks = watch.staleMarks(0);
    ASSERT_EQ(marks.size(), 3u);
    for (size_t i = 0; i < marks.size(); ++i) EXPECT_EQ(marks[i], watch.stale(0, i, now)) << "DOF " << i;
    EXPECT_EQ(changed, before.size() == marks.size() && before != marks);
    before = marks;
  }
  // The second's last value came with both at 2600 ms: stale 500 ms on.
  EXPECT_EQ(before, (std::vector<bool>{false, true, false}));
}

TEST(HostDevice, ADriverWithOnlyOutputsNeverFailsAndJsonSaysSo) {
  DeviceWatch watch(1, 1000 * kMs);
  watch.start(0);
  std::vector<DofRecord> outputs(2, DofRecord{});
  for (DofRecord& r : outputs) r.type = DOF_OUTPUT;
  watch.handOver(0, outputs, {}, 0);
  const chnhost::DeviceStatus s = watch.status(0, 5000 * kMs);
  EXPECT_FALSE(DeviceWatch::failed(s));
  EXPECT_EQ(chnhost::formatDeviceJson(s), "{\"driver\":0,\"state\":\"no inputs\",\"msSinceNew\":null,\"silentSince\":null}");

  DeviceWatch silent(1, 1000 * kMs);
  silent.start(0);
  give(silent, 0, records(true, true), 250 * kMs);
  EXPECT_EQ(chnhost::formatDeviceJson(silent.status(0, 2000 * kMs)),
            "{\"driver\":0,\"state\":\"silent\",\"msSinceNew\":1750,\"silentSince\":0.250}");
  EXPECT_EQ(chnhost::formatDeviceJson(silent.status(0, 300 * kMs)),
            "{\"driver\":0,\"state\":\"answering\",\"msSinceNew\":50,\"silentSince\":null}");
}

}  // namespace
