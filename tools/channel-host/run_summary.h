// The closing summary: cycles, the rate achieved and the hand-over latency.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/channel-host/device_status.h"
#include "tools/channel-host/recordings.h"
#include "tools/channel-host/run_model.h"
#include "tools/channel-host/stage_status.h"

namespace chnhost {

struct LatencyStats {
  int64_t count = 0;
  int64_t medianNs = 0;
  int64_t p99Ns = 0;
  int64_t maxNs = 0;
};

// A run's hand-over latencies as counts in buckets no wider than 1/1024 of
// their value (one nanosecond each below 2048 ns), so a run of any length
// keeps the same few kilobytes instead of every sample.
class LatencyRecord {
 public:
  void add(int64_t ns);
  // Nearest-rank median and 99th percentile, each its bucket's lower edge
  // (within 0.1% below the sample), and the exact maximum; all zero for no
  // samples.
  LatencyStats stats() const;

 private:
  std::vector<uint64_t> counts_;  // by bucket; grows to the largest bucket met
  int64_t count_ = 0;
  int64_t maxNs_ = 0;
};

struct DriverOutcome {
  int32_t index = 0;
  int32_t pid = 0;
  std::string status;  // "exited with code 0", "killed by signal 9", ...
};

struct RunSummary {
  int64_t cycles = 0;
  double elapsedSeconds = 0.0;
  LatencyStats latency;
  int64_t errorsTaken = 0;
  std::vector<ErrorKind> reports;  // one per kind of report
  std::vector<DriverOutcome> drivers;
  std::vector<DeviceStatus> devices;  // per driver started, at the run's end
  std::vector<RecordingOutcome> recordings;  // the takes and flushes asked for
  std::vector<OutputTally> tallies;          // what the outputs that count their traffic sent
  RecentreShown recentre;                    // the live outputs' centre
  StageShown stage;                          // the stage's counts, when a driver told of it
};

// "take walk 1: /tmp/takes/walk.0001/walk: 180 samples"
std::string formatRecording(const RecordingOutcome& recording);

// "  udp 127.0.0.1:9000 : sent 120, dropped 0" (without a line end)
std::string formatTally(const OutputTally& tally);

std::string formatSummary(const RunSummary& summary);

}  // namespace chnhost
