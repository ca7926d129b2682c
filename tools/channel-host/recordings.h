// The takes and flushes a run asked for, and whether their files were
// written: a run must not end as a success when what it recorded is gone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace chnhost {

// The record path the driver takes from its arguments (the first word of
// the one after an argument that begins with "-record"), if any.
std::optional<std::string> recordPathArgument(const std::vector<std::string>& driverArgv);

// Where the driver writes take `number` for record path DIR.NNNN/NAME:
// DIR's part before its last '.', the number in four digits, then NAME.
// Nothing for an NT path (a drive letter or a share), which the driver
// translates in ways the host does not follow.
std::optional<std::string> takeFilePath(const std::string& recordPath, int32_t number);

// A file as it was when a recording was asked for, so a file left by an
// earlier run is not taken for this one's.
struct FileMark {
  bool existed = false;
  std::filesystem::file_time_type time{};
};
FileMark markFile(const std::string& path);

struct RecordingOutcome {
  std::string what;  // "take walk 1", "flush, driver 0"
  std::string path;
  bool ok = false;  // false: asked for, and missing or unreadable
  std::string detail;  // "180 samples", "not written (...)"
};

// A take: written when the file changed since `before` and reads as a take.
RecordingOutcome checkTake(const std::string& what, const std::string& path, const FileMark& before);
// A flush: `flushed` when the driver counted a flush; the file must read as
// buffered data.
RecordingOutcome checkFlush(const std::string& what, const std::string& path, bool flushed);

// The takes and flushes a run asked for, and at its end what was written.
class RecordingBook {
 public:
  // driverArgv as the drivers are started (its -record names the takes'
  // files); drivers: how many.
  RecordingBook(std::vector<std::string> driverArgv, size_t drivers);

  // A take asked for, with the file as it is before the driver starts it; a
  // take asked for twice under one number is one file.
  void takeAsked(const std::string& name, int32_t number);
  // A flush asked for, with each driver's flush count as it is now (the
  // count of a buffered DOF; empty when no DOF is buffered, so a flush
  // writes nothing).
  void flushAsked(const std::vector<int32_t>& flushCounts);
  // Each take and flush asked for: written or not, and how it reads back;
  // flushCounts and bufferFiles per driver, as the run ends.
  std::vector<RecordingOutcome> check(const std::vector<int32_t>& flushCounts,
                                      const std::vector<std::string>& bufferFiles) const;

 private:
  struct AskedTake {
    std::string what;
    std::string path;  // empty when the host cannot know it
    std::string why;   // why it is not checked, when path is empty
    bool unchecked = false;  // the host cannot follow its path: it is not failed
    FileMark before;
  };
  std::vector<std::string> driverArgv_;
  std::vector<AskedTake> takes_;
  std::vector<std::optional<int32_t>> flushCountsAsked_;  // per driver, at the first flush asked for
};

}  // namespace chnhost
