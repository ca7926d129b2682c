// Where the host's own lines and what its children write go: on stderr,
// or, with the live table on a terminal, above the table, each child's
// line with its writer, so nothing is drawn over.
#pragma once

#include <string>
#include <vector>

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
  // the table (hostSpawnDriver, hostStartSim).
  hostcore::ChildLines& children() { return children_; }
  // The children's lines come in with the host's from here.
  void pullChildLines();
  // The lines kept since the last call.
  std::vector<std::string> takeNotes();

 private:
  bool aboveTable_;
  hostcore::ChildLines children_;
  std::vector<std::string> notes_;
};

}  // namespace chnhost
