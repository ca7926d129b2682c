// Formats cycles for people and for programs.
#include "tools/channel-host/display.h"

#include <cmath>
#include <cstdio>

#include "tools/channel-host/error_meanings.h"
#include "tools/channel-host/json_text.h"
#include "tools/takeread/takefile.h"

namespace chnhost {

namespace {

// The shortest text that reads back as the same float ("0.006").
std::string number(float value) { return taketool::numberText(value); }

// JSON has no NaN or infinity: such a value is null there (the CSV form
// keeps it as it is).
std::string jsonNumber(float value) { return std::isfinite(value) ? number(value) : "null"; }

template <typename F>
void forEachDof(const CycleView& view, F f) {
  for (size_t d = 0; d < view.links->size(); ++d) {
    const HostDriverLink& link = (*view.links)[d];
    const std::vector<DofRecord>& records = (*view.values)[d];
    for (size_t i = 0; i < records.size(); ++i) f(link, static_cast<int32_t>(i), records[i]);
  }
}

bool isStale(const RunStatus& st, int32_t driver, int32_t i) {
  const size_t k = static_cast<size_t>(driver);
  const size_t at = static_cast<size_t>(i);
  return k < st.stale.size() && at < st.stale[k].size() && st.stale[k][at];
}

std::string takeText(const RunStatus& st) {
  if (st.take.empty()) return "no take recording";
  if (!st.takeMissing.empty()) {
    return "take " + st.take + (st.takeRecording ? " " : " stopped, ") + "NOT RECORDED (" + st.takeMissing + ")";
  }
  return "take " + st.take + (st.takeRecording ? " recording, " : " stopped, ") + std::to_string(st.takeSamples) +
         " DOF values";
}

std::string formatRate(double rate) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f cycles/s", rate);
  return text;
}

}  // namespace

std::string formatJsonLine(const CycleView& view) {
  std::string line = "{\"cycle\":" + std::to_string(view.cycle) + ",\"command\":" + jsonString(view.command) +
                     ",\"dofs\":[";
  bool first = true;
  forEachDof(view, [&](const HostDriverLink& link, int32_t i, const DofRecord& r) {
    if (!first) line += ',';
    first = false;
    line += "{\"driver\":" + std::to_string(link.index) + ",\"dof\":" + std::to_string(link.firstDof + i) +
            ",\"value\":" + jsonNumber(r.value) + ",\"time\":" + jsonNumber(r.time) +
            ",\"written\":" + std::to_string(r.written) + "}";
  });
  line += "]";
  if (!view.status.devices.empty()) {
    line += ",\"devices\":[";
    for (size_t k = 0; k < view.status.devices.size(); ++k) {
      if (k > 0) line += ',';
      line += formatDeviceJson(view.status.devices[k]);
    }
    line += "]";
  }
  if (!view.errors.empty()) {
    line += ",\"errors\":[";
    for (size_t e = 0; e < view.errors.size(); ++e) {
      const HostErrorReport& r = view.errors[e];
      if (e > 0) line += ',';
      line += "{\"driver\":" + std::to_string(r.driver) + ",\"code\":" + std::to_string(r.code) +
              ",\"flags\":" + std::to_string(r.flags) + ",\"meaning\":" + jsonString(hostErrorMeaning(r.code)) + "}";
    }
    line += "]";
  }
  return line + "}\n";
}

std::string formatCsvHeader(const std::vector<HostDriverLink>& links) {
  std::string line = "cycle,command";
  for (const HostDriverLink& link : links) {
    for (int32_t i = 0; i < link.dofCount; ++i) {
      const std::string dof = "dof" + std::to_string(link.firstDof + i);
      line += "," + dof + "_value," + dof + "_time," + dof + "_written";
    }
  }
  return line + "\n";
}

std::string formatCsvRow(const CycleView& view) {
  std::string line = std::to_string(view.cycle) + "," + view.command;
  forEachDof(view, [&](const HostDriverLink&, int32_t, const DofRecord& r) {
    line += ",";  // on its own: GCC 12 at -O3 misreads "," + std::string as overlapping copies
    line += number(r.value) + "," + number(r.time) + "," + std::to_string(r.written);
  });
  return line + "\n";
}

std::string formatTable(const CycleView& view) {
  char text[200];
  std::snprintf(text, sizeof text, "cycle %-10lld command %-10s\n", static_cast<long long>(view.cycle),
                view.command.c_str());
  std::string out = text;
  const RunStatus& st = view.status;
  out += st.rate < 0.0 ? std::string("rate -") : "rate " + formatRate(st.rate);
  out += "   error reports " + std::to_string(st.errorReports) + "   ";
  out += takeText(st) + "\n";
  for (const DeviceStatus& d : st.devices) {
    out += "driver " + std::to_string(d.driver) + " device: " + formatDeviceState(d) + "\n";
  }
  const bool named = view.names != nullptr && !view.names->empty();
  out += named ? "driver   DOF         value          time  written  type    name\n"
               : "driver   DOF         value          time  written  type\n";
  forEachDof(view, [&](const HostDriverLink& link, int32_t i, const DofRecord& r) {
    const char* type = r.type == DOF_OUTPUT ? "output" : "input";
    const size_t at = static_cast<size_t>(i);
    const std::string name = named && at < view.names->size() ? (*view.names)[at] : "";
    std::snprintf(text, sizeof text, named ? "%6d %5d %13.6f %13.6f  %7d  %-6s  %s\n" : "%6d %5d %13.6f %13.6f  %7d  %s\n",
                  link.index, link.firstDof + i, static_cast<double>(r.value), static_cast<double>(r.time), r.written,
                  type, name.c_str());
    out += text;
    // A DOF without a new value for too long is marked at its row's end.
    if (isStale(st, link.index, i)) out.insert(out.size() - 1, "  stale");
  });
  for (const std::string& line : st.driverLines) out += line + "\n";
  out += st.ended ? "the run has ended\n" : "Ctrl+C ends the run\n";
  return out;
}

std::string formatErrorReport(const HostErrorReport& report) {
  return "driver " + std::to_string(report.driver) + ": error " + std::to_string(report.code) + " (flags " +
         std::to_string(report.flags) + "): " + hostErrorMeaning(report.code) + "\n";
}

void LiveTable::writeLines(const std::vector<std::string>& lines) {
  // Each line is cleared to its end: it may stand where a longer one was.
  for (const std::string& line : lines) std::fprintf(out_, "%s\x1b[K\n", line.c_str());
}

void LiveTable::flushNotes() {
  writeLines(notes_);
  notes_.clear();
  std::fflush(out_);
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

void LiveTable::show(const CycleView& view, int64_t nowNs, bool force) {
  if (!force && lastNs_ != 0 && nowNs - lastNs_ < refreshNs_) return;
  lastNs_ = nowNs;
  std::vector<std::string> lines;
  const std::string table = formatTable(view);
  for (size_t start = 0; start < table.size();) {
    const size_t end = table.find('\n', start);
    lines.push_back(table.substr(start, end - start));
    start = end + 1;
  }
  lines = fitTable(std::move(lines), rows_ != nullptr ? rows_() : 0);
  // Back to the table's first line, from the line's start (an echoed ^C
  // moved the cursor on); the notes take its place, then the table.
  if (linesShown_ > 0) std::fprintf(out_, "\r\x1b[%dA", linesShown_);
  writeLines(notes_);
  notes_.clear();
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

}  // namespace chnhost
