// A script of host commands, each held for a number of cycles or seconds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace chnhost {

// A step that sets or clears the live outputs' centre; the host's command
// stays what it was.
enum class RecentreStep { None, Set, Off };

struct ScriptStep {
  std::string name;       // as written: "run", "take-start", ...
  int32_t command = 0;    // the HOST_CMD_* value
  int64_t cycles = 1;     // held for this many cycles, when seconds < 0
  double seconds = -1.0;  // held for this long, when not negative
  bool endsScript = false;  // exit and quit
  std::string takeName;
  int32_t takeNumber = 0;
  int32_t takeFileType = 0;
  RecentreStep recentre = RecentreStep::None;
};

// Steps are separated by ';' or line ends; '#' starts a comment. An empty
// text gives no steps. False with *error naming the bad step.
bool parseScript(const std::string& text, std::vector<ScriptStep>& steps, std::string* error);
// The name of a host command value ("run", ...), or "cmd N".
std::string hostCommandName(int32_t command);

}  // namespace chnhost
