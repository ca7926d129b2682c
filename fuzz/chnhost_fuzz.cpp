// channel-host's command line and its host-command scripts. The input's
// parts (cut at NUL bytes) are the words after the program name. The word
// after --script-file is not a path but the file's text: the target writes
// it to a scratch file and passes that file's path instead, so no input
// makes the parser read a file of its choosing; the word after --profile is
// a profile's text, written the same way (one that names a script file of
// its own is passed over). The script a command line
// gives, by --script or --script-file, is parsed as channel-host parses it.
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "tools/channel-host/options.h"
#include "tools/channel-host/script.h"

namespace {

fuzzsupport::ScratchDir scratch;

// The words, or nothing when a profile's text would name a script file of
// its own, which the parser would read from wherever it says.
std::optional<std::vector<std::string>> commandLine(const uint8_t* data, size_t size) {
  std::vector<std::string> words = fuzzsupport::splitAtNul(data, size);
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    const std::string& text = words[i + 1];
    if (words[i] == "--script-file") {
      words[i + 1] = scratch.write("script.txt", text.data(), text.size());
    } else if (words[i] == "--profile") {
      if (text.find("script-file") != std::string::npos) return std::nullopt;
      words[i + 1] = scratch.write("stage.profile", text.data(), text.size());
    }
  }
  return words;
}

// A step that was taken holds what the host can act on.
void checkSteps(const std::vector<chnhost::ScriptStep>& steps) {
  for (const chnhost::ScriptStep& step : steps) {
    const bool timed = step.seconds >= 0.0 && std::isfinite(step.seconds);
    if (step.cycles < 0 || (!timed && step.seconds != -1.0)) std::abort();
    if (step.takeFileType < 0 || step.takeFileType > 3) std::abort();
    chnhost::hostCommandName(step.command);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  chnhost::HostOptions options;
  std::string error;
  const std::optional<std::vector<std::string>> words = commandLine(data, size);
  if (!words) return 0;
  chnhost::parseOptions(*words, options, &error);
  std::vector<chnhost::ScriptStep> steps;
  if (chnhost::parseScript(options.script, steps, &error)) checkSteps(steps);
  return 0;
}
