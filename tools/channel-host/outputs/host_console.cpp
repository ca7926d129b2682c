// The host's lines and its children's.
#include "tools/channel-host/outputs/host_console.h"

#include <cstdio>
#include <utility>

#include "platform/clock.h"

namespace chnhost {

// Sorts the run's lines between stderr and notes_, the store the live table empties through
// takeNotes. Children's lines are first counted in lines_; a new one takes the same path as the
// host's own, while repeats show only as counts.
void HostConsole::say(const std::string& line) {
  const std::string text = line.ends_with('\n') ? line.substr(0, line.size() - 1) : line;
  if (aboveTable_) {
    notes_.push_back(text);
  } else {
    std::fprintf(stderr, "%s\n", text.c_str());
  }
}

void HostConsole::pullChildLines() {
  const std::vector<std::string> lines = children_.take();
  if (lines.empty()) return;
  const int64_t now = platMonotonicNs();
  for (const std::string& line : lines) {
    const DriverLines::Seen seen = lines_.add(line, now);
    if (seen != DriverLines::Seen::Repeat) {
      say(line);
    } else if (!aboveTable_ && isLoggedCount(lines_.last()->count)) {
      say(formatDriverLine(*lines_.last()));
    }
  }
}

void HostConsole::logLastCounts() {
  if (aboveTable_) return;
  for (const DriverLine& line : lines_.lines()) {
    // A count of 1 was already said in full, and a logged count already stands on stderr, so
    // neither is printed again.
    if (line.count > 1 && !isLoggedCount(line.count)) std::fprintf(stderr, "%s\n", formatDriverLine(line).c_str());
  }
}

std::vector<std::string> HostConsole::takeNotes() { return std::exchange(notes_, {}); }

}  // namespace chnhost
