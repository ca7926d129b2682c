// Formats cycles for people and for programs.
#include "tools/channel-host/display.h"

#include <cmath>
#include <cstdio>

#include "tools/channel-host/error_meanings.h"

namespace chnhost {

namespace {

// Enough digits that a float reads back as the same float.
std::string number(float value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.9g", static_cast<double>(value));
  return text;
}

// JSON has no NaN or infinity: such a value is null there (the CSV form
// keeps it as it is).
std::string jsonNumber(float value) { return std::isfinite(value) ? number(value) : "null"; }

// Command names are ours, but quote safely all the same.
std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) < 0x20) continue;
    out += c;
  }
  return out + "\"";
}

template <typename F>
void forEachDof(const CycleView& view, F f) {
  for (size_t d = 0; d < view.links->size(); ++d) {
    const HostDriverLink& link = (*view.links)[d];
    const std::vector<DofRecord>& records = (*view.values)[d];
    for (size_t i = 0; i < records.size(); ++i) f(link, static_cast<int32_t>(i), records[i]);
  }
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
  char text[160];
  std::snprintf(text, sizeof text, "cycle %-10lld command %-10s\n", static_cast<long long>(view.cycle),
                view.command.c_str());
  std::string out = text;
  out += "driver   DOF         value          time  written  type\n";
  forEachDof(view, [&](const HostDriverLink& link, int32_t i, const DofRecord& r) {
    std::snprintf(text, sizeof text, "%6d %5d %13.6f %13.6f  %7d  %s\n", link.index, link.firstDof + i,
                  static_cast<double>(r.value), static_cast<double>(r.time), r.written,
                  r.type == DOF_OUTPUT ? "output" : "input");
    out += text;
  });
  return out;
}

std::string formatErrorReport(const HostErrorReport& report) {
  return "driver " + std::to_string(report.driver) + ": error " + std::to_string(report.code) + " (flags " +
         std::to_string(report.flags) + "): " + hostErrorMeaning(report.code) + "\n";
}

void LiveTable::show(const CycleView& view, int64_t nowNs, bool force) {
  if (!force && lastNs_ != 0 && nowNs - lastNs_ < refreshNs_) return;
  lastNs_ = nowNs;
  const std::string table = formatTable(view);
  // Back to the table's first line, then each line redrawn and cleared to its end.
  if (linesShown_ > 0) std::fprintf(out_, "\x1b[%dA", linesShown_);
  int lines = 0;
  size_t start = 0;
  while (start < table.size()) {
    const size_t end = table.find('\n', start);
    std::fprintf(out_, "%s\x1b[K\n", table.substr(start, end - start).c_str());
    start = end + 1;
    ++lines;
  }
  linesShown_ = lines;
  std::fflush(out_);
}

}  // namespace chnhost
