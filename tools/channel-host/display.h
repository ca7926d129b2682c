// What channel-host shows of each cycle: a live table on a terminal, or one
// machine-readable line (CSV or JSON) per cycle.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/hostcore/arena.h"

namespace chnhost {

struct CycleView {
  int64_t cycle = 0;
  std::string command;
  const std::vector<HostDriverLink>* links = nullptr;
  const std::vector<std::vector<DofRecord>>* values = nullptr;  // per driver
  std::vector<HostErrorReport> errors;                          // taken in this cycle
};

// {"cycle":N,"command":"run","dofs":[{"driver":0,"dof":0,"value":..,"time":..,"written":1},..]}
// plus "errors":[{"driver":..,"code":..,"flags":..}] when a report was taken.
std::string formatJsonLine(const CycleView& view);
// cycle,command,dofN_value,dofN_time,dofN_written,... (N the arena index)
std::string formatCsvHeader(const std::vector<HostDriverLink>& links);
std::string formatCsvRow(const CycleView& view);
// The table's lines, each ending in a line end.
std::string formatTable(const CycleView& view);
// "driver 0: error 1 (flags 5): DOF index out of range\n"
std::string formatErrorReport(const HostErrorReport& report);

// Redraws the table in place at most every refreshNs.
class LiveTable {
 public:
  explicit LiveTable(std::FILE* out, int64_t refreshNs) : out_(out), refreshNs_(refreshNs) {}
  void show(const CycleView& view, int64_t nowNs, bool force);

 private:
  std::FILE* out_;
  int64_t refreshNs_;
  int64_t lastNs_ = 0;
  int linesShown_ = 0;
};

}  // namespace chnhost
