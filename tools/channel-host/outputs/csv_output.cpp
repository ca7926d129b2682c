// The CSV rows: numbers in the shortest form that reads back as the same
// float, NaN and infinities as "nan", "inf" and "-inf".
#include "tools/channel-host/outputs/csv_output.h"

#include "tools/takeread/takefile.h"

namespace chnhost {

std::string formatCsvHeader(const RunModel& model) {
  std::string line = "cycle,command";
  for (const DriverRange& range : model.ranges) {
    for (int32_t i = 0; i < range.dofCount; ++i) {
      const std::string dof = "dof" + std::to_string(range.firstDof + i);
      line += "," + dof + "_value," + dof + "_time," + dof + "_written";
    }
  }
  return line + "\n";
}

void formatCsvRow(const RunModel& model, std::string* line) {
  *line += std::to_string(model.cycle);
  *line += ',';
  *line += model.commandName;
  for (const std::vector<DofRecord>& records : model.values) {
    for (const DofRecord& r : records) {
      *line += ',';
      *line += takeread::numberText(r.value);
      *line += ',';
      *line += takeread::numberText(r.time);
      *line += ',';
      *line += std::to_string(r.written);
    }
  }
  *line += '\n';
}

void CsvOutput::begin(const RunModel& model) { stream_.write(formatCsvHeader(model)); }

void CsvOutput::cycle(const RunModel& model) {
  line_.clear();
  formatCsvRow(model, &line_);
  stream_.write(line_);
}

}  // namespace chnhost
