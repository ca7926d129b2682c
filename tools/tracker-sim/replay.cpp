// Loading what --replay plays, and finding the row of a moment.
#include "tools/tracker-sim/replay.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <utility>

#include "driver/scaling.h"
#include "tools/takeread/takefile.h"

namespace trackersim {
namespace {

constexpr int kDofs = 6;

std::optional<std::string> readWhole(const std::string& path, std::string& problem) {
  // A directory opens as a stream that reads nothing: say what it is.
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    problem = "cannot read replay file " + path + ": " + std::strerror(EISDIR);
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    problem = "cannot read replay file " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) {
    problem = "cannot read replay file " + path;
    return std::nullopt;
  }
  return bytes;
}

// One words line: six words, or nothing for a blank or comment line.
bool parseWordsLine(std::string line, std::vector<Words>& rows) {
  const size_t comment = line.find('#');
  if (comment != std::string::npos) line.resize(comment);
  std::istringstream in(line);
  std::vector<int16_t> row;
  long value = 0;
  while (in >> value) {
    if (value < -32768 || value > 32767) return false;
    row.push_back(static_cast<int16_t>(value));
  }
  if (!in.eof() || (!row.empty() && row.size() != kDofs)) return false;
  if (!row.empty()) rows.push_back({row[0], row[1], row[2], row[3], row[4], row[5]});
  return true;
}

bool wordsRows(const std::string& path, const std::string& bytes, Replay& replay,
               std::string& problem) {
  std::istringstream in(bytes);
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (!parseWordsLine(line, replay.rows)) {
      problem = path + ":" + std::to_string(number) + ": expected six words from -32768 to 32767";
      return false;
    }
  }
  return true;
}

// One cycle of the recording: the DOFs set in it and when.
struct Cycle {
  std::array<float, kDofs> dofs{};
  std::array<bool, kDofs> set{};
  double time = NAN;
};

// Samples of one cycle share their count in a take; in buffered data, where
// every buffered DOF gets a sample each cycle, the n-th sample of each DOF in
// a period belongs to the n-th cycle of it.
std::map<std::pair<int, int>, Cycle> cyclesOf(const takeread::TakeFile& file) {
  std::map<std::pair<int, int>, Cycle> cycles;
  std::map<std::pair<int, int>, int> seen;  // (DOF, period) -> samples so far
  const bool buffered = file.kind == takeread::FileKind::Buffered;
  for (const takeread::Sample& sample : file.samples) {
    if (sample.dof < 0 || sample.dof >= kDofs) continue;
    const int nth = buffered ? seen[{sample.dof, sample.key}]++ : 0;
    Cycle& cycle = cycles[{sample.key, nth}];
    cycle.dofs[static_cast<size_t>(sample.dof)] = sample.value;
    cycle.set[static_cast<size_t>(sample.dof)] = true;
    // The earliest time of the cycle; a NaN is passed over.
    if (std::isnan(cycle.time) || sample.time < cycle.time) cycle.time = sample.time;
  }
  return cycles;
}

// A DOF a cycle did not set keeps its last value. Times count from the
// first recorded one and never go back; a cycle without one takes the time
// before it. Without a single time the rows go one a poll.
void recordedRows(const takeread::TakeFile& file, Replay& replay) {
  const auto cycles = cyclesOf(file);
  double latest = NAN;
  for (const auto& entry : cycles) {
    if (std::isfinite(entry.second.time)) {
      latest = entry.second.time;
      break;
    }
  }
  const bool timed = std::isfinite(latest);
  const double first = latest;
  std::array<float, kDofs> last{};
  for (const auto& entry : cycles) {
    const Cycle& cycle = entry.second;
    for (size_t i = 0; i < kDofs; ++i) {
      if (cycle.set[i]) last[i] = cycle.dofs[i];
    }
    replay.rows.push_back(simWordsOfDofs(last));
    if (std::isfinite(cycle.time)) latest = std::max(latest, cycle.time);
    if (timed) replay.times.push_back(latest - first);
  }
}

}  // namespace

std::optional<Replay> loadReplay(const std::string& path, std::string& problem) {
  const auto bytes = readWhole(path, problem);
  if (!bytes) return std::nullopt;
  Replay replay;
  if (takeread::fileKindOf(*bytes)) {
    std::string why;
    const auto file = takeread::readTakeFile(*bytes, why);
    if (!file) {
      problem = path + ": " + why;
      return std::nullopt;
    }
    recordedRows(*file, replay);
  } else if (!wordsRows(path, *bytes, replay, problem)) {
    return std::nullopt;
  }
  if (replay.rows.empty()) {
    problem = "replay file " + path + " holds no records";
    return std::nullopt;
  }
  return replay;
}

int16_t simWordOf(float value, float factor) {
  if (std::isnan(value)) return 0;
  const double word = std::nearbyint(static_cast<double>(value) / static_cast<double>(factor));
  return static_cast<int16_t>(std::clamp(word, -32768.0, 32767.0));
}

Words simWordsOfDofs(const std::array<float, 6>& dofs) {
  const float position = trackerPositionScale();
  const float angle = trackerAngleScale();
  return {simWordOf(dofs[0], position), simWordOf(dofs[1], position), simWordOf(dofs[2], position),
          simWordOf(dofs[4], angle),    simWordOf(dofs[3], angle),    simWordOf(dofs[5], angle)};
}

std::size_t simRowAt(const Replay& replay, double elapsed) {
  const std::vector<double>& times = replay.times;
  const size_t n = times.size();
  if (n == 0) return 0;
  const double step = n > 1 ? times.back() / static_cast<double>(n - 1) : 0.0;
  const double turn = times.back() + step;
  if (!(turn > 0.0) || !(elapsed >= 0.0)) return 0;
  const double at = std::fmod(elapsed, turn);
  const auto next = std::upper_bound(times.begin(), times.end(), at);
  return static_cast<size_t>(next - times.begin()) - 1;
}

}  // namespace trackersim
