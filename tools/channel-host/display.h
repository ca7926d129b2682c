// What channel-host shows of each cycle: a live table on a terminal, or one
// machine-readable line (CSV or JSON) per cycle.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/channel-host/device_status.h"
#include "tools/hostcore/arena.h"

namespace chnhost {

// What the table says about the run besides the values.
struct RunStatus {
  double rate = -1.0;         // cycles a second over the last second; negative in the first
  int64_t errorReports = 0;   // taken so far
  std::string take;           // the last take asked for ("walk 1"), empty before any
  bool takeRecording = false; // it runs (else it was stopped)
  int64_t takeSamples = 0;    // values handed over while it was recorded
  std::string takeMissing;    // why the last take is not being written; empty when it is
  std::vector<DeviceStatus> devices;     // per driver
  std::vector<std::vector<bool>> stale;  // per driver, per DOF: no new value for too long
  std::vector<std::string> driverLines;  // the drivers' alarms and repeated lines, kept in sight
  bool ended = false;         // the run is over: no more to stop
};

struct CycleView {
  int64_t cycle = 0;
  std::string command;
  const std::vector<HostDriverLink>* links = nullptr;
  const std::vector<std::vector<DofRecord>>* values = nullptr;  // per driver
  std::vector<HostErrorReport> errors;                          // taken in this cycle
  const std::vector<std::string>* names = nullptr;  // of each driver's DOFs, from its first; may be null
  RunStatus status;
};

// {"cycle":N,"command":"run","dofs":[{"driver":0,"dof":0,"value":..,"time":..,"written":1},..]}
// plus "devices":[{"driver":..,"state":..,"msSinceNew":..,"silentSince":..}]
// when the status is known, and "errors":[{"driver":..,"code":..,"flags":..}]
// when a report was taken.
std::string formatJsonLine(const CycleView& view);
// cycle,command,dofN_value,dofN_time,dofN_written,... (N the arena index)
std::string formatCsvHeader(const std::vector<HostDriverLink>& links);
std::string formatCsvRow(const CycleView& view);
// The table's lines, each ending in a line end: the cycle, the run's
// status, the DOFs (with their names when there are any) and how to stop.
std::string formatTable(const CycleView& view);
// "driver 0: error 1 (flags 5): DOF index out of range\n"
std::string formatErrorReport(const HostErrorReport& report);

// Redraws the table in place at most every refreshNs. Other lines (what
// the children and the host say) are written where the table stood, and
// the table whole below them, so they scroll above it and nothing is
// drawn over. A table taller than the window shows its head, how many
// lines more it has, and its last line.
std::vector<std::string> fitTable(std::vector<std::string> lines, int rows);
class LiveTable {
 public:
  // rows: the window's height, asked at each redraw (0: not known).
  LiveTable(std::FILE* out, int64_t refreshNs, int (*rows)()) : out_(out), refreshNs_(refreshNs), rows_(rows) {}
  // A line (without its end) for above the table, written at the next redraw.
  void note(const std::string& line) { notes_.push_back(line); }
  void show(const CycleView& view, int64_t nowNs, bool force);
  // Writes the pending lines without a table (a run that never showed one).
  void flushNotes();

 private:
  void writeLines(const std::vector<std::string>& lines);
  std::FILE* out_;
  int64_t refreshNs_;
  int (*rows_)();
  int64_t lastNs_ = 0;
  int linesShown_ = 0;
  std::vector<std::string> notes_;
};

}  // namespace chnhost
