// Summary statistics and their text.
#include "tools/channel-host/summary.h"

#include <algorithm>
#include <cstdio>

#include "tools/channel-host/error_meanings.h"

namespace chnhost {

namespace {

// Turns a finished run's figures into the closing text. computeLatency sorts its own copy of the
// hand-over samples and picks the median and 99th percentile out of it by rank. RunSummary has
// room for that result, and formatSummary prints it among the run's other figures, line by line.
// Nothing is kept between calls.
int64_t rank(const std::vector<int64_t>& sorted, int64_t percent) {
  // Nearest rank: the smallest sample with at least percent% at or below it.
  const int64_t n = static_cast<int64_t>(sorted.size());
  // Adding 99 before the integer division rounds up: 10 samples give (500 + 99) / 100 = 5 for the
  // median and (990 + 99) / 100 = 10 for p99.
  int64_t r = (percent * n + 99) / 100;
  // Ranks count from 1, so n must be at least 1; computeLatency returns before it gets here with
  // an empty list.
  r = std::clamp<int64_t>(r, 1, n);
  return sorted[static_cast<size_t>(r - 1)];
}

std::string microseconds(int64_t ns) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f us", static_cast<double>(ns) / 1000.0);
  return text;
}

}  // namespace

LatencyStats computeLatency(std::vector<int64_t> samplesNs) {
  LatencyStats stats;
  if (samplesNs.empty()) return stats;
  std::sort(samplesNs.begin(), samplesNs.end());
  stats.count = static_cast<int64_t>(samplesNs.size());
  stats.medianNs = rank(samplesNs, 50);
  stats.p99Ns = rank(samplesNs, 99);
  stats.maxNs = samplesNs.back();
  return stats;
}

std::string formatSummary(const RunSummary& summary) {
  char text[256];
  std::string out = "channel-host summary\n";
  std::snprintf(text, sizeof text, "  cycles            : %lld\n", static_cast<long long>(summary.cycles));
  out += text;
  std::snprintf(text, sizeof text, "  elapsed           : %.3f s\n", summary.elapsedSeconds);
  out += text;
  // A run with no measured time shows a rate of 0.00 instead of dividing by zero; 500 cycles in
  // 2.0 s give 250.00.
  const double rate = summary.elapsedSeconds > 0.0 ? static_cast<double>(summary.cycles) / summary.elapsedSeconds : 0.0;
  std::snprintf(text, sizeof text, "  rate achieved     : %.2f cycles/s\n", rate);
  out += text;
  if (summary.latency.count > 0) {
    out += "  hand-over latency : median " + microseconds(summary.latency.medianNs) + ", p99 " +
           microseconds(summary.latency.p99Ns) + ", max " + microseconds(summary.latency.maxNs) + "\n";
  } else {
    out += "  hand-over latency : no hand-overs\n";
  }
  std::snprintf(text, sizeof text, "  error reports     : %lld\n", static_cast<long long>(summary.errorsTaken));
  out += text;
  for (const ReportCount& r : summary.reports) {
    std::snprintf(text, sizeof text, "    driver %d error %d (flags %d) x %lld: %s\n", r.report.driver, r.report.code,
                  r.report.flags, static_cast<long long>(r.count), hostErrorMeaning(r.report.code));
    out += text;
  }
  for (const DriverOutcome& d : summary.drivers) {
    std::snprintf(text, sizeof text, "  driver %-3d pid %-7d: %s\n", d.index, d.pid, d.status.c_str());
    out += text;
  }
  return out;
}

}  // namespace chnhost
