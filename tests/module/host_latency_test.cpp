// channel-host's latency record: nearest-rank statistics from buckets, so
// its memory does not grow with the length of a run.
#include <gtest/gtest.h>

#include <cstdint>

#include "tools/channel-host/run_summary.h"

namespace {

using chnhost::LatencyRecord;
using chnhost::LatencyStats;

TEST(LatencyRecord, NoSamplesGiveZeros) {
  const LatencyStats s = LatencyRecord{}.stats();
  EXPECT_EQ(s.count, 0);
  EXPECT_EQ(s.medianNs, 0);
  EXPECT_EQ(s.p99Ns, 0);
  EXPECT_EQ(s.maxNs, 0);
}

TEST(LatencyRecord, SmallValuesAreExactByNearestRank) {
  LatencyRecord record;
  for (int64_t ns = 100; ns >= 1; --ns) record.add(ns);
  const LatencyStats s = record.stats();
  EXPECT_EQ(s.count, 100);
  EXPECT_EQ(s.medianNs, 50);
  EXPECT_EQ(s.p99Ns, 99);
  EXPECT_EQ(s.maxNs, 100);
}

TEST(LatencyRecord, LargeValuesLieWithinATenthOfAPercentBelow) {
  LatencyRecord record;
  record.add(150'000);       // 150 us
  record.add(3'000'000'000); // 3 s
  record.add(-5);            // a clock step back counts as 0
  const LatencyStats s = record.stats();
  EXPECT_EQ(s.count, 3);
  EXPECT_LE(s.medianNs, 150'000);
  EXPECT_GT(s.medianNs, 150'000 - 150'000 / 1000);
  EXPECT_LE(s.p99Ns, 3'000'000'000);
  EXPECT_GT(s.p99Ns, 3'000'000'000 - 3'000'000'000 / 1000);
  EXPECT_EQ(s.maxNs, 3'000'000'000);
}

TEST(LatencyRecord, ADayOfSamplesGivesItsRanks) {
  // A day at 60 cycles a second, every latency from 100 us to 200 us alike.
  LatencyRecord record;
  for (int64_t i = 0; i < 5'184'000; ++i) record.add(100'000 + (i * 7919) % 100'000);
  const LatencyStats s = record.stats();
  EXPECT_EQ(s.count, 5'184'000);
  EXPECT_NEAR(static_cast<double>(s.medianNs), 150'000.0, 200.0);
  EXPECT_NEAR(static_cast<double>(s.p99Ns), 199'000.0, 250.0);
  EXPECT_EQ(s.maxNs, 199'999);
}

// The summary's words: the average rate under its own name, latencies in
// us below a millisecond and in ms above, and each driver's values.
TEST(RunSummaryText, NamesTheAverageRateAndGivesLatenciesInTheirUnit) {
  chnhost::RunSummary summary;
  summary.cycles = 120;
  summary.elapsedSeconds = 2.0;
  summary.latency = {120, 266'800, 1'500'000, 801'636'400};
  chnhost::DeviceStatus device;
  device.cycles = 120;
  device.cyclesWithNew = 30;
  device.state = chnhost::DeviceState::Silent;
  device.lastNewAtNs = 484'000'000;
  summary.devices.push_back(device);
  EXPECT_EQ(chnhost::formatSummary(summary),
            "channel-host summary\n"
            "  cycles            : 120\n"
            "  elapsed           : 2.000 s\n"
            "  average rate      : 60.00 cycles/s\n"
            "  hand-over latency : median 266.8 us, p99 1.500 ms, max 801.636 ms\n"
            "  error reports     : 0\n"
            "  values, driver 0  : 30 of 120 cycles had new values; they stopped at 0.484 s\n");
}

}  // namespace
