// The table of the run: on a terminal redrawn whole in place at most ten
// times a second, with the host's and the children's lines scrolling above
// it; otherwise the same table once a second, one after the other.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/channel-host/outputs/host_console.h"
#include "tools/channel-host/outputs/run_output.h"
#include "tools/channel-host/outputs/stdout_stream.h"

namespace chnhost {

// The DOFs' part of the table: a row for each DOF, or, where several
// drivers' rows do not fit the window, a row for each driver with its
// values side by side.
enum class TableForm { PerDof, PerDriver };

// The table's lines, each ending in a line end: the cycle, the run's
// status, the DOFs (with their names when there are any) and how to stop.
std::string formatTable(const RunModel& model, TableForm form = TableForm::PerDof);

// A table taller than a window of `rows` lines (0: not known) keeps its
// head, says how many lines it leaves out, and ends with its last line.
std::vector<std::string> fitTable(std::vector<std::string> lines, int rows);

// Redraws the table in place at most every refreshNs. Other lines (what
// the children and the host say) are written where the table stood, and
// the table whole below them, so they scroll above it and nothing is
// drawn over.
class LiveTable {
 public:
  // rows: the window's height, asked at each redraw (0: not known).
  LiveTable(std::FILE* out, int64_t refreshNs, int (*rows)()) : out_(out), refreshNs_(refreshNs), rows_(rows) {}
  // Whether a redraw is due at nowNs (always when forced); a due redraw
  // starts the next period.
  bool due(int64_t nowNs, bool force);
  // Whether the table's lines fit the window (always when its height is not known).
  bool fits(const std::string& table) const;
  // The notes (lines without their ends) where the table stood, then the
  // table below them.
  void draw(const std::string& table, const std::vector<std::string>& notes);
  // Writes lines without a table (a run that never showed one).
  void writeNotes(const std::vector<std::string>& notes);

 private:
  void writeLines(const std::vector<std::string>& lines);
  std::FILE* out_;
  int64_t refreshNs_;
  int (*rows_)();
  int64_t lastNs_ = 0;
  int linesShown_ = 0;
};

class TableOutput : public RunOutput {
 public:
  // live: the table on a terminal, redrawn in place below the console's lines.
  TableOutput(HostConsole& console, StdoutStream& stream, bool live);
  void cycle(const RunModel& model) override;
  // Before the first cycle (a driver starting) the lines come as they are said.
  void status(const RunModel& model) override;
  void end(const RunModel& model) override;

 private:
  void show(const RunModel& model, bool last);
  HostConsole& console_;
  StdoutStream& stream_;
  bool live_;
  LiveTable table_;
  int64_t lastPlainNs_ = 0;
};

}  // namespace chnhost
