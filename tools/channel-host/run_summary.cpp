// Summary statistics and their text.
#include "tools/channel-host/run_summary.h"

#include <algorithm>
#include <bit>
#include <cstdio>

#include "tools/channel-host/error_meanings.h"

namespace chnhost {

namespace {

// A bucket holds the values with the same top 11 bits: below 2048 each
// value is a bucket of its own, above that a bucket spans 1/1024 of them.
constexpr int BUCKET_BITS = 10;
// Each shift from 1 up fills this many buckets, one for every value its top 11 bits can take.
constexpr uint64_t BUCKET_SPAN = uint64_t{1} << BUCKET_BITS;

// How many low bits to drop so that at most 11 remain: 5000 needs 13 bits, so 2 are dropped. Zero
// has width 0, and the max keeps the shift from going negative.
int bucketShift(uint64_t ns) {
  const int width = static_cast<int>(std::bit_width(ns));
  return std::max(0, width - (BUCKET_BITS + 1));
}

// From shift 1 on, the shifted value lies in 1024 to 2047, so each shift's buckets follow the last
// one's without gap or overlap: 2047 gives 2047 and 2048 gives 2048. For 5000 the shift is 2 and
// the bucket 2 * 1024 + 1250 = 3298.
size_t bucketOf(uint64_t ns) {
  const int shift = bucketShift(ns);
  return static_cast<size_t>(static_cast<uint64_t>(shift) * BUCKET_SPAN + (ns >> shift));
}

// The inverse of bucketOf, giving the smallest value of a bucket. Both must change together.
int64_t lowerEdge(size_t bucket) {
  if (bucket < 2 * BUCKET_SPAN) return static_cast<int64_t>(bucket);
  // One is taken off because the shifted value itself adds 1024 or more. Bucket 3298 gives 3 - 1 =
  // 2, then (3298 - 2048) << 2 = 5000, the edge for 5000 to 5003.
  const uint64_t shift = bucket / BUCKET_SPAN - 1;
  return static_cast<int64_t>((bucket - shift * BUCKET_SPAN) << shift);
}

// Microseconds below a millisecond, milliseconds above.
std::string duration(int64_t ns) {
  char text[32];
  if (ns >= 1000000) {
    std::snprintf(text, sizeof text, "%.3f ms", static_cast<double>(ns) / 1e6);
  } else {
    std::snprintf(text, sizeof text, "%.1f us", static_cast<double>(ns) / 1000.0);
  }
  return text;
}

// "PATH: DETAIL", or only the detail when there is no file to name.
std::string recordingResult(const RecordingOutcome& r) {
  return r.path.empty() ? r.detail : r.path + ": " + r.detail;
}

}  // namespace

void LatencyRecord::add(int64_t ns) {
  // A negative latency counts as zero; cast to unsigned it would become a huge value and grow the
  // table to match.
  const uint64_t value = ns > 0 ? static_cast<uint64_t>(ns) : 0;
  const size_t bucket = bucketOf(value);
  if (bucket >= counts_.size()) counts_.resize(bucket + 1, 0);
  ++counts_[bucket];
  ++count_;
  // The maximum is taken from the value itself, not its bucket, which keeps it exact.
  maxNs_ = std::max(maxNs_, static_cast<int64_t>(value));
}

LatencyStats LatencyRecord::stats() const {
  LatencyStats stats;
  // Needed before rankOf: with a count of 0 its clamp would have a lower bound above the upper
  // one, which is undefined.
  if (count_ == 0) return stats;
  stats.count = count_;
  stats.maxNs = maxNs_;
  // Nearest rank: the smallest sample with at least percent% at or below it.
  const auto rankOf = [this](int64_t percent) { return std::clamp<int64_t>((percent * count_ + 99) / 100, 1, count_); };
  // Adding 99 before the division rounds the rank up: 5 samples give rank 3 for the median and
  // rank 5 for the 99th percentile.
  const int64_t medianRank = rankOf(50);
  const int64_t p99Rank = rankOf(99);
  int64_t seen = 0;
  for (size_t bucket = 0; bucket < counts_.size(); ++bucket) {
    const int64_t before = seen;
    seen += static_cast<int64_t>(counts_[bucket]);
    // Holds for exactly one bucket, the one whose samples carry the running count up to the rank.
    // An empty bucket leaves the count unchanged and cannot match.
    if (before < medianRank && seen >= medianRank) stats.medianNs = lowerEdge(bucket);
    if (before < p99Rank && seen >= p99Rank) stats.p99Ns = lowerEdge(bucket);
  }
  return stats;
}

// Lines are formatted in a fixed buffer that cuts what does not fit, so several of them format
// only their start there and append text of unknown length as a string. The recentre, listeners
// and link lines appear only when there is something to tell.
std::string formatSummary(const RunSummary& summary) {
  char text[256];
  std::string out = "channel-host summary\n";
  std::snprintf(text, sizeof text, "  cycles            : %lld\n", static_cast<long long>(summary.cycles));
  out += text;
  std::snprintf(text, sizeof text, "  elapsed           : %.3f s\n", summary.elapsedSeconds);
  out += text;
  // A run that never got going has no elapsed time; it shows a rate of 0.00 instead of dividing by
  // zero.
  const double rate = summary.elapsedSeconds > 0.0 ? static_cast<double>(summary.cycles) / summary.elapsedSeconds : 0.0;
  std::snprintf(text, sizeof text, "  average rate      : %.2f cycles/s\n", rate);
  out += text;
  // Without samples the statistics are all zero, which would read as a measured latency of 0.
  if (summary.latency.count > 0) {
    out += "  hand-over latency : median " + duration(summary.latency.medianNs) + ", p99 " +
           duration(summary.latency.p99Ns) + ", max " + duration(summary.latency.maxNs) + "\n";
  } else {
    out += "  hand-over latency : no hand-overs\n";
  }
  std::snprintf(text, sizeof text, "  error reports     : %lld\n", static_cast<long long>(summary.errorsTaken));
  out += text;
  // The counts of the kinds add up to the total above when both come from the run's model, since
  // addError raises both for each report.
  for (const ErrorKind& r : summary.reports) {
    std::snprintf(text, sizeof text, "    driver %d error %d (flags %d) x %lld: %s\n", r.report.driver, r.report.code,
                  r.report.flags, static_cast<long long>(r.count), hostErrorMeaning(r.report.code));
    out += text;
  }
  for (const DeviceStatus& d : summary.devices) {
    std::snprintf(text, sizeof text, "  values, driver %-3d: ", d.driver);
    out += text + formatDeviceSummary(d) + "\n";
  }
  for (const RecordingOutcome& r : summary.recordings) {
    // Padding to 18 characters lines the colon up with the fixed labels above; a longer name
    // pushes it right.
    std::snprintf(text, sizeof text, "  %-18s: ", r.what.c_str());
    out += text + recordingResult(r) + "\n";
  }
  for (const OutputTally& t : summary.tallies) out += formatTally(t) + "\n";
  if (summary.recentre.changes > 0) {
    std::snprintf(text, sizeof text, "  recentre          : %lld %s, the last ", static_cast<long long>(summary.recentre.changes),
                  summary.recentre.changes == 1 ? "change" : "changes");
    out += text + recentreText(summary.recentre) + "\n";
  }
  if (summary.stage.broadcasting) {
    std::snprintf(text, sizeof text, "  listeners         : most %zu at once, %lld joins, ", summary.stage.most,
                  static_cast<long long>(summary.stage.joins));
    out += text;
    if (summary.stage.drops.empty()) out += "no drops";
    for (size_t i = 0; i < summary.stage.drops.size(); ++i) {
      std::snprintf(text, sizeof text, "%s%lld %s", i == 0 ? "drops: " : ", ",
                    static_cast<long long>(summary.stage.drops[i].second), summary.stage.drops[i].first.c_str());
      out += text;
    }
    out += "\n";
  }
  if (summary.stage.link.shown) {
    std::snprintf(text, sizeof text, "  link              : %s, %s, %lld reconnects\n", summary.stage.link.peer.c_str(),
                  summary.stage.link.state.c_str(), static_cast<long long>(summary.stage.link.reconnects));
    out += text;
  }
  for (const DriverOutcome& d : summary.drivers) {
    std::snprintf(text, sizeof text, "  driver %-3d pid %-7d: %s\n", d.index, d.pid, d.status.c_str());
    out += text;
  }
  return out;
}

std::string formatTally(const OutputTally& tally) {
  char text[256];
  std::snprintf(text, sizeof text, "  %-18s: sent %lld, dropped %lld", tally.name.c_str(),
                static_cast<long long>(tally.sent), static_cast<long long>(tally.dropped));
  return tally.why.empty() ? std::string(text) : text + (" (" + tally.why + ")");
}

// For messages outside the summary: the same result text, without the indent and padding.
std::string formatRecording(const RecordingOutcome& recording) {
  return recording.what + ": " + recordingResult(recording);
}

}  // namespace chnhost
