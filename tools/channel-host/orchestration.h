// The orchestration of one channel-host run: set up the arena, start the
// drivers (and simulators), drive the script, end everything in order and
// summarise.
#pragma once

#include <vector>

#include "tools/channel-host/options.h"
#include "tools/channel-host/script.h"

namespace chnhost {

// Returns channel-host's exit code.
int runSession(const HostOptions& options, const std::vector<ScriptStep>& steps, const char* argv0);

}  // namespace chnhost
