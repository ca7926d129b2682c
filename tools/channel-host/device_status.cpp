// The device status of each driver, and its text.
#include "tools/channel-host/device_status.h"

#include <algorithm>
#include <cstdio>

namespace chnhost {

namespace {

std::string seconds(int64_t ns) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f s", static_cast<double>(ns) / 1e9);
  return text;
}

// Whole milliseconds, cut and not rounded: 16999999 ns gives "16 ms".
std::string milliseconds(int64_t ns) { return std::to_string(ns / 1000000) + " ms"; }

}  // namespace

// Must come before the first hand-over, which works out the first stale time from startNs_.
void DeviceWatch::start(int64_t nowNs) { startNs_ = nowNs; }

// The first call fixes which DOFs are inputs, and later calls do not look at the types again. k
// must be below the number of drivers given to the constructor; it is not checked.
void DeviceWatch::handOver(size_t k, const std::vector<DofRecord>& records, const std::vector<int32_t>& fresh,
                           int64_t nowNs) {
  Driver& d = drivers_[k];
  if (!d.sawRecords) {
    d.sawRecords = true;
    d.dofLastNewNs.assign(records.size(), -1);
    d.dofInput.assign(records.size(), 0);
    d.dofStale.assign(records.size(), false);
    for (size_t i = 0; i < records.size(); ++i) {
      d.dofInput[i] = records[i].type == DOF_INPUT ? 1 : 0;
      if (d.dofInput[i] != 0) d.inputs.push_back(static_cast<int32_t>(i));
    }
    d.hasInputs = !d.inputs.empty();
    // An input without a value turns stale once the setting has passed.
    if (d.hasInputs) d.nextStaleNs = startNs_ + silentAfterNs_;
  }
  ++d.cycles;
  // Without the hasInputs test, a driver with no inputs would match here with two empty lists and
  // count as having new values. A partial list, or one in another order, takes the loop below.
  if (d.hasInputs && fresh == d.inputs) {
    // The usual hand-over, every input anew: one mark stands for them all.
    d.allNewNs = nowNs;
    if (d.staleCount != 0) {
      d.dofStale.assign(d.dofStale.size(), false);
      d.staleCount = 0;
      d.staleChanged = true;
    }
    noteNew(d, nowNs);
    return;
  }
  bool anyNew = false;
  const size_t count = d.dofInput.size();
  int64_t* lastNew = d.dofLastNewNs.data();
  for (const int32_t dof : fresh) {
    // A negative index becomes a huge size_t, so the one range test turns it away as well.
    const auto i = static_cast<size_t>(dof);
    // Only the DOFs that were inputs when the driver was first seen count.
    if (i >= count || d.dofInput[i] == 0) continue;
    lastNew[i] = nowNs;
    anyNew = true;
    if (d.staleCount != 0 && d.dofStale[i]) {
      d.dofStale[i] = false;
      --d.staleCount;
      d.staleChanged = true;
    }
  }
  // Counted once per hand-over, however many of its DOFs were new.
  if (anyNew) noteNew(d, nowNs);
}

// Keeping the smaller time may cause a look that is too early, never one too late. With a setting
// of 2 s and nothing pending, a value at 10 s sets 12 s and one at 11 s leaves it; just past 12 s
// refreshStale looks again and moves it to 13 s if that DOF is still fresh.
void DeviceWatch::noteNew(Driver& d, int64_t nowNs) {
  // Values come in time order: one new now runs out no earlier than those before.
  d.nextStaleNs = std::min(d.nextStaleNs, nowNs + silentAfterNs_);
  ++d.cyclesWithNew;
  d.lastNewNs = nowNs;
}

DeviceStatus DeviceWatch::status(size_t k, int64_t nowNs) const {
  const Driver& d = drivers_[k];
  DeviceStatus s;
  s.driver = static_cast<int32_t>(k);
  // Before its first hand-over a driver's DOFs are not known: it counts as
  // one with inputs, which it is unless every DOF is an output.
  s.hasInputs = !d.sawRecords || d.hasInputs;
  s.cycles = d.cycles;
  s.cyclesWithNew = d.cyclesWithNew;
  s.runNs = nowNs - startNs_;
  // Without any value yet, sinceNewNs and lastNewAtNs keep their -1.
  if (d.lastNewNs < 0) {
    s.state = DeviceState::NeverAnswered;
    s.early = s.runNs <= silentAfterNs_;
    return s;
  }
  s.sinceNewNs = nowNs - d.lastNewNs;
  s.lastNewAtNs = d.lastNewNs - startNs_;
  // Exactly the setting still counts as answering; stale() draws the same line.
  s.state = s.sinceNewNs > silentAfterNs_ ? DeviceState::Silent : DeviceState::Answering;
  return s;
}

bool DeviceWatch::stale(size_t k, size_t i, int64_t nowNs) const {
  const Driver& d = drivers_[k];
  if (!d.sawRecords || i >= d.dofInput.size() || d.dofInput[i] == 0) return false;
  const int64_t lastNew = d.lastNew(i);
  // An input that never had a value is timed from the start of the run.
  if (lastNew < 0) return nowNs - startNs_ > silentAfterNs_;
  return nowNs - lastNew > silentAfterNs_;
}

// Past nextStaleNs every mark is worked out anew; before it, only changes that handOver noted are
// reported.
bool DeviceWatch::refreshStale(size_t k, int64_t nowNs) {
  Driver& d = drivers_[k];
  if (nowNs > d.nextStaleNs) {
    // Starts from no deadline, and the loop lowers it to the earliest one among the inputs still
    // fresh. If all are stale it stays at the maximum until noteNew sets one.
    d.nextStaleNs = INT64_MAX;
    d.staleCount = 0;
    for (size_t i = 0; i < d.dofStale.size(); ++i) {
      const bool now = stale(k, i, nowNs);
      if (now != d.dofStale[i]) d.staleChanged = true;
      d.dofStale[i] = now;
      if (now) ++d.staleCount;
      if (d.dofInput[i] != 0 && !now) {
        const int64_t since = d.lastNew(i) < 0 ? startNs_ : d.lastNew(i);
        d.nextStaleNs = std::min(d.nextStaleNs, since + silentAfterNs_);
      }
    }
  }
  // Reading the flag clears it, so a change is reported once, including a mark that handOver took
  // away between two calls.
  const bool changed = d.staleChanged;
  d.staleChanged = false;
  return changed;
}

const char* deviceStateName(DeviceState state) {
  switch (state) {
    case DeviceState::Answering:
      return "answering";
    case DeviceState::Silent:
      return "silent";
    case DeviceState::NeverAnswered:
      break;
  }
  return "never answered";
}

std::string formatDeviceState(const DeviceStatus& s) {
  // Tested before the state, because a driver without inputs also stands at NeverAnswered.
  if (!s.hasInputs) return "no input DOFs";
  switch (s.state) {
    case DeviceState::Answering:
      return "answering, last new value " + milliseconds(s.sinceNewNs) + " ago";
    case DeviceState::Silent:
      return "silent since " + seconds(s.lastNewAtNs) + ", no new value for " + milliseconds(s.sinceNewNs);
    case DeviceState::NeverAnswered:
      break;
  }
  if (s.early) return "waiting for a first value";
  // status() leaves driverFailed false, so this text appears only when the caller has set it.
  if (s.driverFailed) return "no value: the driver failed";
  return "never answered (no value in " + milliseconds(s.runNs) + ")";
}

std::string formatDeviceSummary(const DeviceStatus& s) {
  std::string out = std::to_string(s.cyclesWithNew) + " of " + std::to_string(s.cycles) + " cycles had new values";
  if (!s.hasInputs) return out + " (no input DOFs)";
  switch (s.state) {
    case DeviceState::Answering:
      return out;
    case DeviceState::Silent:
      return out + "; they stopped at " + seconds(s.lastNewAtNs);
    case DeviceState::NeverAnswered:
      break;
  }
  return out + (s.driverFailed ? "; the driver failed before a value came" : "; the device never answered");
}

void writeDeviceJson(JsonWriter& json, const DeviceStatus& s) {
  json.beginObject().key("driver").value(s.driver).key("state").value(s.hasInputs ? deviceStateName(s.state) : "no inputs");
  json.key("msSinceNew");
  // The test for -1 has to come before the division, which would turn it into 0 and read as a
  // value that came just now.
  s.sinceNewNs < 0 ? json.null() : json.value(s.sinceNewNs / 1000000);
  json.key("silentSince");
  // An answering device has a last value time too, but gets null here: the field tells of silence
  // only. For a silent one, 4017000000 ns becomes 4.017.
  if (s.state == DeviceState::Silent) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", static_cast<double>(s.lastNewAtNs) / 1e9);
    json.raw(text);
  } else {
    json.null();
  }
  json.endObject();
}

std::string formatDeviceJson(const DeviceStatus& s) {
  std::string out;
  JsonWriter json(out);
  writeDeviceJson(json, s);
  return out;
}

}  // namespace chnhost
