// The table of the run, for people.
#include "tools/channel-host/outputs/table_output.h"

#include <algorithm>

#include "platform/clock.h"
#include "platform/console.h"
#include "tools/channel-host/run_summary.h"

namespace chnhost {

namespace {

constexpr int64_t kLiveRefreshNs = 100000000;
constexpr int64_t kPlainRefreshNs = 1000000000;

std::string formatRate(double rate) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f cycles/s", rate);
  return text;
}

std::string takeText(const TakeShown& take) {
  if (take.name.empty()) return "no take recording";
  if (!take.missing.empty()) {
    return "take " + take.name + (take.recording ? " " : " stopped, ") + "NOT RECORDED (" + take.missing + ")";
  }
  return "take " + take.name + (take.recording ? " recording, " : " stopped, ") + std::to_string(take.samples) +
         " DOF values";
}

// The listeners a broadcasting driver serves, a row each, and a listening
// driver's link.
std::string stageText(const StageShown& stage) {
  std::string out;
  char text[640];
  if (stage.broadcasting) {
    const double now = static_cast<double>(platWallClockNs()) / 1e9;
    std::snprintf(text, sizeof text, "listeners %zu (most %zu, %lld joins)\n", stage.listeners.size(), stage.most,
                  static_cast<long long>(stage.joins));
    out += text;
    if (!stage.listeners.empty()) out += "  name                     address          connected    cycles  PING ms  drops\n";
    for (const ListenerShown& l : stage.listeners) {
      std::snprintf(text, sizeof text, "  %-24.24s %-15s %8.0f s %9lld %8.1f %6lld\n", l.name.c_str(), l.address.c_str(),
                    l.since > 0.0 ? now - l.since : 0.0, static_cast<long long>(l.cycles), l.pingMs,
                    static_cast<long long>(l.drops));
      out += text;
    }
  }
  if (stage.link.shown) {
    std::snprintf(text, sizeof text, "link %s %s, %lld reconnects\n", stage.link.peer.c_str(), stage.link.state.c_str(),
                  static_cast<long long>(stage.link.reconnects));
    out += text;
  }
  return out;
}

bool isStale(const RunModel& model, size_t driver, size_t i) {
  return driver < model.stale.size() && i < model.stale[driver].size() && model.stale[driver][i];
}

// A row for each DOF of each driver, with its time, its written mark and its type.
std::string dofRows(const RunModel& model) {
  char text[200];
  const bool named = !model.names.empty();
  std::string out = named ? "driver   DOF         value          time  written  type    name\n"
                          : "driver   DOF         value          time  written  type\n";
  for (size_t d = 0; d < model.ranges.size(); ++d) {
    const DriverRange& range = model.ranges[d];
    const std::vector<DofRecord>& records = model.values[d];
    for (size_t i = 0; i < records.size(); ++i) {
      const DofRecord& r = records[i];
      const char* type = r.type == DOF_OUTPUT ? "output" : "input";
      const std::string name = named && i < model.names.size() ? model.names[i] : "";
      std::snprintf(text, sizeof text,
                    named ? "%6d %5d %13.6f %13.6f  %7d  %-6s  %s\n" : "%6d %5d %13.6f %13.6f  %7d  %s\n", range.index,
                    range.firstDof + static_cast<int32_t>(i), static_cast<double>(r.value),
                    static_cast<double>(r.time), r.written, type, name.c_str());
      out += text;
      // A DOF without a new value for too long is marked at its row's end.
      if (isStale(model, d, i)) out.insert(out.size() - 1, "  stale");
    }
  }
  return out;
}

// A row for each driver: its DOFs' values side by side, and how many of
// them are stale.
std::string driverRows(const RunModel& model) {
  char text[64];
  std::string out = "driver  DOFs       values";
  for (const std::string& name : model.names) out += (&name == &model.names.front() ? ": " : " ") + name;
  out += "\n";
  for (size_t d = 0; d < model.ranges.size(); ++d) {
    const DriverRange& range = model.ranges[d];
    std::snprintf(text, sizeof text, "%6d  %4d-%-4d", range.index, range.firstDof, range.firstDof + range.dofCount - 1);
    out += text;
    size_t stale = 0;
    for (size_t i = 0; i < model.values[d].size(); ++i) {
      std::snprintf(text, sizeof text, " %10.4f", static_cast<double>(model.values[d][i].value));
      out += text;
      if (isStale(model, d, i)) ++stale;
    }
    if (stale > 0) out += "  " + std::to_string(stale) + " stale";
    out += "\n";
  }
  return out;
}

size_t lineCount(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

}  // namespace

std::string formatTable(const RunModel& model, TableForm form) {
  char text[200];
  std::snprintf(text, sizeof text, "cycle %-10lld command %-10s\n", static_cast<long long>(model.cycle),
                model.commandName.c_str());
  std::string out = text;
  const TakeShown& take = model.take;
  out += model.rate < 0.0 ? std::string("rate -") : "rate " + formatRate(model.rate);
  out += "   error reports " + std::to_string(model.errorReports) + "   ";
  out += takeText(take) + "\n";
  for (const DeviceStatus& d : model.devices) {
    out += "driver " + std::to_string(d.driver) + " device: " + formatDeviceState(d) + "\n";
  }
  for (const OutputTally& t : model.tallies) out += formatTally(t).substr(2) + "\n";
  out += stageText(model.stage);
  out += form == TableForm::PerDof ? dofRows(model) : driverRows(model);
  // The drivers' alarms (marked) and repeated lines stay in sight.
  for (const DriverLine& line : inSight(model.driverLines)) {
    out += (line.alarm ? "! " : "") + formatDriverLine(line) + "\n";
  }
  if (model.recentre.changes > 0) out += "recentre " + recentreText(model.recentre) + "\n";
  out += model.ended ? "the run has ended\n"
         : model.keys ? "r recentres the live outputs, Ctrl+C ends the run\n"
                      : "Ctrl+C ends the run\n";
  return out;
}

std::vector<std::string> fitTable(std::vector<std::string> lines, int rows) {
  // One line stays for the cursor below the table.
  const size_t room = rows > 0 ? static_cast<size_t>(rows - 1) : SIZE_MAX;
  if (lines.size() <= room || room < 3) return lines;
  const std::string last = lines.back();
  const size_t head = room - 2;
  const size_t more = lines.size() - 1 - head;
  lines.resize(head);
  lines.push_back("... " + std::to_string(more) + " more lines: the window is too low for the table");
  lines.push_back(last);
  return lines;
}

void LiveTable::writeLines(const std::vector<std::string>& lines) {
  // Each line is cleared to its end: it may stand where a longer one was.
  for (const std::string& line : lines) std::fprintf(out_, "%s\x1b[K\n", line.c_str());
}

void LiveTable::writeNotes(const std::vector<std::string>& notes) {
  writeLines(notes);
  std::fflush(out_);
}

bool LiveTable::due(int64_t nowNs, bool force) {
  if (!force && lastNs_ != 0 && nowNs - lastNs_ < refreshNs_) return false;
  lastNs_ = nowNs;
  return true;
}

bool LiveTable::fits(const std::string& table) const {
  const int rows = rows_ != nullptr ? rows_() : 0;
  // One line stays for the cursor below the table.
  return rows <= 0 || lineCount(table) + 1 <= static_cast<size_t>(rows);
}

void LiveTable::draw(const std::string& table, const std::vector<std::string>& notes) {
  std::vector<std::string> lines;
  for (size_t start = 0; start < table.size();) {
    const size_t end = table.find('\n', start);
    lines.push_back(table.substr(start, end - start));
    start = end + 1;
  }
  lines = fitTable(std::move(lines), rows_ != nullptr ? rows_() : 0);
  // Back to the table's first line, from the line's start (an echoed ^C
  // moved the cursor on); the notes take its place, then the table.
  if (linesShown_ > 0) std::fprintf(out_, "\r\x1b[%dA", linesShown_);
  writeLines(notes);
  // Without line wrap a line wider than the terminal is cut, not folded, so
  // the table keeps its count of lines and the next redraw finds its top.
  // Below it the screen is cleared: what a longer table or a window that
  // was resized left there goes.
  std::fputs("\x1b[?7l", out_);
  writeLines(lines);
  std::fputs("\x1b[J\x1b[?7h", out_);
  linesShown_ = static_cast<int>(lines.size());
  std::fflush(out_);
}

TableOutput::TableOutput(HostConsole& console, StdoutStream& stream, bool live)
    : console_(console), stream_(stream), live_(live), table_(stdout, kLiveRefreshNs, platStdoutTerminalRows) {}

void TableOutput::cycle(const RunModel& model) { show(model, false); }

void TableOutput::status(const RunModel& model) {
  if (!live_) return;
  if (model.cycle == 0) {
    table_.writeNotes(console_.takeNotes());
    return;
  }
  // Lines that came between cycles (a driver slow to hand over) go above
  // the table at once, and the table is drawn again below them.
  std::vector<std::string> notes = console_.takeNotes();
  if (!notes.empty()) table_.draw(formatTable(model), notes);
}

void TableOutput::end(const RunModel& model) {
  if (model.cycle > 0) show(model, true);
  if (live_) table_.writeNotes(console_.takeNotes());
}

void TableOutput::show(const RunModel& model, bool last) {
  const int64_t now = platMonotonicNs();
  if (live_) {
    console_.pullChildLines();
    if (!table_.due(now, last)) return;
    // Several drivers whose rows of DOFs do not fit the window get a row
    // each; a single driver's DOFs keep their rows, cut to the window.
    std::string table = formatTable(model);
    if (model.ranges.size() > 1 && !table_.fits(table)) table = formatTable(model, TableForm::PerDriver);
    table_.draw(table, console_.takeNotes());
    return;
  }
  // Not a terminal: the table now and then, one after the other.
  if (last || lastPlainNs_ == 0 || now - lastPlainNs_ >= kPlainRefreshNs) {
    lastPlainNs_ = now;
    stream_.write(formatTable(model));
  }
}

}  // namespace chnhost
