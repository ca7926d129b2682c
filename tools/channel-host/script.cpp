// Parses host-command scripts.
#include "tools/channel-host/script.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <sstream>

#include "ZEV/hostlink/arena.h"
#include "ZEV/take/takeformat.h"

namespace chnhost {

namespace {

// Turns a script's text into the steps a run holds one after another. parseScript drops comments,
// cuts the text into steps and words, and has parseStep fill each ScriptStep: first the command,
// then a take's arguments, then the optional duration. The helpers that check words return what is
// wrong as text, and parseScript stops at the first fault, putting the step's words in front of
// it. The command table serves both directions, names to values when parsing and values to names
// in hostCommandName.
struct CommandName {
  const char* name;
  int32_t command;
};

// "recentre" is not here because it is no host command; parseStep handles it first. The list of
// names in parseStep's error text is written out by hand and has to follow this table.
constexpr CommandName kCommands[] = {
    {"none", HOST_CMD_NONE},   {"run", HOST_CMD_RUN},     {"idle", HOST_CMD_IDLE},
    {"buffer", HOST_CMD_BUFFER}, {"stop", HOST_CMD_STOP}, {"dead", HOST_CMD_DEAD},
    {"flush", HOST_CMD_FLUSH}, {"exit", HOST_CMD_EXIT},   {"quit", HOST_CMD_QUIT},
    {"take-start", HOST_CMD_TAKE_START}, {"take-stop", HOST_CMD_TAKE_STOP},
};

// The take types by their code, as a script names them.
constexpr const char* kTakeTypes[] = {"ascii", "binary", "compress1", "compress2"};
// parseTakeArgs indexes the names up to TAKE_FILE_TYPES, so a missing one would be read past the
// end. Only the number of names is checked, not their order.
static_assert(std::size(kTakeTypes) == TAKE_FILE_TYPES, "a script name for every take type");

bool lookUpCommand(const std::string& name, int32_t* command) {
  for (const CommandName& c : kCommands) {
    if (name == c.name) {
      *command = c.command;
      return true;
    }
  }
  return false;
}

// A final 's' selects seconds: "2s" sets seconds to 2.0, "120" sets cycles to 120. Only one field
// is set; a step with seconds of 0 or more ignores its cycles.
bool parseDuration(const std::string& word, ScriptStep& step) {
  // The conversions report overflow through errno but do not clear it on success, so an older
  // error would spoil a good number.
  errno = 0;
  char* end = nullptr;
  if (!word.empty() && word.back() == 's') {
    const std::string number = word.substr(0, word.size() - 1);
    const double seconds = std::strtod(number.c_str(), &end);
    // strtod also accepts "inf" and "nan", hence the finite test; the test on end refuses trailing
    // characters, as in "2xs".
    if (number.empty() || errno != 0 || *end != '\0' || !std::isfinite(seconds) || seconds < 0.0) return false;
    step.seconds = seconds;
    return true;
  }
  const long long cycles = std::strtoll(word.c_str(), &end, 10);
  if (word.empty() || errno != 0 || *end != '\0' || cycles < 0) return false;
  step.cycles = cycles;
  return true;
}

constexpr const char* kDurationForm = "N cycles or Ns seconds";

// The take's NAME NUMBER TYPE; what is wrong with them, empty when nothing.
std::string parseTakeArgs(const std::vector<std::string>& words, size_t* next, ScriptStep& step) {
  if (words.size() < 4) return "take-start needs NAME NUMBER ascii|binary|compress1|compress2";
  step.takeName = words[1];
  errno = 0;
  char* end = nullptr;
  const long number = std::strtol(words[2].c_str(), &end, 10);
  // Where long has 64 bits a number can convert without error and still not fit the int32_t it is
  // stored in.
  if (errno != 0 || *end != '\0' || words[2].empty() || number < INT32_MIN || number > INT32_MAX) {
    return "the take number \"" + words[2] + "\" is not a whole number from -2147483648 to 2147483647";
  }
  step.takeNumber = static_cast<int32_t>(number);
  for (int32_t t = 0; t < TAKE_FILE_TYPES; ++t) {
    if (words[3] == kTakeTypes[t]) {
      // The index in the table is the type's code. Moving next to 4 lets parseStep go on with the
      // duration.
      step.takeFileType = t;
      *next = 4;
      return "";
    }
  }
  return "the take type \"" + words[3] + "\" is not one of ascii, binary, compress1, compress2";
}

// One step from its words; what is wrong with them, empty when they make one.
std::string parseStep(const std::vector<std::string>& words, ScriptStep& step) {
  step.name = words[0];
  size_t next = 1;
  if (step.name == "recentre") {
    // Instant unless held: "recentre", "recentre off", "recentre 2s".
    step.recentre = next < words.size() && words[next] == "off" ? RecentreStep::Off : RecentreStep::Set;
    // Steps over "off" so that a duration may still follow, as in "recentre off 2s".
    if (step.recentre == RecentreStep::Off) ++next;
    // Replaces the default of one cycle, so without a duration the step takes no cycle; a duration
    // given below overrides it.
    step.cycles = 0;
  } else if (!lookUpCommand(step.name, &step.command)) {
    return "no command \"" + step.name +
           "\" (run, idle, buffer, stop, flush, none, dead, take-start, take-stop, recentre, exit, quit)";
  }
  if (step.command == HOST_CMD_TAKE_START) {
    const std::string wrong = parseTakeArgs(words, &next, step);
    if (!wrong.empty()) return wrong;
  }
  step.endsScript = step.command == HOST_CMD_EXIT || step.command == HOST_CMD_QUIT;
  if (step.endsScript) return words.size() == 1 ? "" : step.name + " ends the script and takes nothing after it";
  if (next < words.size() && !parseDuration(words[next], step)) {
    return "the duration \"" + words[next] + "\" is not " + kDurationForm;
  }
  // Past the duration nothing may remain: "run 10 20" is refused because of the "20".
  if (next < words.size()) ++next;
  if (next < words.size()) return "\"" + words[next] + "\" follows the duration; a step ends there";
  return "";
}

}  // namespace

// Steps are appended to what the vector already holds, and those before a bad step stay in it when
// this returns false.
bool parseScript(const std::string& text, std::vector<ScriptStep>& steps, std::string* error) {
  std::string cleaned;
  bool comment = false;
  for (char c : text) {
    // The line end closes the comment before the copy below, so it still becomes a ';' and ends
    // the step in front of the comment. A ';' inside a comment is dropped with it.
    if (c == '\n') comment = false;
    if (c == '#') comment = true;
    if (!comment) cleaned += (c == '\n') ? ';' : c;
  }
  std::istringstream in(cleaned);
  std::string part;
  while (std::getline(in, part, ';')) {
    std::istringstream partIn(part);
    std::vector<std::string> words;
    std::string word;
    while (partIn >> word) words.push_back(word);
    // Blank lines, comment lines and doubled separators give no words. parseStep relies on this
    // skip, as it reads words[0] unchecked.
    if (words.empty()) continue;
    ScriptStep step;
    const std::string wrong = parseStep(words, step);
    if (!wrong.empty()) {
      std::string shown = words[0];
      for (size_t i = 1; i < words.size(); ++i) shown += " " + words[i];
      *error = "bad script step \"" + shown + "\": " + wrong;
      return false;
    }
    steps.push_back(step);
  }
  return true;
}

std::string hostCommandName(int32_t command) {
  for (const CommandName& c : kCommands) {
    if (c.command == command) return c.name;
  }
  return "cmd " + std::to_string(command);
}

}  // namespace chnhost
