// soak-check: the soak run's end-to-end checker. It writes the replay file
// the simulators play, and checks what a host received (channel-host's CSV
// rows on stdin, and the buffered data and takes the host asked for)
// against the rows the simulator sent.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tools/exitcodes/exitcodes.h"
#include "tools/soak/rows.h"
#include "tools/takeread/takefile.h"

namespace {

constexpr int DOFS = 6;
constexpr unsigned ALL_DOFS = (1u << DOFS) - 1;

const char* const USAGE =
    "usage: soak-check words FILE\n"
    "       soak-check stream NAME [--late-join] [--gaps N] [--restarts N] [--killed]\n"
    "                         [--buffer-file PATH --flushes N] [--takes DIR/NAME --take-count N]\n";

struct Tally {
  long cycles = 0;      // rows read
  long waiting = 0;     // a late joiner's rows before its first values
  long values = 0;      // DOF values checked against their record
  long lost = 0;        // records the host should have had and did not
  long repeated = 0;    // records it had again, or out of order
  long foreign = 0;     // values that are no record the simulator sent there
  long unwritten = 0;   // cycles that handed over no new values
  long flushes = 0;
  long buffered = 0;    // buffered samples checked
  long takes = 0;
  long takeSamples = 0;
  long fileFaults = 0;  // files missing, unreadable, or fewer than asked for
  long gaps = 0;        // allowed: cycles without values, then the same sequence further on
  long gapCycles = 0;
  long gapRows = 0;     // records the gaps passed over
  long restarts = 0;    // allowed: cycles without values, then a sequence begun anew
  long restartCycles = 0;

  long faults() const { return lost + repeated + foreign + unwritten + fileFaults; }
};

struct Options {
  std::string name;
  bool lateJoin = false;
  std::string bufferFile;
  long flushes = -1;  // how many the script asks for; -1: not checked
  std::string takes;  // the driver's -record argument
  long takeCount = -1;
  long gaps = 0;      // a listener dropped and back: so many gaps may pass over records
  long restarts = 0;  // its broadcaster restarted: so many gaps may begin the records anew
  bool killed = false;  // the host is killed: its last row may be cut short
};

// The order of records: each one the host gets must follow the last by one.
class Sequence {
 public:
  bool started() const { return last_.has_value(); }
  std::optional<uint32_t> last() const { return last_; }
  void restartAt(uint32_t row) { last_ = row; }
  void next(uint32_t row, Tally& tally) {
    if (last_) {
      const uint32_t step = soak::rowsAfter(*last_, row);
      if (step == 0 || step > soak::SOAK_ROWS / 2) {
        ++tally.repeated;
      } else {
        tally.lost += step - 1;
      }
    }
    last_ = row;
  }
  // A cycle whose values were no record still used one up: the one it
  // should have had.
  std::optional<uint32_t> skip() {
    if (last_) last_ = (*last_ + 1) % soak::SOAK_ROWS;
    return last_;
  }

 private:
  std::optional<uint32_t> last_;
};

// ---- buffered data and takes: samples laid out as (key, index) cells of six DOFs

struct Cell {
  std::array<float, DOFS> dofs{};
  unsigned mask = 0;
};
using CellKey = std::pair<int, int>;
using Grid = std::map<CellKey, Cell>;
using Expected = std::map<CellKey, uint32_t>;

void compareCells(const Grid& grid, const Expected& expected, Tally& tally, long& samples) {
  for (const auto& [key, row] : expected) {
    const auto found = grid.find(key);
    if (found == grid.end() || found->second.mask != ALL_DOFS) {
      ++tally.lost;
      continue;
    }
    samples += DOFS;
    tally.values += DOFS;
    const std::optional<uint32_t> got = soak::rowOfDofs(found->second.dofs);
    if (!got || *got != row) ++tally.foreign;
  }
  for (const auto& entry : grid) {
    if (expected.count(entry.first) == 0) ++tally.repeated;
  }
}

// Puts a sample into its cell; a DOF twice in one cell is a repeat.
void placeSample(Grid& grid, const CellKey& key, const takeread::Sample& sample, Tally& tally) {
  if (sample.dof < 0 || sample.dof >= DOFS) {
    ++tally.foreign;
    return;
  }
  Cell& cell = grid[key];
  const unsigned bit = 1u << sample.dof;
  if ((cell.mask & bit) != 0) ++tally.repeated;
  cell.mask |= bit;
  cell.dofs[static_cast<size_t>(sample.dof)] = sample.value;
}

std::optional<takeread::TakeFile> readChecked(const std::string& path, takeread::FileKind kind, Tally& tally) {
  std::string problem;
  std::optional<takeread::TakeFile> file;
  if (const std::optional<std::string> bytes = takeread::loadFile(path, problem)) {
    file = takeread::readTakeFile(*bytes, problem);
  }
  if (file && file->kind != kind) problem = "not the kind of file expected";
  if (!problem.empty() || !file) {
    std::fprintf(stderr, "soak-check: %s: %s\n", path.c_str(), problem.c_str());
    ++tally.fileFaults;
    return std::nullopt;
  }
  return file;
}

// A flush holds the buffering periods since the last one; period p (from 1)
// has the records of the p-th run of buffer cycles, in order, for every DOF.
void checkBuffer(const std::string& path, const std::vector<std::vector<uint32_t>>& periods, Tally& tally) {
  ++tally.flushes;
  const std::optional<takeread::TakeFile> file = readChecked(path, takeread::FileKind::Buffered, tally);
  if (!file) return;
  Grid grid;
  std::map<std::pair<int, int>, int> nth;  // (period, dof) -> samples so far
  for (const takeread::Sample& sample : file->samples) {
    const int index = nth[{sample.key, sample.dof}]++;
    placeSample(grid, {sample.key, index}, sample, tally);
  }
  Expected expected;
  for (size_t p = 0; p < periods.size(); ++p) {
    for (size_t i = 0; i < periods[p].size(); ++i) {
      expected[{static_cast<int>(p + 1), static_cast<int>(i)}] = periods[p][i];
    }
  }
  compareCells(grid, expected, tally, tally.buffered);
}

// Take N of the driver's -record DIR/NAME is BASE.NNNN/NAME, BASE being DIR
// up to its last '.'.
std::string takePath(const std::string& record, long number) {
  const size_t slash = record.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : record.substr(0, slash);
  const std::string name = record.substr(slash + 1);
  char digits[16];
  std::snprintf(digits, sizeof digits, ".%04ld/", number);
  return dir.substr(0, dir.rfind('.')) + digits + name;
}

// A take holds, at count k, the record of the k-th cycle since it started.
void checkTake(const std::string& path, uint32_t firstRow, long cycles, Tally& tally) {
  ++tally.takes;
  const std::optional<takeread::TakeFile> file = readChecked(path, takeread::FileKind::Take, tally);
  if (!file) return;
  Grid grid;
  for (const takeread::Sample& sample : file->samples) placeSample(grid, {sample.key, 0}, sample, tally);
  Expected expected;
  for (long k = 0; k < cycles; ++k) {
    expected[{static_cast<int>(k), 0}] = (firstRow + static_cast<uint32_t>(k)) % soak::SOAK_ROWS;
  }
  compareCells(grid, expected, tally, tally.takeSamples);
}

// ---- the host's rows

struct Columns {
  int command = -1;
  std::array<int, DOFS> value{};
  std::array<int, DOFS> written{};
};

std::vector<std::string> splitCommas(const std::string& line) {
  std::vector<std::string> fields;
  std::stringstream in(line);
  for (std::string field; std::getline(in, field, ',');) fields.push_back(field);
  return fields;
}

std::optional<Columns> columnsOf(const std::string& header) {
  const std::vector<std::string> names = splitCommas(header);
  Columns columns;
  columns.value.fill(-1);
  columns.written.fill(-1);
  for (size_t i = 0; i < names.size(); ++i) {
    const int at = static_cast<int>(i);
    if (names[i] == "command") columns.command = at;
    for (int d = 0; d < DOFS; ++d) {
      const std::string dof = "dof" + std::to_string(d);
      if (names[i] == dof + "_value") columns.value[static_cast<size_t>(d)] = at;
      if (names[i] == dof + "_written") columns.written[static_cast<size_t>(d)] = at;
    }
  }
  if (columns.command < 0) return std::nullopt;
  for (int d = 0; d < DOFS; ++d) {
    if (columns.value[static_cast<size_t>(d)] < 0 || columns.written[static_cast<size_t>(d)] < 0) return std::nullopt;
  }
  return columns;
}

struct HostRow {
  std::string command;
  bool written = true;
  std::array<float, DOFS> dofs{};
};

std::optional<HostRow> hostRowOf(const std::string& line, const Columns& columns) {
  const std::vector<std::string> fields = splitCommas(line);
  const auto field = [&](int at) -> const std::string* {
    return at < static_cast<int>(fields.size()) ? &fields[static_cast<size_t>(at)] : nullptr;
  };
  HostRow row;
  if (field(columns.command) == nullptr) return std::nullopt;
  row.command = *field(columns.command);
  for (size_t d = 0; d < DOFS; ++d) {
    const std::string* value = field(columns.value[d]);
    const std::string* written = field(columns.written[d]);
    if (value == nullptr || written == nullptr) return std::nullopt;
    row.dofs[d] = std::strtof(value->c_str(), nullptr);
    if (*written != "1") row.written = false;
  }
  return row;
}

// What the host-paced run asked for besides its cycles: buffering periods
// since the last flush, and the take being recorded.
struct Recordings {
  std::vector<std::vector<uint32_t>> periods;
  long takeNumber = 0;
  uint32_t takeFirstRow = 0;
  long takeCycles = 0;
  bool takeOpen = false;
};

class HostCheck {
 public:
  explicit HostCheck(Options options) : options_(std::move(options)) {}

  void cycle(const HostRow& row) {
    ++tally_.cycles;
    const bool recorded = !options_.bufferFile.empty();
    if (recorded) fileChecksAfter(false);
    const std::optional<uint32_t> record = takeValues(row);
    if (record && recorded) recordAsked(row.command, *record);
    previous_ = row.command;
  }

  // The files of the last steps: the host has ended, so they are closed.
  void end() {
    settleQuietCycles();
    if (!options_.bufferFile.empty()) fileChecksAfter(true);
    if (options_.flushes >= 0 && tally_.flushes != options_.flushes) fileCountFault("flushes", options_.flushes, tally_.flushes);
    if (options_.takeCount >= 0 && tally_.takes != options_.takeCount) fileCountFault("takes", options_.takeCount, tally_.takes);
  }

  const Tally& tally() const { return tally_; }

 private:
  // A cycle's values: the record they came from, or nothing when the host
  // got none or they are no record.
  std::optional<uint32_t> takeValues(const HostRow& row) {
    if (!row.written) {
      if (options_.lateJoin && !sequence_.started()) {
        ++tally_.waiting;
        return std::nullopt;
      }
      if (sequence_.started() && gapsLeft()) {
        ++quietCycles_;
        return std::nullopt;
      }
      ++tally_.unwritten;
      return sequence_.skip();
    }
    tally_.values += DOFS;
    const std::optional<uint32_t> record = soak::rowOfDofs(row.dofs);
    if (record && quietCycles_ > 0 && allowedGap(*record)) return record;
    settleQuietCycles();
    if (!record) {
      ++tally_.foreign;
      return sequence_.skip();
    }
    sequence_.next(*record, tally_);
    return record;
  }

  bool gapsLeft() const { return tally_.gaps < options_.gaps || tally_.restarts < options_.restarts; }

  // Cycles without values that end in `record`: an allowed gap when the
  // records go on further along (the listener was dropped and came back)
  // or begin anew (its broadcaster was restarted), while such gaps are
  // left. Either way the records are exact again from `record` on.
  bool allowedGap(uint32_t record) {
    const uint32_t last = *sequence_.last();
    const uint32_t step = soak::rowsAfter(last, record);
    const bool onwards = step != 0 && step <= soak::SOAK_ROWS / 2;
    if (onwards && tally_.gaps < options_.gaps) {
      ++tally_.gaps;
      tally_.gapCycles += quietCycles_;
      tally_.gapRows += step - 1;
      std::fprintf(stderr, "soak-check: %s: gap allowed at cycle %ld: %ld cycles without values, record %u after %u (%u passed over)\n",
                   options_.name.c_str(), tally_.cycles, quietCycles_, record, last, step - 1);
    } else if (!onwards && tally_.restarts < options_.restarts) {
      ++tally_.restarts;
      tally_.restartCycles += quietCycles_;
      std::fprintf(stderr, "soak-check: %s: restart allowed at cycle %ld: %ld cycles without values, records begun anew at %u after %u\n",
                   options_.name.c_str(), tally_.cycles, quietCycles_, record, last);
    } else {
      return false;
    }
    quietCycles_ = 0;
    sequence_.restartAt(record);
    return true;
  }

  // Cycles without values that no allowed gap explains are faults.
  void settleQuietCycles() {
    for (; quietCycles_ > 0; --quietCycles_) {
      ++tally_.unwritten;
      sequence_.skip();
    }
  }

  void recordAsked(const std::string& command, uint32_t record) {
    if (command == "buffer") {
      if (previous_ != "buffer") asked_.periods.emplace_back();
      asked_.periods.back().push_back(record);
    }
    if (command == "take-start") {
      if (previous_ != "take-start") {
        ++asked_.takeNumber;
        asked_.takeFirstRow = record;
        asked_.takeCycles = 0;
        asked_.takeOpen = true;
      }
      ++asked_.takeCycles;
    }
  }

  // A flush is written, and a take closed, in the cycle that asks for it
  // (the driver's exit closes a take still open), so once the host shows
  // the next cycle, or has ended, the file is whole.
  void fileChecksAfter(bool hostEnded) {
    if (previous_ == "flush") {
      checkBuffer(options_.bufferFile, asked_.periods, tally_);
      asked_.periods.clear();
    }
    if (asked_.takeOpen && (previous_ != "take-start" || hostEnded)) {
      checkTake(takePath(options_.takes, asked_.takeNumber), asked_.takeFirstRow, asked_.takeCycles, tally_);
      asked_.takeOpen = false;
    }
  }

  void fileCountFault(const char* what, long asked, long seen) {
    std::fprintf(stderr, "soak-check: %s: %ld %s asked for, %ld seen\n", options_.name.c_str(), asked, what, seen);
    ++tally_.fileFaults;
  }

  Options options_;
  Tally tally_;
  Sequence sequence_;
  Recordings asked_;
  std::string previous_;
  long quietCycles_ = 0;  // cycles without values that an allowed gap may yet explain
};

void printTally(const std::string& name, const Tally& t, bool ok) {
  std::printf(
      "%s: cycles %ld waiting %ld values %ld lost %ld repeated %ld foreign %ld unwritten %ld gaps %ld gap-cycles %ld "
      "gap-rows %ld restarts %ld restart-cycles %ld flushes %ld buffered %ld takes %ld take-samples %ld file-faults %ld: "
      "%s\n",
      name.c_str(), t.cycles, t.waiting, t.values, t.lost, t.repeated, t.foreign, t.unwritten, t.gaps, t.gapCycles,
      t.gapRows, t.restarts, t.restartCycles, t.flushes, t.buffered, t.takes, t.takeSamples, t.fileFaults,
      ok ? "ok" : "FAILED");
}

int runStream(const Options& options) {
  std::string line;
  if (!std::getline(std::cin, line)) {
    std::fprintf(stderr, "soak-check: %s: no rows from the host\n", options.name.c_str());
    return SOAK_EXIT_FAILED;
  }
  const std::optional<Columns> columns = columnsOf(line);
  if (!columns) {
    std::fprintf(stderr, "soak-check: %s: not a host's CSV header: %s\n", options.name.c_str(), line.c_str());
    return SOAK_EXIT_FAILED;
  }
  HostCheck check(options);
  long unreadable = 0;
  while (std::getline(std::cin, line)) {
    // A row without its line's end was cut short when the host was killed.
    if (options.killed && std::cin.eof()) {
      std::fprintf(stderr, "soak-check: %s: the last row, cut short by the kill, is not counted\n", options.name.c_str());
      break;
    }
    const std::optional<HostRow> row = hostRowOf(line, *columns);
    if (row) {
      check.cycle(*row);
    } else {
      ++unreadable;
    }
  }
  check.end();
  Tally tally = check.tally();
  tally.foreign += unreadable;
  // A run that checked nothing proved nothing.
  const bool ok = tally.faults() == 0 && tally.values > 0;
  printTally(options.name, tally, ok);
  return ok ? SOAK_EXIT_OK : SOAK_EXIT_FAILED;
}

int writeWords(const char* path) {
  std::FILE* out = std::fopen(path, "w");
  if (out == nullptr) {
    std::perror(path);
    return SOAK_EXIT_FAILED;
  }
  std::fputs("# the soak run's rows: each a known function of its number\n", out);
  for (uint32_t row = 0; row < soak::SOAK_ROWS; ++row) {
    const trackersim::Words w = soak::rowWords(row);
    std::fprintf(out, "%d %d %d %d %d %d\n", w[0], w[1], w[2], w[3], w[4], w[5]);
  }
  if (std::fclose(out) != 0) {
    std::perror(path);
    return SOAK_EXIT_FAILED;
  }
  return SOAK_EXIT_OK;
}

std::optional<long> countOf(const char* text) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < 0) return std::nullopt;
  return value;
}

long& countOption(Options& options, const std::string& word) {
  if (word == "--flushes") return options.flushes;
  if (word == "--take-count") return options.takeCount;
  if (word == "--gaps") return options.gaps;
  return options.restarts;
}

std::optional<Options> streamOptions(int argc, char** argv) {
  if (argc < 3) return std::nullopt;
  Options options;
  options.name = argv[2];
  for (int i = 3; i < argc; ++i) {
    const std::string word = argv[i];
    const bool hasValue = i + 1 < argc;
    if (word == "--late-join") {
      options.lateJoin = true;
    } else if (word == "--killed") {
      options.killed = true;
    } else if (word == "--buffer-file" && hasValue) {
      options.bufferFile = argv[++i];
    } else if (word == "--takes" && hasValue) {
      options.takes = argv[++i];
    } else if ((word == "--flushes" || word == "--take-count" || word == "--gaps" || word == "--restarts") &&
               hasValue) {
      const std::optional<long> count = countOf(argv[++i]);
      if (!count) return std::nullopt;
      countOption(options, word) = *count;
    } else {
      return std::nullopt;
    }
  }
  // Takes and flushes are counted only where the run asks for them.
  if (options.bufferFile.empty() != options.takes.empty()) return std::nullopt;
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "words" && argc == 3) return writeWords(argv[2]);
  if (command == "stream") {
    if (const std::optional<Options> options = streamOptions(argc, argv)) return runStream(*options);
  }
  std::fputs(USAGE, stderr);
  return SOAK_EXIT_USAGE;
}
