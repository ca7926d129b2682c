// Building the run's model.
#include "tools/channel-host/run_model.h"

#include <cstdio>

#include <algorithm>
#include <tuple>

#include "tools/channel-host/error_meanings.h"
#include "tools/channel-host/script.h"

namespace chnhost {

namespace {

// Keeps the figures of a run that the outputs show. The constructor lays out the DOFs of every
// driver once, then completeCycle follows each hand-over to move the counters and the rate.
// Reports go in through addError after completeCycle, because completeCycle empties the cycle's
// error list and would drop a report added before it. The text functions only read the state they
// are given.
constexpr double kRatePeriodSeconds = 1.0;

auto kindKey(const hostcore::HostErrorReport& r) { return std::make_tuple(r.driver, r.code, r.flags); }

}  // namespace

// The order of the tests decides the text: an ended driver shows its ending with the failure in
// brackets, and one marked failed without ever having a pid reads "not started".
std::string driverStateText(const DriverState& d) {
  if (d.ended) return d.ending + (d.failure.empty() ? "" : " (" + d.failure + ")");
  if (d.pid <= 0) return "not started";
  if (d.failed) return "failed: " + d.failure;
  return d.starting.empty() ? "running" : d.starting;
}

std::string driverEndText(const DriverState& d) { return d.ended ? d.ending : "not started"; }

RunModel::RunModel(std::vector<DriverRange> driverRanges, const std::vector<int32_t>& outputDofs,
                   std::vector<std::string> dofNames)
    : ranges(std::move(driverRanges)), names(std::move(dofNames)) {
  for (const DriverRange& range : ranges) {
    for (int32_t i = 0; i < range.dofCount; ++i) {
      const size_t at = static_cast<size_t>(i);
      // Outputs and names go by the position inside a driver's range, so they repeat for each
      // driver: with output 1, ranges starting at 8 and 12 mark DOFs 9 and 13.
      const bool output = std::find(outputDofs.begin(), outputDofs.end(), i) != outputDofs.end();
      dofs.push_back({range.index, range.firstDof + i, at < names.size() ? names[at] : "", output});
    }
    drivers.push_back({range.index, -1, false, "", false, "", ""});
  }
  values.resize(ranges.size());
}

void RunModel::completeCycle(int32_t handedOverCommand, double elapsedSeconds) {
  ++cycle;
  // The name is rebuilt only when the command changes, to spare a string each cycle. The empty
  // test covers the first cycle, whose command may equal the initial 0.
  if (command != handedOverCommand || commandName.empty()) {
    command = handedOverCommand;
    commandName = hostCommandName(command);
  }
  setRate(elapsedSeconds);
  errors.clear();
  // The values a take records: every input DOF written while it runs.
  if (!take.recording) return;
  for (const std::vector<DofRecord>& records : values) {
    for (const DofRecord& r : records) {
      if (r.written != 0 && r.type != DOF_OUTPUT) ++take.samples;
    }
  }
}

void RunModel::endRun(double) {
  errors.clear();
  ended = true;
}

// The table's and the page's rate: the cycles of the last whole second,
// measured again once a second (the summary has the run's average).
void RunModel::setRate(double elapsedSeconds) {
  const int64_t nowNs = static_cast<int64_t>(elapsedSeconds * 1e9);
  // The first mark is the run's start, not the first cycle, so the cycles before this call count
  // too.
  if (rateMarkNs_ < 0) {
    rateMarkNs_ = 0;
    rateMarkCycle_ = 0;
  }
  const double since = static_cast<double>(nowNs - rateMarkNs_) / 1e9;
  if (since < kRatePeriodSeconds) return;
  // Divides by the time really passed, which overshoots the period: 61 cycles in 1.016 s give
  // 60.04, not 61.
  rate = static_cast<double>(cycle - rateMarkCycle_) / since;
  rateMarkNs_ = nowNs;
  rateMarkCycle_ = cycle;
}

bool RunModel::addError(const hostcore::HostErrorReport& report) {
  ++errorReports;
  errors.push_back(report);
  // errorKinds stays sorted by kindKey, so this finds either the kind itself or the place to
  // insert it.
  const auto at = std::lower_bound(errorKinds.begin(), errorKinds.end(), report,
                                   [](const ErrorKind& k, const hostcore::HostErrorReport& r) {
                                     return kindKey(k.report) < kindKey(r);
                                   });
  if (at != errorKinds.end() && kindKey(at->report) == kindKey(report)) {
    ++at->count;
    return false;
  }
  errorKinds.insert(at, {report, 1, hostErrorMeaning(report.code)});
  return true;
}

void RunModel::startTake(const std::string& name, int32_t number) {
  if (take.recording) return;
  take.name = name + " " + std::to_string(number);
  take.recording = true;
  take.samples = 0;
  // The last take's reason must not carry over. The path is not reset here; the caller sets it
  // after this call.
  take.missing.clear();
}

std::string recentreText(const RecentreShown& recentre) {
  char text[128];
  std::snprintf(text, sizeof text, "%s at cycle %lld (%.3f s) by ", recentre.on ? "set" : "cleared",
                static_cast<long long>(recentre.cycle), recentre.seconds);
  return text + recentre.by;
}

void RunModel::askRecentre(bool on, const std::string& by, double elapsedSeconds) {
  ++recentre.changes;
  recentre.on = on;
  // cycle counts completed hand-overs, so a change asked for after 40 of them is numbered 41.
  recentre.cycle = cycle + 1;
  recentre.seconds = elapsedSeconds;
  recentre.by = by;
}

}  // namespace chnhost
