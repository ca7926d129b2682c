// Counting the drivers' repeated lines and picking out their alarms.
#include "tools/channel-host/driver_lines.h"

#include <algorithm>

namespace chnhost {

namespace {

// What the driver, its serial library and the kit print when something
// failed and they go on in another way than asked.
constexpr const char* kAlarmWords[] = {
    "Couldn't get driver mode",       // an unknown mode word
    "NOT YET IN SERVICE",             // a mode that does not run
    "Mode arguments too long",
    "Invalid record arguments",
    "Cannot send baud change",        // the rate change failed
    "Baudrate not supported",
    "Couldn't set port parameters",
    "Couldn't setup new port parameter block",
    "GetCommState() failed",
    "GetCommProperties() failed",
    "GetCommTimeouts() failed",
    "Couldn't open port",
    "doesn't exist",
    "access permission problem",
    "can't open",
    "Could not write to take file",
    "Take file write failed",
    "Server Listen timed out",
};

}  // namespace

bool DriverLines::isAlarm(const std::string& text) {
  return std::any_of(std::begin(kAlarmWords), std::end(kAlarmWords),
                     [&](const char* word) { return text.find(word) != std::string::npos; });
}

DriverLines::Seen DriverLines::add(const std::string& text, int64_t nowNs) {
  ++added_;
  const auto found = index_.find(text);
  if (found != index_.end()) {
    DriverLine& line = lines_[found->second];
    ++line.count;
    line.lastNs = nowNs;
    lastAt_ = found->second;
    return Seen::Repeat;
  }
  if (lines_.size() >= kMaxKept) {
    lastAt_ = SIZE_MAX;
    return Seen::Untracked;
  }
  lastAt_ = lines_.size();
  index_.emplace(text, lines_.size());
  lines_.push_back({text, 1, nowNs, nowNs, isAlarm(text)});
  return Seen::First;
}

std::vector<DriverLine> inSight(const std::vector<DriverLine>& lines, size_t most) {
  std::vector<DriverLine> alarms;
  std::vector<DriverLine> repeats;
  for (const DriverLine& line : lines) {
    if (line.alarm) alarms.push_back(line);
    else if (line.count > 1) repeats.push_back(line);
  }
  // The latest of each kind: an alarm by when it came, a repeat by when it was last seen.
  std::stable_sort(repeats.begin(), repeats.end(),
                   [](const DriverLine& a, const DriverLine& b) { return a.lastNs < b.lastNs; });
  if (alarms.size() > most) alarms.erase(alarms.begin(), alarms.end() - static_cast<std::ptrdiff_t>(most));
  if (repeats.size() > most) repeats.erase(repeats.begin(), repeats.end() - static_cast<std::ptrdiff_t>(most));
  alarms.insert(alarms.end(), repeats.begin(), repeats.end());
  return alarms;
}

std::string formatDriverLine(const DriverLine& line) {
  if (line.count <= 1) return line.text;
  const int64_t seconds = (line.lastNs - line.firstNs) / 1000000000;
  return line.text + " x" + std::to_string(line.count) +
         (seconds == 0 ? std::string(" in under 1 s") : " in " + std::to_string(seconds) + " s");
}

bool isLoggedCount(int64_t count) {
  if (count < 10) return false;
  while (count % 10 == 0) count /= 10;
  return count == 1;
}

}  // namespace chnhost
