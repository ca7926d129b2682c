// Whether each driver's device answers: which cycles brought a new input
// value (the arena's written marks at hand-over), and since when none came.
// A tracker that never answers or whose cable was pulled hands over the
// same values as a still one; only the written marks tell them apart.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ZEV/hostlink/arena.h"
#include "tools/channel-host/json_writer.h"

namespace chnhost {

enum class DeviceState { Answering, Silent, NeverAnswered };

// One driver's device at a moment of the run.
struct DeviceStatus {
  int32_t driver = 0;
  DeviceState state = DeviceState::NeverAnswered;
  bool hasInputs = true;       // a driver without input DOFs delivers nothing
  int64_t cycles = 0;          // hand-overs seen
  int64_t cyclesWithNew = 0;   // of them, those with a new input value
  int64_t sinceNewNs = -1;     // since the last new value; -1 for none yet
  int64_t lastNewAtNs = -1;    // the last new value's time into the run; -1 for none
  int64_t runNs = 0;           // the run's time at this moment
  bool early = false;          // no value yet, but the silence setting has not passed
  // The driver failed (start-up, death, no hand-over): that, not the
  // device, is why no value came, and it is told on its own.
  bool driverFailed = false;
};

class DeviceWatch {
 public:
  // silentAfterNs: no new value for longer than this is silence.
  DeviceWatch(size_t drivers, int64_t silentAfterNs) : silentAfterNs_(silentAfterNs), drivers_(drivers) {}

  // The run's clock starts; every time below is from here.
  void start(int64_t nowNs);
  // Driver k handed over `records` (its DOFs, as taken from the arena), of
  // which the inputs `fresh` (indexes, as the host core's take gives them)
  // were new. Past the first, a hand-over costs what its new values cost.
  void handOver(size_t k, const std::vector<DofRecord>& records, const std::vector<int32_t>& fresh, int64_t nowNs);

  DeviceStatus status(size_t k, int64_t nowNs) const;
  // Input DOF i of driver k has had no new value for longer than the
  // silence setting (or never had one); outputs are never stale.
  bool stale(size_t k, size_t i, int64_t nowNs) const;
  // Brings driver k's stale marks (one per DOF, as stale() tells) up to
  // now; true when one changed since the last call. The marks are looked
  // at again only once one of them may have run out, so a cycle costs what
  // its new values cost, not a pass over every DOF.
  bool refreshStale(size_t k, int64_t nowNs);
  const std::vector<bool>& staleMarks(size_t k) const { return drivers_[k].dofStale; }
  // The run fails when a driver with inputs never delivered a value or had
  // stopped delivering them at its end, unless the driver itself failed.
  static bool failed(const DeviceStatus& status) {
    return status.hasInputs && status.state != DeviceState::Answering && !status.driverFailed;
  }

 private:
  struct Driver {
    bool sawRecords = false;
    bool hasInputs = false;
    int64_t cycles = 0;
    int64_t cyclesWithNew = 0;
    int64_t lastNewNs = -1;
    // A DOF's last new value came at the later of its own mark and the last
    // hand-over that brought every input anew (-1: never).
    std::vector<int64_t> dofLastNewNs;
    int64_t allNewNs = -1;
    std::vector<uint8_t> dofInput;  // the types when first seen: 1 an input
    std::vector<int32_t> inputs;    // the same as a list, in order
    std::vector<bool> dofStale;
    size_t staleCount = 0;
    int64_t nextStaleNs = INT64_MAX;  // the earliest a fresh input may turn stale
    bool staleChanged = false;
    int64_t lastNew(size_t i) const { return std::max(dofLastNewNs[i], allNewNs); }
  };
  // A hand-over brought driver d a new value now.
  void noteNew(Driver& d, int64_t nowNs);
  int64_t silentAfterNs_;
  int64_t startNs_ = 0;
  std::vector<Driver> drivers_;
};

// "answering, last new value 16 ms ago", "silent since 4.017 s, no new
// value for 2300 ms", "never answered (no value in 5012 ms)".
std::string formatDeviceState(const DeviceStatus& status);
// "answering", "silent", "never answered"
const char* deviceStateName(DeviceState state);
// The summary's words: "590 of 600 cycles had new values; they stopped at 4.017 s".
std::string formatDeviceSummary(const DeviceStatus& status);
// {"driver":0,"state":"answering","msSinceNew":16,"silentSince":null}
void writeDeviceJson(JsonWriter& json, const DeviceStatus& status);
std::string formatDeviceJson(const DeviceStatus& status);

}  // namespace chnhost
