// One model of a channel-host run, built once per cycle and read by every
// output: the cycle's values with their names and types, the rate, the
// take being recorded, the error reports with their meanings, each
// driver's state and what each output says it sent. The session writes it;
// the outputs only read it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ZEV/hostlink/arena.h"
#include "tools/channel-host/device_status.h"
#include "tools/channel-host/driver_lines.h"
#include "tools/channel-host/stage_status.h"
#include "tools/hostcore/host_arena.h"

namespace chnhost {

// One driver's range of the arena.
struct DriverRange {
  int32_t index = 0;
  int32_t firstDof = 0;
  int32_t dofCount = 0;
};

// One DOF of the run, in the order of the values: driver by driver.
struct DofLayout {
  int32_t driver = 0;
  int32_t dof = 0;      // its arena index
  std::string name;     // from --names, may be empty
  bool output = false;  // written by the host
};

// A kind of error report (driver, code, flags) and how often it came.
struct ErrorKind {
  hostcore::HostErrorReport report;
  int64_t count = 0;
  const char* meaning = "";
};

struct DriverState {
  int32_t index = 0;
  int32_t pid = -1;      // -1 before it is started
  bool failed = false;   // it failed start-up, died or stopped answering
  std::string failure;   // how, when the host found it ("died", "did not hand over ...")
  bool ended = false;
  std::string ending;    // "exited with code 0", "killed by signal 9 (Killed)", once ended
  std::string starting;  // while it starts: "starting: waiting for the remote half on stage"
};

// "running", "failed: ...", "exited with code 0 (died)", "not started".
std::string driverStateText(const DriverState& driver);
// What the summary says of a driver: its ending, or "not started".
std::string driverEndText(const DriverState& driver);

// The last take asked for.
struct TakeShown {
  std::string name;  // "walk 1", empty before any
  bool recording = false;
  int64_t samples = 0;  // values handed over while it was recorded
  std::string path;     // its file, empty when the host cannot know it
  std::string missing;  // why it is not being written; empty when it is
};

// What an output tells of its traffic.
struct OutputTally {
  std::string name;  // "udp 127.0.0.1:9000"
  int64_t sent = 0;
  int64_t dropped = 0;
  std::string why;  // of what was dropped: "2 refused by the receiver"; empty when nothing was
};

// The live outputs' centre: how often it changed and the last change.
struct RecentreShown {
  int64_t changes = 0;
  bool on = false;      // the last change set a centre (not "recentre off")
  int64_t cycle = 0;    // the cycle it applies from
  double seconds = 0.0; // since the run's start
  std::string by;       // "--recentre", "the script", "the key r", "the page"
};

// "set at cycle 41 (0.683 s) by the script", "cleared at ...".
std::string recentreText(const RecentreShown& recentre);

struct RunModel {
  // Fixed for the run.
  std::vector<DriverRange> ranges;  // per driver
  std::vector<DofLayout> dofs;      // every DOF of every driver
  std::vector<std::string> names;   // of each driver's DOFs, from its first (--names)

  // The cycle's.
  int64_t cycle = 0;  // cycles handed over so far; 0 before the first
  int32_t command = 0;
  std::string commandName;  // of command: "run"
  std::vector<std::vector<DofRecord>> values;    // per driver, as handed over
  std::vector<hostcore::HostErrorReport> errors;  // taken in this cycle
  double rate = -1.0;  // cycles a second over the last second; negative in the first
  std::vector<DeviceStatus> devices;     // per driver started: answering, silent, never answered
  std::vector<std::vector<bool>> stale;  // per driver, per DOF: no new value for too long

  // The run's so far.
  int64_t errorReports = 0;         // taken
  std::vector<ErrorKind> errorKinds;  // each kind once, by driver, code and flags
  TakeShown take;
  RecentreShown recentre;
  bool keys = false;  // the terminal's keys reach the run (r recentres)
  std::vector<DriverState> drivers;
  std::vector<OutputTally> tallies;
  std::vector<DriverLine> driverLines;  // the latest lines the drivers wrote, with their counts
  StageShown stage;  // who is on the stage, from the drivers' status streams
  bool ended = false;  // the run is over
  int exitCode = -1;   // channel-host's, once the run is over

  // ranges, the layout of their DOFs (outputDofs relative to each driver's
  // first) and room for each driver's values and state.
  RunModel(std::vector<DriverRange> driverRanges, const std::vector<int32_t>& outputDofs,
           std::vector<std::string> dofNames);

  // After a hand-over under command: counts the cycle and the take's
  // samples, sets the rate (the last second's, measured once a second) and
  // forgets the last cycle's reports. Allocates nothing once the values have their size.
  void completeCycle(int32_t handedOverCommand, double elapsedSeconds);
  // The run is over (after elapsedSeconds): no reports of a cycle.
  void endRun(double elapsedSeconds);
  // A report taken after the cycle; true when it is the first of its kind.
  bool addError(const hostcore::HostErrorReport& report);
  // A take asked for; one asked for while another runs starts nothing.
  void startTake(const std::string& name, int32_t number);
  void stopTake() { take.recording = false; }
  // The live outputs' centre is set (on) or cleared from the next cycle.
  void askRecentre(bool on, const std::string& by, double elapsedSeconds);

 private:
  void setRate(double elapsedSeconds);
  int64_t rateMarkNs_ = -1;
  int64_t rateMarkCycle_ = 0;
};

}  // namespace chnhost
