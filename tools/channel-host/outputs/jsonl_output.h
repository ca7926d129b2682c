// One JSON line per cycle on stdout:
// {"cycle":N,"command":"run","dofs":[{"driver":0,"dof":0,"value":..,"time":..,"written":1},..]}
// plus "errors":[{"driver":..,"code":..,"flags":..,"meaning":".."}] when a
// report was taken in the cycle.
#pragma once

#include <string>

#include "tools/channel-host/outputs/run_output.h"
#include "tools/channel-host/outputs/stdout_stream.h"

namespace chnhost {

// Appends the cycle's line to *line.
void formatJsonLine(const RunModel& model, std::string* line);

class JsonlOutput : public RunOutput {
 public:
  explicit JsonlOutput(StdoutStream& stream) : stream_(stream) {}
  void cycle(const RunModel& model) override;

 private:
  StdoutStream& stream_;
  std::string line_;  // kept, so a line reuses its storage
};

}  // namespace chnhost
