// What the live view in the browser shows of a run, handed from the host's
// cycle to the web server's threads. The cycle writes each cycle's values
// in (the lock is held for a few copies); the server takes an update at
// its own rate: the latest values with their cycle and each DOF's extremes
// since the update before, so a fast run is shown, not streamed.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "ZEV/arena.h"
#include "tools/channel-host/device_status.h"
#include "tools/channel-host/driver_lines.h"
#include "tools/hostcore/arena.h"

namespace chnhost {

// One DOF of the run, in the order of the values: driver by driver.
struct LiveDof {
  int32_t driver = 0;
  int32_t dof = 0;      // its arena index
  std::string name;     // from --names, may be empty
  bool output = false;  // written by the host
};

struct LiveErrorKind {
  HostErrorReport report;
  int64_t count = 0;
  std::string meaning;
};

struct LiveDriver {
  int32_t index = 0;
  int32_t pid = 0;
  std::string state;  // "running", "exited with code 0", ...
};

// What changes now and then, published when it does.
struct LiveStatus {
  std::string take;  // the last take asked for ("walk 1"), empty before any
  bool takeRecording = false;
  std::string takePath;     // the take's file, empty when the host cannot know it
  std::string takeMissing;  // why the last take is not being written; empty when it is
  int64_t errorReports = 0;  // taken so far
  std::vector<LiveErrorKind> errors;  // each kind of report once, with its count
  std::vector<LiveDriver> drivers;
  std::vector<DriverLine> driverLines;  // the latest the drivers wrote, with their counts
  bool ended = false;  // the run is over
  int exitCode = -1;   // channel-host's exit code once the run is over, else -1
};

struct LiveUpdate {
  int64_t cycle = 0;  // of the values; 0 before the first
  std::string command;
  int64_t cyclesSince = 0;  // cycles since the update before, in the extremes
  int64_t takeSamples = 0;
  double rate = -1.0;             // the host's, over the last second
  std::vector<DofRecord> values;  // as LiveView::dofs()
  std::vector<float> minimum;     // since the update before (NaN values left out)
  std::vector<float> maximum;
  std::vector<DeviceStatus> devices;  // per driver started
  std::vector<bool> stale;            // as values: no new value for too long
  LiveStatus status;
};

class LiveView {
 public:
  explicit LiveView(std::vector<LiveDof> dofs);
  const std::vector<LiveDof>& dofs() const { return dofs_; }

  // The cycle's values, per driver as the host cycle hands them over.
  // rate: cycles a second over the last second, negative before one is over.
  void publishCycle(int64_t cycle, const std::string& command, int64_t takeSamples, double rate,
                    const std::vector<std::vector<DofRecord>>& values);
  void publishStatus(const LiveStatus& status);
  // Each driver's device and its stale DOFs (per driver, per DOF).
  void publishDevices(const std::vector<DeviceStatus>& devices, const std::vector<std::vector<bool>>& stale);
  // The update since the last take, which starts the extremes afresh;
  // false when neither a cycle nor the status came since.
  bool take(LiveUpdate* update);

 private:
  const std::vector<LiveDof> dofs_;
  std::mutex mutex_;
  LiveUpdate pending_;
  bool statusChanged_ = false;
};

// The event that tells a page the run's DOFs: {"dofs":[{"driver":..,"dof":..,"name":..,"type":..}]}.
std::string formatLiveLayout(const std::vector<LiveDof>& dofs);
// An update as JSON; numbers as strings in the shortest form that reads
// back as the same float, as --csv prints them. A rate < 0 is not known yet.
std::string formatLiveUpdate(const LiveUpdate& update);

}  // namespace chnhost
