// CSV export: the long form has one row per sample; the wide form one column
// per DOF, with the samples that share a key (count or period) and a time on
// one row.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "commands.h"

namespace taketool {
namespace {

// Maps a float onto an unsigned number that sorts like the float (NaNs at the
// ends), so that rows order by time and a NaN cannot upset the ordering.
uint32_t sortableBits(float value) {
  const auto bits = std::bit_cast<uint32_t>(value);
  return (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
}

using Cells = std::vector<std::optional<float>>;

void writeLong(const TakeFile& file, std::ostream& out) {
  out << "time,dof," << keyName(file) << ",value\n";
  for (const Sample& sample : file.samples) {
    out << numberText(sample.time) << ',' << sample.dof << ',' << sample.key << ','
        << numberText(sample.value) << '\n';
  }
}

void writeWide(const TakeFile& file, std::ostream& out) {
  // Rows of one (key, time); a DOF seen twice for the same one opens a further
  // row, so that no sample is dropped.
  std::map<std::pair<int, uint32_t>, std::pair<float, std::vector<Cells>>> rows;
  for (const Sample& sample : file.samples) {
    const std::size_t column = dofColumn(file, sample.dof);
    auto& [time, group] = rows[{sample.key, sortableBits(sample.time)}];
    time = sample.time;
    auto free = std::find_if(group.begin(), group.end(),
                             [&](const Cells& cells) { return !cells[column]; });
    if (free == group.end()) free = group.insert(group.end(), Cells(file.dofs.size()));
    (*free)[column] = sample.value;
  }

  out << keyName(file) << ",time";
  for (int dof : file.dofs) out << ",dof" << dof;
  out << '\n';
  for (const auto& [key, entry] : rows) {
    for (const Cells& cells : entry.second) {
      out << key.first << ',' << numberText(entry.first);
      for (const auto& cell : cells) {
        out << ',';
        if (cell) out << numberText(*cell);
      }
      out << '\n';
    }
  }
}

}  // namespace

void writeCsv(const TakeFile& file, bool wide, std::ostream& out) {
  if (wide) {
    writeWide(file, out);
  } else {
    writeLong(file, out);
  }
}

}  // namespace taketool
