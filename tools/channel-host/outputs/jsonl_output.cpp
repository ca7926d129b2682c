// The JSON lines.
#include "tools/channel-host/outputs/jsonl_output.h"

#include <cstdio>
#include <string>

#include "tools/channel-host/error_meanings.h"
#include "tools/channel-host/json_writer.h"

namespace chnhost {

namespace {

// A wall-clock time in seconds, to the millisecond.
std::string seconds(double s) {
  // Rounds to three decimals, so 12.3456 becomes "12.346" and a whole 5 becomes "5.000".
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", s);
  return text;
}

}  // namespace

// Cycle, command and dofs are written for every cycle; the other sections appear only when their
// condition holds, so a reader must accept missing keys.
void formatJsonLine(const RunModel& model, std::string* line) {
  JsonWriter json(*line);
  json.beginObject().key("cycle").value(model.cycle).key("command").value(model.commandName);
  json.key("dofs").beginArray();
  // ranges and values run in parallel: values[d] holds the records of the driver in ranges[d], so
  // values needs at least as many entries as ranges.
  for (size_t d = 0; d < model.ranges.size(); ++d) {
    const DriverRange& range = model.ranges[d];
    const std::vector<DofRecord>& records = model.values[d];
    for (size_t i = 0; i < records.size(); ++i) {
      const DofRecord& r = records[i];
      // The dof number counts on from the driver's first one: with firstDof 6, the record at i = 2
      // is written as dof 8.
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
  // Tested on broadcasting rather than on the list, so a broadcast with nobody listening still
  // writes an empty array, unlike devices and errors, whose keys are then left out.
  if (model.stage.broadcasting) {
    json.key("listeners").beginArray();
    for (const ListenerShown& l : model.stage.listeners) {
      json.beginObject().key("name").value(l.name).key("address").value(l.address);
      json.key("since").raw(seconds(l.since).c_str()).key("cycles").value(l.cycles);
      json.key("ping_ms").number(static_cast<float>(l.pingMs)).key("unsent").value(l.unsent).endObject();
    }
    json.endArray();
  }
  if (model.stage.link.shown) {
    const LinkShown& link = model.stage.link;
    json.key("link").beginObject().key("peer").value(link.peer).key("state").value(link.state);
    json.key("since").raw(seconds(link.since).c_str()).key("reconnects").value(link.reconnects).endObject();
  }
  json.endObject();
  *line += '\n';
}

void JsonlOutput::cycle(const RunModel& model) {
  // formatJsonLine appends, so without this the previous cycles' lines would be written again.
  line_.clear();
  formatJsonLine(model, &line_);
  stream_.write(line_);
}

}  // namespace chnhost
