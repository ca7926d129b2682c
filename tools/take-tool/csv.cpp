// CSV export: the long form has one row per sample; the wide form one column
// per DOF, with the samples that share a key (count or period) and a time on
// one row.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <tuple>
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

// A field as CSV needs it: quoted, quotes doubled, when it holds a quote or a line end.
std::string csvField(const std::string& text) {
  if (text.find_first_of("\",\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + '"';
}

void writeLong(const TakeFile& file, const DofNames& names, std::ostream& out) {
  const bool named = !names.empty();
  out << "time,dof," << (named ? "name," : "") << keyName(file) << ",value\n";
  for (const Sample& sample : file.samples) {
    out << numberText(sample.time) << ',' << sample.dof << ',';
    if (named) {
      const std::string* name = dofName(names, sample.dof);
      out << (name ? csvField(*name) : "") << ',';
    }
    out << sample.key << ',' << numberText(sample.value) << '\n';
  }
}

// Where a sample goes in the wide form: the row of its (key, time) and, for
// a DOF seen again under the same (key, time), the further row of that
// occurrence. Rows come in order of key, time and occurrence.
struct Placement {
  int key;
  uint32_t timeBits;
  uint32_t occurrence;
  uint32_t column;
  std::size_t sample;  // index into the file's samples
};

bool sameRow(const Placement& a, const Placement& b) {
  return a.key == b.key && a.timeBits == b.timeBits && a.occurrence == b.occurrence;
}

// Every sample's row and column, sorted into output order. The n-th sample of
// a DOF under one (key, time) opens row n of that (key, time), so no sample
// is dropped.
std::vector<Placement> placeSamples(const TakeFile& file) {
  std::vector<Placement> places;
  places.reserve(file.samples.size());
  for (std::size_t i = 0; i < file.samples.size(); ++i) {
    const Sample& sample = file.samples[i];
    places.push_back({sample.key, sortableBits(sample.time), 0,
                      static_cast<uint32_t>(dofColumn(file, sample.dof)), i});
  }
  // File order within one (key, time, column) numbers the occurrences.
  std::stable_sort(places.begin(), places.end(), [](const Placement& a, const Placement& b) {
    return std::tie(a.key, a.timeBits, a.column) < std::tie(b.key, b.timeBits, b.column);
  });
  for (std::size_t i = 1; i < places.size(); ++i) {
    const Placement& before = places[i - 1];
    Placement& here = places[i];
    const bool sameCell = before.key == here.key && before.timeBits == here.timeBits && before.column == here.column;
    if (sameCell) here.occurrence = before.occurrence + 1;
  }
  std::sort(places.begin(), places.end(), [](const Placement& a, const Placement& b) {
    return std::tie(a.key, a.timeBits, a.occurrence, a.column) <
           std::tie(b.key, b.timeBits, b.occurrence, b.column);
  });
  return places;
}

// One row: the key, the time and a cell per DOF, empty where no sample is.
void writeRow(const TakeFile& file, const Placement* first, const Placement* last, std::string& line,
              std::ostream& out) {
  const Sample& lead = file.samples[first->sample];
  line.clear();  // the buffer is kept for the next row
  line += std::to_string(lead.key);
  line += ',';
  line += numberText(lead.time);
  std::size_t column = 0;
  for (const Placement* place = first; place != last; ++place) {
    for (; column <= place->column; ++column) line += ',';
    line += numberText(file.samples[place->sample].value);
  }
  for (; column < file.dofs.size(); ++column) line += ',';
  line += '\n';
  out << line;
}

// Row by row, so that memory follows the samples and one row, never rows
// times DOFs.
void writeWide(const TakeFile& file, const DofNames& names, std::ostream& out) {
  out << keyName(file) << ",time";
  for (int dof : file.dofs) {
    const std::string* name = dofName(names, dof);
    out << ',' << (name ? csvField(*name) : "dof" + std::to_string(dof));
  }
  out << '\n';
  const std::vector<Placement> places = placeSamples(file);
  std::string line;
  for (std::size_t begin = 0; begin < places.size();) {
    std::size_t end = begin + 1;
    while (end < places.size() && sameRow(places[begin], places[end])) ++end;
    writeRow(file, &places[begin], places.data() + end, line, out);
    begin = end;
  }
}

}  // namespace

const std::string* dofName(const DofNames& names, int dof) {
  if (dof < 0 || static_cast<std::size_t>(dof) >= names.size() || names[dof].empty()) return nullptr;
  return &names[dof];
}

void writeCsv(const TakeFile& file, bool wide, const DofNames& names, std::ostream& out) {
  if (wide) {
    writeWide(file, names, out);
  } else {
    writeLong(file, names, out);
  }
}

}  // namespace taketool
