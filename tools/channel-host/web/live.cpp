// The hand-over between the host's cycle and the web server, and the JSON
// a page reads.
#include "tools/channel-host/web/live.h"

#include <cmath>
#include <cstdio>

#include "tools/channel-host/json_writer.h"

namespace chnhost {

// Gathers what the host's cycle publishes into one pending update, which the web server takes at
// its own pace and formats as JSON. publishCycle() overwrites the latest values and widens the
// extremes, publishStatus() replaces the status as a whole, and take() copies both out and marks a
// new interval. All three share pending_ under the mutex. The vectors are sized to the DOFs here,
// so an update taken before any cycle already has an entry for each DOF.
LiveView::LiveView(std::vector<DofLayout> dofs, std::string runToken)
    : dofs_(std::move(dofs)), runToken_(std::move(runToken)) {
  pending_.values.resize(dofs_.size());
  pending_.minimum.resize(dofs_.size());
  pending_.maximum.resize(dofs_.size());
}

void LiveView::publishCycle(const RunModel& model) {
  std::lock_guard<std::mutex> lock(mutex_);
  // take() only zeroes cyclesSince; the old extremes stay in place until this flag makes the next
  // cycle overwrite them.
  const bool first = pending_.cyclesSince == 0;
  pending_.cycle = model.cycle;
  // Compared first, so an unchanged name costs no string assignment while the lock is held.
  if (pending_.command != model.commandName) pending_.command = model.commandName;
  pending_.takeSamples = model.take.samples;
  pending_.rate = model.rate;
  pending_.devices = model.devices;
  pending_.stale.clear();
  for (const std::vector<bool>& driver : model.stale) pending_.stale.insert(pending_.stale.end(), driver.begin(), driver.end());
  // The drivers' flags are joined end to end to line up with the values; DOFs without a flag count
  // as not stale, and surplus flags are cut.
  pending_.stale.resize(dofs_.size(), false);
  ++pending_.cyclesSince;
  size_t at = 0;
  for (const std::vector<DofRecord>& records : model.values) {
    for (const DofRecord& r : records) {
      // Records beyond the laid-out DOFs are dropped, which keeps the arrays at the layout's
      // length. With fewer records, the remaining entries keep what they held.
      if (at == pending_.values.size()) return;
      pending_.values[at] = r;
      // A NaN gives way to any number, on either side.
      float& low = pending_.minimum[at];
      float& high = pending_.maximum[at];
      // Values NaN, 2, 1 in one interval give a low of NaN, 2, 1 and a high of NaN, 2, 2. A later
      // NaN changes neither, because its comparisons are false; only an interval of nothing but
      // NaN ends as NaN.
      if (first || r.value < low || std::isnan(low)) low = r.value;
      if (first || r.value > high || std::isnan(high)) high = r.value;
      ++at;
    }
  }
}

void LiveView::publishStatus(const RunModel& model) {
  LiveStatus status;
  status.take = model.take.name;
  status.takeRecording = model.take.recording;
  status.errorReports = model.errorReports;
  status.errors = model.errorKinds;
  for (const DriverState& d : model.drivers) status.drivers.push_back({d.index, d.pid, driverStateText(d)});
  status.tallies = model.tallies;
  status.takePath = model.take.path;
  status.takeMissing = model.take.missing;
  status.driverLines = model.driverLines;
  status.ended = model.ended;
  status.exitCode = model.exitCode;
  if (model.recentre.changes > 0) status.recentre = recentreText(model.recentre);
  // The status is built before locking, so a server thread in take() waits only for the move and
  // not for the copying of lists and strings.
  std::lock_guard<std::mutex> lock(mutex_);
  pending_.status = std::move(status);
  statusChanged_ = true;
}

bool LiveView::take(LiveUpdate* update) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A status alone is enough for an update; it then carries the last cycle's values with
  // cyclesSince at 0. On false, the caller's update is left untouched.
  if (pending_.cyclesSince == 0 && !statusChanged_) return false;
  update->cycle = pending_.cycle;
  update->command = pending_.command;
  update->cyclesSince = pending_.cyclesSince;
  update->takeSamples = pending_.takeSamples;
  update->values = pending_.values;
  update->minimum = pending_.minimum;
  update->maximum = pending_.maximum;
  update->rate = pending_.rate;
  update->devices = pending_.devices;
  update->stale = pending_.stale;
  // Copied only when changed, so the caller must pass the same LiveUpdate each time, as the web
  // server's pump does. A fresh one would show an empty status until the next publishStatus().
  if (statusChanged_) update->status = pending_.status;
  pending_.cyclesSince = 0;
  statusChanged_ = false;
  return true;
}

namespace {

// takeSamples is passed separately because it moves with each cycle, while the status holds only
// what was last published. Members without a value yet are written as null, so the page finds
// their keys either way.
void writeStatus(JsonWriter& json, const LiveStatus& st, int64_t takeSamples) {
  json.key("take");
  if (st.take.empty()) {
    json.null();
  } else {
    json.beginObject().key("name").value(st.take).key("recording").boolean(st.takeRecording);
    json.key("samples").value(takeSamples).key("path").value(st.takePath).key("notRecorded");
    st.takeMissing.empty() ? json.null() : json.value(st.takeMissing);
    json.endObject();
  }
  json.key("recentre");
  st.recentre.empty() ? json.null() : json.value(st.recentre);
  json.key("errorReports").value(st.errorReports);
  json.key("errors").beginArray();
  for (const ErrorKind& e : st.errors) {
    json.beginObject().key("driver").value(e.report.driver).key("code").value(e.report.code);
    json.key("flags").value(e.report.flags).key("count").value(e.count).key("meaning").value(e.meaning).endObject();
  }
  json.endArray();
  json.key("drivers").beginArray();
  for (const LiveDriver& d : st.drivers) {
    json.beginObject().key("index").value(d.index).key("pid").value(d.pid).key("state").value(d.state).endObject();
  }
  json.endArray();
  json.key("driverLines").beginArray();
  for (const DriverLine& l : st.driverLines) {
    json.beginObject().key("text").value(l.text).key("count").value(l.count);
    json.key("seconds").value((l.lastNs - l.firstNs) / 1000000000).key("alarm").boolean(l.alarm).endObject();
  }
  json.endArray();
  json.key("exitCode");
  // -1 stands for a run without an exit code yet and becomes null, so 0 still reads as a real
  // result.
  st.exitCode < 0 ? json.null() : json.value(st.exitCode);
  // Only an output that counts its traffic has a tally.
  if (!st.tallies.empty()) {
    json.key("outputs").beginArray();
    for (const OutputTally& t : st.tallies) {
      json.beginObject().key("name").value(t.name).key("sent").value(t.sent).key("dropped").value(t.dropped);
      if (!t.why.empty()) json.key("why").value(t.why);
      json.endObject();
    }
    json.endArray();
  }
  json.key("ended").boolean(st.ended);
}

}  // namespace

// The order of the entries matters: updates carry bare arrays without names, so position i there
// belongs to entry i here.
std::string formatLiveLayout(const std::vector<DofLayout>& dofs, const std::string& runToken) {
  std::string out;
  JsonWriter json(out);
  json.beginObject().key("dofs").beginArray();
  for (const DofLayout& d : dofs) {
    json.beginObject().key("driver").value(d.driver).key("dof").value(d.dof).key("name").value(d.name);
    json.key("type").value(d.output ? "output" : "input").endObject();
  }
  json.endArray();
  if (!runToken.empty()) json.key("token").value(runToken);
  json.endObject();
  return out;
}

std::string formatLiveUpdate(const LiveUpdate& u) {
  char rateText[32] = "null";
  // A rate of 59.938 becomes 59.94; a negative one leaves the text null. Both are valid JSON as
  // they stand, hence raw() below.
  if (u.rate >= 0.0) std::snprintf(rateText, sizeof rateText, "%.2f", u.rate);
  // Without a cycle since the update before there are no extremes.
  const bool extremes = u.cyclesSince > 0;
  std::string out;
  JsonWriter json(out);
  json.beginObject().key("cycle").value(u.cycle).key("command").value(u.command).key("rate").raw(rateText);
  json.key("cyclesSince").value(u.cyclesSince);
  json.key("value").beginArray();
  for (const DofRecord& r : u.values) json.quotedNumber(r.value);
  json.endArray().key("time").beginArray();
  for (const DofRecord& r : u.values) json.quotedNumber(r.time);
  json.endArray().key("written").beginArray();
  for (const DofRecord& r : u.values) json.value(r.written);
  json.endArray().key("min").beginArray();
  // An update sent for its status alone still holds the extremes of an earlier interval; null
  // keeps them from passing as new ones.
  for (const float v : u.minimum) extremes ? json.quotedNumber(v) : json.null();
  json.endArray().key("max").beginArray();
  for (const float v : u.maximum) extremes ? json.quotedNumber(v) : json.null();
  json.endArray().key("stale").beginArray();
  for (const bool s : u.stale) json.value(s ? 1 : 0);
  json.endArray().key("devices").beginArray();
  for (const DeviceStatus& d : u.devices) writeDeviceJson(json, d);
  json.endArray();
  writeStatus(json, u.status, u.takeSamples);
  json.endObject();
  return out;
}

}  // namespace chnhost
