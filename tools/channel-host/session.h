// One channel-host run: set up the arena, start the drivers (and
// simulators) and supervise them, drive the script, end everything in
// order and summarise. What the run shows is the outputs' (outputs/), fed
// from the run's model; what it recorded is the recording book's.
#pragma once

#include <atomic>
#include <vector>

#include "tools/channel-host/options.h"
#include "tools/channel-host/script.h"

namespace chnhost {

// channel-host's process-wide state: what the console handler sets (Ctrl+C,
// the break key, a closed terminal, SIGTERM).
struct SessionSignals {
  std::atomic<bool> stopRequested{false};
};
extern SessionSignals sessionSignals;
void sessionSignalsReset();

// Returns channel-host's exit code.
int runSession(const HostOptions& options, const std::vector<ScriptStep>& steps, const char* argv0);

}  // namespace chnhost
