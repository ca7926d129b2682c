// Finding and reading back the files of the takes and flushes a run asked for.
#include "tools/channel-host/recordings.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "tools/takeread/takefile.h"

namespace chnhost {

namespace {

bool isNtPath(const std::string& path) {
  const bool drive = path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) != 0 && path[1] == ':';
  return drive || path.rfind("//", 0) == 0;
}

// Why a file that should be there is not: its folder is missing, or the
// driver could not write it.
std::string missingReason(const std::string& path) {
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  std::error_code ec;
  if (!folder.empty() && !std::filesystem::is_directory(folder, ec)) {
    return "not written (the folder " + folder.string() + " does not exist)";
  }
  return "not written";
}

// The samples in a file the driver wrote, or why it does not read.
RecordingOutcome readBack(RecordingOutcome outcome, takeread::FileKind kind) {
  std::string problem;
  const std::optional<std::string> bytes = takeread::loadFile(outcome.path, problem);
  const std::optional<takeread::TakeFile> file = bytes ? takeread::readTakeFile(*bytes, problem) : std::nullopt;
  if (file && file->kind != kind) problem = kind == takeread::FileKind::Take ? "not a take file" : "not buffered data";
  if (!file || file->kind != kind) {
    outcome.detail = "written but unreadable: " + problem;
    return outcome;
  }
  outcome.ok = true;
  outcome.detail = std::to_string(file->samples.size()) + " DOF values";
  return outcome;
}

}  // namespace

std::optional<std::string> recordPathArgument(const std::vector<std::string>& driverArgv) {
  // As the kit reads its options: by prefix, the last -record winning,
  // until -mode or -OV_MENU ends the scan or a record path holds no word.
  std::optional<std::string> path;
  for (size_t i = 1; i < driverArgv.size(); ++i) {
    const std::string& arg = driverArgv[i];
    if (arg.rfind("-mode", 0) == 0 || arg.rfind("-OV_MENU", 0) == 0) break;
    if (arg.rfind("-record", 0) != 0) continue;
    const std::string value = i + 1 < driverArgv.size() ? driverArgv[++i] : "";
    const size_t start = value.find_first_not_of(" \t");
    if (start == std::string::npos) break;
    path = value.substr(start, value.find_first_of(" \t", start) - start);
  }
  return path;
}

std::optional<std::string> takeFilePath(const std::string& recordPath, int32_t number) {
  std::string path = recordPath;
  std::replace(path.begin(), path.end(), '\\', '/');
  if (isNtPath(path)) return std::nullopt;
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string base = folder.substr(0, folder.rfind('.'));
  char digits[16];
  std::snprintf(digits, sizeof digits, ".%04d/", static_cast<int>(number));
  return base + digits + name;
}

FileMark markFile(const std::string& path) {
  FileMark mark;
  std::error_code ec;
  mark.time = std::filesystem::last_write_time(path, ec);
  mark.existed = !ec;
  return mark;
}

RecordingOutcome checkTake(const std::string& what, const std::string& path, const FileMark& before) {
  const FileMark after = markFile(path);
  RecordingOutcome outcome{what, path, false, ""};
  if (!after.existed || (before.existed && after.time == before.time)) {
    outcome.detail = missingReason(path);
    return outcome;
  }
  return readBack(outcome, takeread::FileKind::Take);
}

RecordingOutcome checkFlush(const std::string& what, const std::string& path, bool flushed) {
  RecordingOutcome outcome{what, path, false, ""};
  if (!flushed) {
    outcome.detail = missingReason(path);
    return outcome;
  }
  return readBack(outcome, takeread::FileKind::Buffered);
}

RecordingBook::RecordingBook(std::vector<std::string> driverArgv, size_t drivers)
    : driverArgv_(std::move(driverArgv)), flushCountsAsked_(drivers) {}

void RecordingBook::takeAsked(const std::string& name, int32_t number) {
  AskedTake take;
  take.what = "take " + name + " " + std::to_string(number);
  const std::optional<std::string> record = recordPathArgument(driverArgv_);
  const std::optional<std::string> path = record ? takeFilePath(*record, number) : std::nullopt;
  if (path) {
    for (const AskedTake& t : takes_) {
      if (t.path == *path) return;
    }
    take.path = *path;
    take.before = markFile(*path);
  } else {
    take.why = record ? "not checked: an NT path" : "not recorded: the driver was not given -record";
    take.unchecked = record.has_value();
  }
  takes_.push_back(take);
}

void RecordingBook::flushAsked(const std::vector<int32_t>& flushCounts) {
  for (size_t k = 0; k < flushCounts.size() && k < flushCountsAsked_.size(); ++k) {
    if (!flushCountsAsked_[k]) flushCountsAsked_[k] = flushCounts[k];
  }
}

std::vector<RecordingOutcome> RecordingBook::check(const std::vector<int32_t>& flushCounts,
                                                   const std::vector<std::string>& bufferFiles) const {
  std::vector<RecordingOutcome> outcomes;
  for (const AskedTake& t : takes_) {
    // Only a take whose file the host knows can be found missing.
    // A take the driver cannot record (no -record) was asked for in vain;
    // one on an NT path is not followed.
    outcomes.push_back(t.path.empty() ? RecordingOutcome{t.what, "", t.unchecked, t.why}
                                      : checkTake(t.what, t.path, t.before));
  }
  for (size_t k = 0; k < flushCountsAsked_.size(); ++k) {
    if (!flushCountsAsked_[k] || k >= flushCounts.size() || k >= bufferFiles.size()) continue;
    // The driver counts each flush it wrote in its buffered DOFs' flush counts.
    outcomes.push_back(checkFlush("flush, driver " + std::to_string(k), bufferFiles[k],
                                  flushCounts[k] != *flushCountsAsked_[k]));
  }
  return outcomes;
}

}  // namespace chnhost
