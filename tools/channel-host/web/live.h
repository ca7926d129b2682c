// What the live view in the browser shows of a run, handed from the host's
// cycle to the web server's threads. The cycle writes each cycle's values
// in (the lock is held for a few copies); the server takes an update at
// its own rate: the latest values with their cycle and each DOF's extremes
// since the update before, so a fast run is shown, not streamed.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "ZEV/hostlink/arena.h"
#include "tools/channel-host/run_model.h"

namespace chnhost {

struct LiveDriver {
  int32_t index = 0;
  int32_t pid = 0;
  std::string state;  // "running", "exited with code 0", ...
};

// What changes now and then, published when it does.
struct LiveStatus {
  std::string take;  // the last take asked for ("walk 1"), empty before any
  bool takeRecording = false;
  int64_t errorReports = 0;  // taken so far
  std::vector<ErrorKind> errors;  // each kind of report once, with its count
  std::vector<LiveDriver> drivers;
  std::vector<OutputTally> tallies;  // what the outputs that count their traffic sent
  std::string takePath;     // the take's file, empty when the host cannot know it
  std::string takeMissing;  // why the last take is not being written; empty when it is
  std::vector<DriverLine> driverLines;  // the latest the drivers wrote, with their counts
  bool ended = false;  // the run is over
  int exitCode = -1;   // channel-host's exit code once the run is over
  std::string recentre;  // the live outputs' centre's last change, empty before any
};

struct LiveUpdate {
  int64_t cycle = 0;  // of the values; 0 before the first
  std::string command;
  int64_t cyclesSince = 0;  // cycles since the update before, in the extremes
  int64_t takeSamples = 0;
  std::vector<DofRecord> values;  // as LiveView::dofs()
  std::vector<float> minimum;     // since the update before (NaN values left out)
  std::vector<float> maximum;
  double rate = -1.0;                 // the model's: over the last second
  std::vector<DeviceStatus> devices;  // per driver started
  std::vector<bool> stale;            // as values: no new value for too long
  LiveStatus status;
};

class LiveView {
 public:
  // The run's DOFs, as the model lays them out.
  // runToken: what the page's own requests carry, given to it in the layout.
  explicit LiveView(std::vector<DofLayout> dofs, std::string runToken = "");
  const std::vector<DofLayout>& dofs() const { return dofs_; }
  const std::string& runToken() const { return runToken_; }

  // The model's cycle: its values, command and the take's samples.
  void publishCycle(const RunModel& model);
  // The model's status: the take, the error reports, the drivers' states.
  void publishStatus(const RunModel& model);
  // The update since the last take, which starts the extremes afresh;
  // false when neither a cycle nor the status came since.
  bool take(LiveUpdate* update);
  // The page asked for a recentre (the server's threads); the host's cycle
  // takes the request once.
  void askRecentre() { recentreAsked_.store(true); }
  bool takeRecentreAsked() { return recentreAsked_.exchange(false); }

 private:
  std::atomic<bool> recentreAsked_{false};
  const std::vector<DofLayout> dofs_;
  const std::string runToken_;
  std::mutex mutex_;
  LiveUpdate pending_;
  bool statusChanged_ = false;
};

// The event that tells a page the run's DOFs and its token:
// {"dofs":[{"driver":..,"dof":..,"name":..,"type":..}],"token":".."} (no token when empty).
std::string formatLiveLayout(const std::vector<DofLayout>& dofs, const std::string& runToken = "");
// An update as JSON; numbers as strings in the shortest form that reads
// back as the same float, as --csv prints them; a rate < 0 is not known yet.
std::string formatLiveUpdate(const LiveUpdate& update);

}  // namespace chnhost
