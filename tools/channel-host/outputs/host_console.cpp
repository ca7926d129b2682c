// The host's lines and its children's.
#include "tools/channel-host/outputs/host_console.h"

#include <cstdio>
#include <utility>

namespace chnhost {

void HostConsole::say(const std::string& line) {
  const std::string text = line.ends_with('\n') ? line.substr(0, line.size() - 1) : line;
  if (aboveTable_) {
    notes_.push_back(text);
  } else {
    std::fprintf(stderr, "%s\n", text.c_str());
  }
}

void HostConsole::pullChildLines() {
  for (std::string& line : children_.take()) notes_.push_back(std::move(line));
}

std::vector<std::string> HostConsole::takeNotes() { return std::exchange(notes_, {}); }

}  // namespace chnhost
