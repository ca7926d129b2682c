// The summary: what the file is, then one aligned table row per DOF.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include "commands.h"

namespace taketool {
namespace {

// Smallest and largest of the numbers seen; NaNs are passed over.
struct Range {
  float lo = 0.0f;
  float hi = 0.0f;
  // While false, the zeros in `lo` and `hi` are placeholders and the range prints as "-".
  bool any = false;

  void add(float value) {
    // A NaN taken as the first value would stick, since every later comparison with it is false.
    // Infinities do count.
    if (std::isnan(value)) return;
    lo = any ? std::min(lo, value) : value;
    hi = any ? std::max(hi, value) : value;
    any = true;
  }
  std::string low() const { return any ? numberText(lo) : "-"; }
  std::string high() const { return any ? numberText(hi) : "-"; }
};

struct DofRow {
  // Counts every sample, even one whose time or value is NaN and so leaves the ranges alone.
  std::size_t samples = 0;
  Range time;
  Range value;
};

using Table = std::vector<std::vector<std::string>>;

// Right-aligns every column to its widest cell, two blanks apart.
void writeTable(const Table& table, std::ostream& out) {
  std::vector<std::size_t> widths;
  for (const auto& row : table) {
    // Rows may differ in length; the `max` keeps a shorter row from dropping widths already
    // measured.
    widths.resize(std::max(widths.size(), row.size()), 0);
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  for (const auto& row : table) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i > 0) line += "  ";
      // The first pass measured these same cells, so the unsigned subtraction cannot wrap. Under
      // "DOF", a "0" gets two blanks of padding.
      line += std::string(widths[i] - row[i].size(), ' ') + row[i];
    }
    out << line << '\n';
  }
}

void writeFact(std::ostream& out, const std::string& label, const std::string& value) {
  // Labels may have at most 12 characters, or the unsigned difference wraps. "file" gets 8 blanks,
  // so its value starts after 13 characters, as all others do.
  out << label << ':' << std::string(12 - label.size(), ' ') << value << '\n';
}

}  // namespace

void writeSummary(const TakeFile& file, const std::string& name, std::ostream& out) {
  const bool take = file.kind == FileKind::Take;
  // Parallel to `file.dofs`: a DOF without samples keeps its row, showing 0 and dashes.
  std::vector<DofRow> rows(file.dofs.size());
  Range times;
  for (const Sample& sample : file.samples) {
    // The index is unchecked, so each sample's DOF must be listed in `file.dofs`.
    DofRow& row = rows[dofColumn(file, sample.dof)];
    ++row.samples;
    row.time.add(sample.time);
    row.value.add(sample.value);
    times.add(sample.time);
  }

  writeFact(out, "file", name);
  if (take) {
    writeFact(out, "type", "take, " + file.fileType + ", version " + file.version);
    writeFact(out, "scene", file.scene);
    writeFact(out, "driver", file.driver);
    writeFact(out, "take file", file.takeFile);
    writeFact(out, "created", file.creation);
    if (file.user) writeFact(out, "user", *file.user);
  } else {
    writeFact(out, "type", "buffered data");
  }
  writeFact(out, "DOFs", std::to_string(file.dofs.size()));
  writeFact(out, "samples", std::to_string(file.samples.size()));
  writeFact(out, "time range",
            times.any ? times.low() + " to " + times.high() + " s" : std::string("none"));
  out << '\n';

  Table table;
  table.push_back({"DOF", "samples", "min time", "max time", "min value", "max value"});
  // Goes in right after "DOF", the same position as the count inserted into each row below, so
  // that heading and cells line up.
  if (!take) table.back().insert(table.back().begin() + 1, "periods");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const DofRow& row = rows[i];
    table.push_back({std::to_string(file.dofs[i]), std::to_string(row.samples), row.time.low(),
                     row.time.high(), row.value.low(), row.value.high()});
    if (!take) table.back().insert(table.back().begin() + 1, std::to_string(file.markers[i]));
  }
  writeTable(table, out);
}

}  // namespace taketool
