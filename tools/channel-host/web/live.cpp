// The hand-over between the host's cycle and the web server, and the JSON
// a page reads.
#include "tools/channel-host/web/live.h"

#include <cmath>
#include <cstdio>

#include "tools/channel-host/json_text.h"
#include "tools/takeread/takefile.h"

namespace chnhost {

LiveView::LiveView(std::vector<LiveDof> dofs) : dofs_(std::move(dofs)) {
  pending_.values.resize(dofs_.size());
  pending_.minimum.resize(dofs_.size());
  pending_.maximum.resize(dofs_.size());
}

void LiveView::publishCycle(int64_t cycle, const std::string& command, int64_t takeSamples, double rate,
                            const std::vector<std::vector<DofRecord>>& values) {
  std::lock_guard<std::mutex> lock(mutex_);
  pending_.rate = rate;
  const bool first = pending_.cyclesSince == 0;
  pending_.cycle = cycle;
  if (pending_.command != command) pending_.command = command;
  pending_.takeSamples = takeSamples;
  ++pending_.cyclesSince;
  size_t at = 0;
  for (const std::vector<DofRecord>& records : values) {
    for (const DofRecord& r : records) {
      if (at == pending_.values.size()) return;
      pending_.values[at] = r;
      // A NaN gives way to any number, on either side.
      float& low = pending_.minimum[at];
      float& high = pending_.maximum[at];
      if (first || r.value < low || std::isnan(low)) low = r.value;
      if (first || r.value > high || std::isnan(high)) high = r.value;
      ++at;
    }
  }
}

void LiveView::publishStatus(const LiveStatus& status) {
  std::lock_guard<std::mutex> lock(mutex_);
  pending_.status = status;
  statusChanged_ = true;
}

void LiveView::publishDevices(const std::vector<DeviceStatus>& devices, const std::vector<std::vector<bool>>& stale) {
  std::lock_guard<std::mutex> lock(mutex_);
  pending_.devices = devices;
  pending_.stale.clear();
  for (const std::vector<bool>& driver : stale) pending_.stale.insert(pending_.stale.end(), driver.begin(), driver.end());
  pending_.stale.resize(dofs_.size(), false);
}

bool LiveView::take(LiveUpdate* update) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (pending_.cyclesSince == 0 && !statusChanged_) return false;
  update->cycle = pending_.cycle;
  update->command = pending_.command;
  update->cyclesSince = pending_.cyclesSince;
  update->takeSamples = pending_.takeSamples;
  update->rate = pending_.rate;
  update->values = pending_.values;
  update->minimum = pending_.minimum;
  update->maximum = pending_.maximum;
  update->devices = pending_.devices;
  update->stale = pending_.stale;
  if (statusChanged_) update->status = pending_.status;
  pending_.cyclesSince = 0;
  statusChanged_ = false;
  return true;
}

namespace {

// Built by appends: GCC 12 at -O3 warns falsely (-Wrestrict) on a short
// literal + std::string.
std::string quotedNumber(float value) {
  std::string out(1, '"');
  out += taketool::numberText(value);
  out += '"';
  return out;
}

template <typename F>
std::string jsonArray(size_t count, F item) {
  std::string out = "[";
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) out += ',';
    out += item(i);
  }
  return out + "]";
}

std::string formatStatus(const LiveStatus& st, int64_t takeSamples) {
  std::string out = ",\"take\":";
  out += st.take.empty() ? std::string("null")
                         : "{\"name\":" + jsonString(st.take) + ",\"recording\":" +
                               (st.takeRecording ? "true" : "false") + ",\"samples\":" + std::to_string(takeSamples) +
                               ",\"path\":" + jsonString(st.takePath) + ",\"notRecorded\":" +
                               (st.takeMissing.empty() ? std::string("null") : jsonString(st.takeMissing)) + "}";
  out += ",\"errorReports\":" + std::to_string(st.errorReports);
  out += ",\"errors\":" + jsonArray(st.errors.size(), [&](size_t i) {
    const LiveErrorKind& e = st.errors[i];
    return "{\"driver\":" + std::to_string(e.report.driver) + ",\"code\":" + std::to_string(e.report.code) +
           ",\"flags\":" + std::to_string(e.report.flags) + ",\"count\":" + std::to_string(e.count) +
           ",\"meaning\":" + jsonString(e.meaning) + "}";
  });
  out += ",\"drivers\":" + jsonArray(st.drivers.size(), [&](size_t i) {
    const LiveDriver& d = st.drivers[i];
    return "{\"index\":" + std::to_string(d.index) + ",\"pid\":" + std::to_string(d.pid) +
           ",\"state\":" + jsonString(d.state) + "}";
  });
  out += ",\"driverLines\":" + jsonArray(st.driverLines.size(), [&](size_t i) {
    const DriverLine& l = st.driverLines[i];
    return "{\"text\":" + jsonString(l.text) + ",\"count\":" + std::to_string(l.count) +
           ",\"seconds\":" + std::to_string((l.lastNs - l.firstNs) / 1000000000) +
           ",\"alarm\":" + (l.alarm ? "true" : "false") + "}";
  });
  out += ",\"exitCode\":" + (st.exitCode < 0 ? std::string("null") : std::to_string(st.exitCode));
  out += std::string(",\"ended\":") + (st.ended ? "true" : "false");
  return out;
}

}  // namespace

std::string formatLiveLayout(const std::vector<LiveDof>& dofs) {
  return "{\"dofs\":" + jsonArray(dofs.size(), [&](size_t i) {
           const LiveDof& d = dofs[i];
           return "{\"driver\":" + std::to_string(d.driver) + ",\"dof\":" + std::to_string(d.dof) +
                  ",\"name\":" + jsonString(d.name) + ",\"type\":\"" + (d.output ? "output" : "input") + "\"}";
         }) +
         "}";
}

std::string formatLiveUpdate(const LiveUpdate& u) {
  char rateText[32] = "null";
  if (u.rate >= 0.0) std::snprintf(rateText, sizeof rateText, "%.2f", u.rate);
  const size_t n = u.values.size();
  const bool extremes = u.cyclesSince > 0;
  std::string out = "{\"cycle\":" + std::to_string(u.cycle) + ",\"command\":" + jsonString(u.command) +
                    ",\"rate\":" + rateText + ",\"cyclesSince\":" + std::to_string(u.cyclesSince);
  out += ",\"value\":" + jsonArray(n, [&](size_t i) { return quotedNumber(u.values[i].value); });
  out += ",\"time\":" + jsonArray(n, [&](size_t i) { return quotedNumber(u.values[i].time); });
  out += ",\"written\":" + jsonArray(n, [&](size_t i) { return std::to_string(u.values[i].written); });
  // Without a cycle since the update before there are no extremes.
  out += ",\"min\":" + jsonArray(n, [&](size_t i) { return extremes ? quotedNumber(u.minimum[i]) : "null"; });
  out += ",\"max\":" + jsonArray(n, [&](size_t i) { return extremes ? quotedNumber(u.maximum[i]) : "null"; });
  out += ",\"stale\":" + jsonArray(u.stale.size(), [&](size_t i) { return std::string(u.stale[i] ? "1" : "0"); });
  out += ",\"devices\":" + jsonArray(u.devices.size(), [&](size_t i) { return formatDeviceJson(u.devices[i]); });
  return out + formatStatus(u.status, u.takeSamples) + "}";
}

}  // namespace chnhost
