// channel-host --probe DEVICE: whether a tracker answers on a serial device,
// asked as the driver asks it (the start commands, then a poll), and what
// its record holds.
#pragma once

#include <string>

namespace chnhost {

struct ProbeOutcome {
  std::string text;  // the lines to show, each ending in a line end
  int exitCode;      // HOST_EXIT_OK when a record came back
};

// Waits for the record at most answerMs after the poll.
ProbeOutcome probeDevice(const std::string& path, int answerMs);

}  // namespace chnhost
