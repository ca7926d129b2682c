// One CSV row per cycle on stdout, after a header naming each DOF's
// columns by its arena index: cycle,command,dofN_value,dofN_time,dofN_written,...
#pragma once

#include <string>

#include "tools/channel-host/outputs/run_output.h"
#include "tools/channel-host/outputs/stdout_stream.h"

namespace chnhost {

std::string formatCsvHeader(const RunModel& model);
// Appends the cycle's row to *line.
void formatCsvRow(const RunModel& model, std::string* line);

class CsvOutput : public RunOutput {
 public:
  explicit CsvOutput(StdoutStream& stream) : stream_(stream) {}
  void begin(const RunModel& model) override;
  void cycle(const RunModel& model) override;

 private:
  StdoutStream& stream_;
  std::string line_;  // kept, so a row reuses its storage
};

}  // namespace chnhost
