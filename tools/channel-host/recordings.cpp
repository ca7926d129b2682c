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
RecordingOutcome readBack(RecordingOutcome outcome, taketool::FileKind kind) {
  std::string problem;
  const std::optional<std::string> bytes = taketool::loadFile(outcome.path, problem);
  const std::optional<taketool::TakeFile> file = bytes ? taketool::readTakeFile(*bytes, problem) : std::nullopt;
  if (file && file->kind != kind) problem = kind == taketool::FileKind::Take ? "not a take file" : "not buffered data";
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
  return readBack(outcome, taketool::FileKind::Take);
}

RecordingOutcome checkFlush(const std::string& what, const std::string& path, bool flushed) {
  RecordingOutcome outcome{what, path, false, ""};
  if (!flushed) {
    outcome.detail = missingReason(path);
    return outcome;
  }
  return readBack(outcome, taketool::FileKind::Buffered);
}

}  // namespace chnhost
