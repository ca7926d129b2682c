// Where the host's own lines and what its children write go: on stderr,
// or, with the live table on a terminal, above the table, each child's
// line with its writer, so nothing is drawn over.
#pragma once

#include <string>
#include <vector>

#include "tools/channel-host/driver_lines.h"
#include "tools/hostcore/supervision.h"

namespace chnhost {

class HostConsole {
 public:
  // aboveTable: the lines are kept for the live table, which shows them
  // above itself; otherwise each goes to stderr at once.
  explicit HostConsole(bool aboveTable) : aboveTable_(aboveTable) {}
  bool aboveTable() const { return aboveTable_; }

  // One line; a line end at its end is dropped.
  void say(const std::string& line);
  // What the children write, read through pipes when the lines go above
  // the table, and the drivers' with the page open too (hostSpawnDriver,
  // hostStartSim).
  hostcore::ChildLines& children() { return children_; }
  // The children's lines come in with the host's from here: each for the
  // first time; a repeat is counted, and on stderr logged at its 10th,
  // 100th, ... time.
  void pullChildLines();
  // What they wrote, each line once with its count.
  const DriverLines& childLines() const { return lines_; }
  // On stderr: the last count of each repeated line not logged at it.
  void logLastCounts();
  // The lines kept since the last call.
  std::vector<std::string> takeNotes();

 private:
  bool aboveTable_;
  hostcore::ChildLines children_;
  DriverLines lines_;
  std::vector<std::string> notes_;
};

}  // namespace chnhost
