// The JSON lines.
#include "tools/channel-host/outputs/jsonl_output.h"

#include <string>

#include "tools/channel-host/error_meanings.h"
#include "tools/channel-host/json_writer.h"

namespace chnhost {

void formatJsonLine(const RunModel& model, std::string* line) {
  JsonWriter json(*line);
  json.beginObject().key("cycle").value(model.cycle).key("command").value(model.commandName);
  json.key("dofs").beginArray();
  for (size_t d = 0; d < model.ranges.size(); ++d) {
    const DriverRange& range = model.ranges[d];
    const std::vector<DofRecord>& records = model.values[d];
    for (size_t i = 0; i < records.size(); ++i) {
      const DofRecord& r = records[i];
      json.beginObject().key("driver").value(range.index).key("dof").value(range.firstDof + static_cast<int64_t>(i));
      json.key("value").number(r.value).key("time").number(r.time).key("written").value(r.written).endObject();
    }
  }
  json.endArray();
  if (!model.devices.empty()) {
    json.key("devices").beginArray();
    for (const DeviceStatus& d : model.devices) writeDeviceJson(json, d);
    json.endArray();
  }
  if (!model.errors.empty()) {
    json.key("errors").beginArray();
    for (const hostcore::HostErrorReport& r : model.errors) {
      json.beginObject().key("driver").value(r.driver).key("code").value(r.code).key("flags").value(r.flags);
      json.key("meaning").value(hostErrorMeaning(r.code)).endObject();
    }
    json.endArray();
  }
  writeStageJson(json, model.stage, false);
  json.endObject();
  *line += '\n';
}

void JsonlOutput::cycle(const RunModel& model) {
  line_.clear();
  formatJsonLine(model, &line_);
  stream_.write(line_);
}

}  // namespace chnhost
