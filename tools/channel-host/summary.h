// The closing summary: cycles, the rate achieved and the hand-over latency.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/hostcore/arena.h"

namespace chnhost {

struct LatencyStats {
  int64_t count = 0;
  int64_t medianNs = 0;
  int64_t p99Ns = 0;
  int64_t maxNs = 0;
};

// Nearest-rank median and 99th percentile; all zero for no samples.
LatencyStats computeLatency(std::vector<int64_t> samplesNs);

struct DriverOutcome {
  int32_t index = 0;
  int32_t pid = 0;
  std::string status;  // "exited with code 0", "killed by signal 9", ...
};

struct ReportCount {
  HostErrorReport report;
  int64_t count = 0;
};

struct RunSummary {
  int64_t cycles = 0;
  double elapsedSeconds = 0.0;
  LatencyStats latency;
  int64_t errorsTaken = 0;
  std::vector<ReportCount> reports;  // one per kind of report
  std::vector<DriverOutcome> drivers;
};

std::string formatSummary(const RunSummary& summary);

}  // namespace chnhost
