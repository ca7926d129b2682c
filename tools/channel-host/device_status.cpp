// The device status of each driver, and its text.
#include "tools/channel-host/device_status.h"

#include <cstdio>

namespace chnhost {

namespace {

std::string seconds(int64_t ns) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f s", static_cast<double>(ns) / 1e9);
  return text;
}

std::string milliseconds(int64_t ns) { return std::to_string(ns / 1000000) + " ms"; }

}  // namespace

void DeviceWatch::start(int64_t nowNs) { startNs_ = nowNs; }

void DeviceWatch::handOver(size_t k, const std::vector<DofRecord>& records, int64_t nowNs) {
  Driver& d = drivers_[k];
  if (!d.sawRecords) {
    d.sawRecords = true;
    d.dofLastNewNs.assign(records.size(), -1);
    d.dofInput.assign(records.size(), false);
    for (size_t i = 0; i < records.size(); ++i) {
      d.dofInput[i] = records[i].type == DOF_INPUT;
      d.hasInputs = d.hasInputs || d.dofInput[i];
    }
  }
  ++d.cycles;
  bool fresh = false;
  for (size_t i = 0; i < records.size() && i < d.dofInput.size(); ++i) {
    if (!d.dofInput[i] || records[i].written == 0) continue;
    d.dofLastNewNs[i] = nowNs;
    fresh = true;
  }
  if (!fresh) return;
  ++d.cyclesWithNew;
  d.lastNewNs = nowNs;
}

DeviceStatus DeviceWatch::status(size_t k, int64_t nowNs) const {
  const Driver& d = drivers_[k];
  DeviceStatus s;
  s.driver = static_cast<int32_t>(k);
  // Before its first hand-over a driver's DOFs are not known: it counts as
  // one with inputs, which it is unless every DOF is an output.
  s.hasInputs = !d.sawRecords || d.hasInputs;
  s.cycles = d.cycles;
  s.cyclesWithNew = d.cyclesWithNew;
  s.runNs = nowNs - startNs_;
  if (d.lastNewNs < 0) {
    s.state = DeviceState::NeverAnswered;
    s.early = s.runNs <= silentAfterNs_;
    return s;
  }
  s.sinceNewNs = nowNs - d.lastNewNs;
  s.lastNewAtNs = d.lastNewNs - startNs_;
  s.state = s.sinceNewNs > silentAfterNs_ ? DeviceState::Silent : DeviceState::Answering;
  return s;
}

bool DeviceWatch::stale(size_t k, size_t i, int64_t nowNs) const {
  const Driver& d = drivers_[k];
  if (!d.sawRecords || i >= d.dofInput.size() || !d.dofInput[i]) return false;
  if (d.dofLastNewNs[i] < 0) return nowNs - startNs_ > silentAfterNs_;
  return nowNs - d.dofLastNewNs[i] > silentAfterNs_;
}

const char* deviceStateName(DeviceState state) {
  switch (state) {
    case DeviceState::Answering:
      return "answering";
    case DeviceState::Silent:
      return "silent";
    case DeviceState::NeverAnswered:
      break;
  }
  return "never answered";
}

std::string formatDeviceState(const DeviceStatus& s) {
  if (!s.hasInputs) return "no input DOFs";
  switch (s.state) {
    case DeviceState::Answering:
      return "answering, last new value " + milliseconds(s.sinceNewNs) + " ago";
    case DeviceState::Silent:
      return "silent since " + seconds(s.lastNewAtNs) + ", no new value for " + milliseconds(s.sinceNewNs);
    case DeviceState::NeverAnswered:
      break;
  }
  if (s.early) return "waiting for a first value";
  if (s.driverFailed) return "no value: the driver failed";
  return "never answered (no value in " + milliseconds(s.runNs) + ")";
}

std::string formatDeviceSummary(const DeviceStatus& s) {
  std::string out = std::to_string(s.cyclesWithNew) + " of " + std::to_string(s.cycles) + " cycles had new values";
  if (!s.hasInputs) return out + " (no input DOFs)";
  switch (s.state) {
    case DeviceState::Answering:
      return out;
    case DeviceState::Silent:
      return out + "; they stopped at " + seconds(s.lastNewAtNs);
    case DeviceState::NeverAnswered:
      break;
  }
  return out + (s.driverFailed ? "; the driver failed before a value came" : "; the device never answered");
}

void writeDeviceJson(JsonWriter& json, const DeviceStatus& s) {
  json.beginObject().key("driver").value(s.driver).key("state").value(s.hasInputs ? deviceStateName(s.state) : "no inputs");
  json.key("msSinceNew");
  s.sinceNewNs < 0 ? json.null() : json.value(s.sinceNewNs / 1000000);
  json.key("silentSince");
  if (s.state == DeviceState::Silent) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", static_cast<double>(s.lastNewAtNs) / 1e9);
    json.raw(text);
  } else {
    json.null();
  }
  json.endObject();
}

std::string formatDeviceJson(const DeviceStatus& s) {
  std::string out;
  JsonWriter json(out);
  writeDeviceJson(json, s);
  return out;
}

}  // namespace chnhost
