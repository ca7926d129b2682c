// channel-host's command line: options first, then the driver program and
// its own arguments (after "--" when they begin with '-').
#include "tools/channel-host/options.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

namespace chnhost {

using hostcore::HostOutputValue;

namespace {

// Turns the command line, and a profile file when one is named, into checked options, and builds
// the help text from the same table. Reading comes first: words or profile lines become a list of
// table rows with their values, and nothing is set yet. Applying then goes through that list in
// order, with a range check for numbers and the row's own function for the rest. With a profile
// the command line is applied twice, the second time over fresh options that already hold the
// profile's. Checks that compare options with one another come last, because an option may stand
// before the one that limits it.
constexpr int32_t kMaxDrivers = 100;
constexpr size_t kMaxNameLength = 16;  // a table row stays one terminal line
// The bound for values that end up in a float: a finite double within it can be cast without
// leaving float's range.
constexpr double kFloatMax = static_cast<double>(std::numeric_limits<float>::max());

// A number that is well formed but above its option's limit is told apart
// from one that is not a number, so the message can say which.
enum class NumberRead { Ok, Bad, TooLarge };

// Reads a decimal number that must fill the whole text; *out is written on Ok only. The caller's
// high and low must fit an int32_t, since the range check is what makes the final cast lossless.
NumberRead readInt(const std::string& text, int64_t low, int64_t high, int32_t* out) {
  // strtoll on an empty text stops at the terminator at once, which would otherwise pass for a
  // complete number 0.
  if (text.empty()) return NumberRead::Bad;
  // strtoll reports overflow through errno and does not reset it, so an older error must be
  // cleared first.
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (*end != '\0') return NumberRead::Bad;
  // On overflow strtoll returns the largest or smallest long long, so the sign tells the
  // direction: with high 1000, both "1001" and a thirty-digit number are TooLarge, while a
  // thirty-digit negative number goes on to be Bad.
  if ((errno == ERANGE && value > 0) || (errno == 0 && value > high)) return NumberRead::TooLarge;
  if (errno != 0 || value < low) return NumberRead::Bad;
  *out = static_cast<int32_t>(value);
  return NumberRead::Ok;
}

// For callers that need no word on why a number was refused: TooLarge and Bad both become false.
bool parseInt(const std::string& text, int64_t low, int64_t high, int32_t* out) {
  return readInt(text, low, high, out) == NumberRead::Ok;
}

// A float option within [low, high]; above high (or beyond a double) it is too large.
NumberRead readFloat(const std::string& text, double low, double high, bool lowIncluded, double* out) {
  if (text.empty()) return NumberRead::Bad;
  errno = 0;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // NaN has to be refused here, because it compares false with both limits and would pass the
  // checks below.
  if (*end != '\0' || std::isnan(value)) return NumberRead::Bad;
  // Takes in "inf" and overflowing texts such as "1e999", which strtod returns as infinity.
  if (value > high) return NumberRead::TooLarge;
  // errno alone is no reason to refuse: strtod may also set it when a tiny value underflows, and
  // that result is still usable. With low 0 and lowIncluded false, "0" is Bad and "0.001" is Ok.
  if ((errno != 0 && std::isinf(value)) || value < low || (!lowIncluded && value == low)) return NumberRead::Bad;
  *out = value;
  return NumberRead::Ok;
}

// Splits at runs of white space with no quoting, so a word cannot hold a blank and an empty text
// gives no words.
std::vector<std::string> splitBlanks(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  std::string word;
  while (in >> word) words.push_back(word);
  return words;
}

// "3=1.5" gives DOF 3 the value 1.5, and "3" alone gives it 0. The DOF is held against the arena's
// size only; checkOptions compares it with --dofs, which may come later on the line.
bool parseOutput(const std::string& text, HostOptions& options) {
  const size_t eq = text.find('=');
  HostOutputValue output{0, 0.0f};
  // Without '=' eq is npos, and substr(0, npos) is the whole text.
  if (!parseInt(text.substr(0, eq), 0, ARENA_DOFS - 1, &output.dof)) return false;
  if (eq != std::string::npos) {
    double value = 0.0;
    // Too large and malformed are both a plain false here, so applyOption reports either as a bad
    // value.
    if (readFloat(text.substr(eq + 1), -kFloatMax, kFloatMax, true, &value) != NumberRead::Ok) return false;
    output.value = static_cast<float>(value);
  }
  options.outputs.push_back(output);
  return true;
}

bool parseBuffered(const std::string& text, HostOptions& options) {
  if (text == "all") {
    // Kept as a flag because the number of DOFs is not final yet; checkOptions turns it into a
    // list.
    options.bufferAll = true;
    return true;
  }
  int32_t dof = 0;
  if (!parseInt(text, 0, ARENA_DOFS - 1, &dof)) return false;
  options.bufferedDofs.push_back(dof);
  return true;
}

bool parseNames(const std::string& text, HostOptions& options, std::string* error) {
  // A later --names replaces the earlier one instead of adding to it.
  options.names.clear();
  std::istringstream in(text);
  std::string name;
  // "A,,B" gives the second DOF an empty name, while a comma at the very end adds no name, since
  // getline yields nothing after it.
  while (std::getline(in, name, ',')) {
    if (name.size() > kMaxNameLength) {
      *error = "--names: \"" + name + "\" is longer than " + std::to_string(kMaxNameLength) + " characters";
      return false;
    }
    options.names.push_back(name);
  }
  return true;
}

// A whole number of at most five digits, at most max.
bool parseSmall(const std::string& text, int32_t max, int32_t* out) {
  // The five-digit limit keeps stoi from overflowing, and the digits-only test rules out signs and
  // blanks that stoi would accept.
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  *out = std::stoi(text);
  // *out is already written when this is false, so callers must not use it unless the result is
  // true.
  return *out <= max;
}

// A dotted IPv4 address: four numbers 0 to 255.
bool ipv4Address(const std::string& text) {
  std::istringstream in(text);
  std::string part;
  int parts = 0;
  for (int32_t n = 0; std::getline(in, part, '.'); ++parts) {
    if (part.size() > 3 || !parseSmall(part, 255, &n)) return false;
  }
  // getline yields no part after a final dot, so "1.2.3.4." also counts four and needs the second
  // test. That test may call back() because four parts mean the text is not empty.
  return parts == 4 && text.back() != '.';
}

// A name a browser may send as the Host: letters, digits, '.' and '-'.
bool hostName(const std::string& text) {
  // 253 characters is the longest a DNS name can be in text form.
  if (text.empty() || text.size() > 253) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    // isalnum is undefined for negative values, which a plain char above 127 can be, hence the
    // cast.
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-';
  });
}

// [ADDR:]PORT; ADDR "localhost" is the loopback address.
bool parseWeb(const std::string& text, HostOptions& options) {
  const size_t colon = text.rfind(':');
  std::string address = colon == std::string::npos ? options.webAddress : text.substr(0, colon);
  if (address == "localhost") address = "127.0.0.1";
  if (!ipv4Address(address)) return false;
  int32_t port = 0;
  // Port 0 passes: it asks for a free port, as the help says.
  if (!parseSmall(text.substr(colon == std::string::npos ? 0 : colon + 1), 65535, &port)) return false;
  // Both parts have been checked by now, so a refused value leaves address and port as they were.
  options.webAddress = address;
  options.webPort = port;
  return true;
}

// Reads a whole file into *text, for scripts and for profiles alike. An empty file is a success
// with an empty text.
bool readScriptFile(const std::string& path, std::string* text) {
  // A directory opens as a stream that reads nothing: it is no script.
  std::error_code ec;
  // The error_code overload does not throw; a path that cannot be examined counts as no directory
  // here and is left to the open below.
  if (std::filesystem::is_directory(path, ec)) return false;
  std::ifstream in(path);
  if (!in) return false;
  std::ostringstream all;
  all << in.rdbuf();
  *text = all.str();
  return true;
}

// Cross-option checks, once everything is read.
bool checkOptions(HostOptions& options, std::string* error) {
  // Computed in 64 bits so the product cannot overflow before it is compared. --first-dof 990 with
  // --dofs 6 and --drivers 2 ends at 990 + 12 = 1002.
  const int64_t lastDof = static_cast<int64_t>(options.firstDof) +
                          static_cast<int64_t>(options.dofCount) * options.drivers;
  if (lastDof > ARENA_DOFS) {
    *error = "--first-dof, --dofs and --drivers ask for more than " + std::to_string(ARENA_DOFS) + " DOFs";
    return false;
  }
  if (options.arenaOffset % 4 != 0) {
    // The arena's words must be aligned, for the host as for the driver.
    *error = "--arena-offset " + std::to_string(options.arenaOffset) + " is not a multiple of 4";
    return false;
  }
  // Holds the end of the arena within the mapping; the row's range for --arena-offset limits only
  // where it starts.
  if (options.arenaOffset + arenaBytesFor(options.drivers - 1) > MAPPING_SIZE) {
    *error = "--arena-offset " + std::to_string(options.arenaOffset) + " leaves no room for the arena";
    return false;
  }
  // Output numbers count from the driver's own first DOF, so with --dofs 6 the valid ones are 0 to
  // 5, whatever --first-dof or --drivers say.
  for (const HostOutputValue& output : options.outputs) {
    if (output.dof >= options.dofCount) {
      *error = "--output " + std::to_string(output.dof) + " is outside the driver's " +
               std::to_string(options.dofCount) + " DOFs";
      return false;
    }
  }
  for (int32_t dof : options.bufferedDofs) {
    if (dof >= options.dofCount) {
      *error = "--buffered " + std::to_string(dof) + " is outside the driver's " +
               std::to_string(options.dofCount) + " DOFs";
      return false;
    }
  }
  // Fewer names than DOFs are fine; more are refused, since the extra ones would belong to no DOF.
  if (options.names.size() > static_cast<size_t>(options.dofCount)) {
    *error = "--names gives " + std::to_string(options.names.size()) + " names for " +
             std::to_string(options.dofCount) + " DOFs";
    return false;
  }
  // The pose of --udp and of --osc's vmc format is made of six DOFs.
  const bool posesOnly = !options.udp.empty() || std::any_of(options.osc.begin(), options.osc.end(), [](const OscSetup& o) {
    return o.format == OscFormat::Vmc;
  });
  // OSC in the raw format does not bring this limit, so --dofs 3 with a raw --osc passes while the
  // same with vmc or --udp fails.
  if (posesOnly && options.dofCount < 6) {
    *error = std::string(options.udp.empty() ? "--osc with vmc" : "--udp") + " needs a pose of six DOFs; --dofs " +
             std::to_string(options.dofCount) + " gives a driver only " + std::to_string(options.dofCount);
    return false;
  }
  if (options.bufferAll) {
    // Single DOFs given next to "all" are dropped first, so no DOF stands in the list twice. This
    // needs the final dofCount, which is why it waits until here.
    options.bufferedDofs.clear();
    for (int32_t dof = 0; dof < options.dofCount; ++dof) options.bufferedDofs.push_back(dof);
  }
  // Last on purpose for the reader of the message: a fault in the options is told before a missing
  // driver. The driver may have come from the command line or from the profile.
  if (options.driverArgv.empty()) {
    *error = "no driver program given; use channel-host [options] [--] DRIVER [DRIVER-ARGS...]";
    return false;
  }
  return true;
}

// ---- the options' table: the parser, the help and the errors are made from it

enum class ValueKind { None, Text, Whole, Number };

// One option: its names, its line in the help, what its value is and
// accepts, and what it sets. A row without usage shares the line of the row
// before it.
struct OptionRow {
  // Also the key findRow looks up, compared as a whole; an abbreviated name finds nothing.
  const char* name;
  const char* alias = nullptr;
  // Must be set in a row that takes a value: formOf builds the error text from it, and takes its
  // last word as the value's name for numbers.
  const char* usage = nullptr;  // "--dofs N" as the help shows it
  const char* help = "";        // '\n' between the help's lines
  // Decides which function applyOption uses: Whole and Number go through applyNumber and need
  // setNumber, while None and Text use apply.
  ValueKind kind = ValueKind::None;
  // Such a row keeps kind None, so a bare "--sim" does not take the next word, which may be the
  // driver, as its value.
  bool inlineValue = false;     // "--name=VALUE" only, and "--name" alone
  bool path = false;            // in a profile, relative to the profile's folder
  // Numbers: the range, and how the error's form names them.
  double low = 0.0;
  double high = 0.0;
  bool lowIncluded = true;
  const char* what = "a whole number";
  // False where the limits are just those of the type and would tell the user nothing, as for
  // --sync.
  bool rangeShown = true;
  // Setting this lets applyNumber accept 0 as far as the range check, so that it can answer with
  // this message instead of "bad value".
  const char* whenZero = nullptr;  // the message for 0 when 0 is below the range
  // Text values: what the value is, after the usage in the error's form.
  const char* detail = nullptr;
  // For --osc and --udp, whose parsers name the faulty part themselves.
  bool wholeErrors = false;  // its own errors stand as they are; the form goes with "bad value" only
  // What it sets; false with *error set (or empty for "bad value").
  bool (*apply)(const std::string& value, HostOptions& options, std::string* error) = nullptr;
  // Called after the range check, so it cannot fail and may cast without testing again.
  void (*setNumber)(double value, HostOptions& options) = nullptr;
  // applyOption returns this on success, so a value other than Ok stops everything that would
  // follow, the profile and checkOptions included.
  ParseResult ends = ParseResult::Ok;  // Help, Version, ...: the command line ends here
  // --rate and --fast share "pacing", so a --fast on the command line removes a rate set in the
  // profile.
  const char* slot = nullptr;          // options setting one thing share it (default: the name)
  bool inProfile = true;
  const char* after = nullptr;         // help lines that follow the row's (its own sub-options)
};

// A second choice is refused even when it repeats the first. A choice in the profile does not
// clash with one on the command line, because the shared slot drops the profile's before both are
// applied.
bool chooseOutput(OutputKind kind, HostOptions& options, std::string* error) {
  if (options.outputChosen) {
    *error = "choose one of --csv, --jsonl and --quiet";
    return false;
  }
  options.outputChosen = true;
  options.output = kind;
  return true;
}

// The file is read while the option is applied, so an unreadable script is reported in its turn
// among the other options.
bool readScript(const std::string& path, HostOptions& options, std::string* error) {
  options.scriptGiven = true;
  if (readScriptFile(path, &options.script)) return true;
  *error = "cannot read script file \"" + path + "\"";
  return false;
}

// A repeatable option that names one more receiver of the live outputs,
// with the options of its pose: a value that is no receiver is a bad value;
// a wrong pose option is said as the parser names it.
template <typename Setup, std::string (*parse)(const std::string&, Setup*), std::vector<Setup> HostOptions::*receivers,
          const char* name>
bool addReceiver(const std::string& value, HostOptions& options, std::string* error) {
  Setup setup;
  // The parser answers in one string: empty for success, "-" for a value that is no receiver at
  // all, anything else the fault in words.
  const std::string wrong = parse(value, &setup);
  // *error stays empty, which makes applyOption write the general message with the option's form.
  if (wrong == "-") return false;
  if (!wrong.empty()) {
    *error = std::string("bad value for ") + name + ": \"" + value + "\": " + wrong;
    return false;
  }
  (options.*receivers).push_back(setup);
  // Receivers add up within one command line or profile, but one given on the command line
  // replaces all of that kind from the profile, as they share a slot.
  return true;
}

// Named arrays because a string literal cannot be a template argument, and addReceiver takes the
// option's name as one.
constexpr char kOsc[] = "--osc";
constexpr char kUdp[] = "--udp";

// Notes the path only; the file is read by applyProfile once the whole command line has been
// applied without a fault. When given twice, the last one counts.
bool noteProfile(const std::string& value, HostOptions& options, std::string*) {
  options.profile = value;
  return true;
}

// The order of the rows is the order of the help. A row without usage must follow the one whose
// line mentions it, as --jsonl follows --csv. Names must be unique, since findRow returns the
// first match.
const OptionRow kRows[] = {
    {.name = "--dofs", .usage = "--dofs N", .help = "DOFs per driver (default 6)", .kind = ValueKind::Whole,
     .low = 1, .high = ARENA_DOFS, .whenZero = "--dofs 0: a driver needs at least one DOF",
     .setNumber = [](double v, HostOptions& o) { o.dofCount = static_cast<int32_t>(v); }},
    {.name = "--first-dof", .usage = "--first-dof N", .help = "first DOF of the (first) driver (default 0)",
     .kind = ValueKind::Whole, .low = 0, .high = ARENA_DOFS,
     .setNumber = [](double v, HostOptions& o) { o.firstDof = static_cast<int32_t>(v); }},
    {.name = "--output", .usage = "--output D[=V]",
     .help = "DOF D of each driver's range is an output; the host\nwrites V to it every cycle (default 0); repeatable",
     .kind = ValueKind::Text, .detail = "D a DOF from 0 to 999 and V a number",
     .apply = [](const std::string& v, HostOptions& o, std::string*) { return parseOutput(v, o); }},
    {.name = "--buffered", .usage = "--buffered D|all",
     .help = "DOF D of each driver's range (or every DOF) is buffered:\nthe buffer and flush commands write its "
             "samples to the\nbuffer file; repeatable",
     .kind = ValueKind::Text, .detail = "D a DOF from 0 to 999",
     .apply = [](const std::string& v, HostOptions& o, std::string*) { return parseBuffered(v, o); }},
    {.name = "--no-stamp", .usage = "--no-stamp", .help = "time stamping off (default on)",
     .apply = [](const std::string&, HostOptions& o, std::string*) {
       o.timeStamping = false;
       return true;
     }},
    {.name = "--sample-offset", .usage = "--sample-offset S", .help = "sampleTimeOffset in seconds (default 0)",
     .kind = ValueKind::Number, .low = -kFloatMax, .high = kFloatMax, .what = "a number",
     .setNumber = [](double v, HostOptions& o) { o.sampleTimeOffset = static_cast<float>(v); }},
    {.name = "--sync", .usage = "--sync N", .help = "sync mode: 1 semaphores (default), 0 none", .kind = ValueKind::Whole,
     .low = INT32_MIN, .high = INT32_MAX, .what = "a whole number: 1 semaphores, 0 none", .rangeShown = false,
     .setNumber = [](double v, HostOptions& o) { o.syncMode = static_cast<int32_t>(v); }},
    {.name = "--rate", .usage = "--rate HZ", .help = "host pacing at HZ cycles per second (default 60)",
     .kind = ValueKind::Number, .low = 0.0, .high = 100000.0, .lowIncluded = false, .what = "a number",
     .setNumber = [](double v, HostOptions& o) { o.rateHz = v; }, .slot = "pacing"},
    {.name = "--fast", .usage = "--fast", .help = "host pacing as fast as the driver answers",
     .apply = [](const std::string&, HostOptions& o, std::string*) {
       // 0 stands for no pacing rate. --rate cannot set it, as its range leaves 0 out; whichever
       // of the two options comes last wins.
       o.rateHz = 0.0;
       return true;
     },
     .slot = "pacing"},
    {.name = "--free-run", .usage = "--free-run HZ",
     .help = "the driver runs free at HZ (0: at its own speed);\nthe host samples at --rate", .kind = ValueKind::Number,
     .low = 0.0, .high = 1e9, .what = "a number",
     .setNumber = [](double v, HostOptions& o) {
       // A flag of its own, because a rate of 0 is a valid request here and cannot mean "not
       // given".
       o.freeRun = true;
       o.freeRunRate = static_cast<float>(v);
     }},
    {.name = "--drivers", .usage = "--drivers N",
     .help = "N copies of DRIVER in one arena, each its own range\nof --dofs DOFs, index and semaphores (default 1)",
     .kind = ValueKind::Whole, .low = 1, .high = kMaxDrivers,
     .setNumber = [](double v, HostOptions& o) { o.drivers = static_cast<int32_t>(v); }},
    {.name = "--sim", .usage = "--sim[=ARGS]",
     .help = "start tracker-sim for each driver and set OV_COM1;\nARGS (split at blanks) are passed to tracker-sim",
     .inlineValue = true,
     .apply = [](const std::string& v, HostOptions& o, std::string*) {
       o.sim = true;
       // "--sim=a b" passes two arguments, "--sim" none; a later --sim replaces the list.
       o.simArgs = splitBlanks(v);
       return true;
     }},
    {.name = "--sim-program", .usage = "--sim-program PATH", .help = "the simulator to start (default: beside channel-host)",
     .kind = ValueKind::Text, .path = true,
     .apply = [](const std::string& v, HostOptions& o, std::string*) {
       o.simProgram = v;
       return true;
     }},
    {.name = "--timeout", .usage = "--timeout MS", .help = "hand-over time-out in milliseconds (default 2000)",
     .kind = ValueKind::Whole, .low = 1, .high = 3600000,
     .setNumber = [](double v, HostOptions& o) { o.handoverTimeoutMs = static_cast<int32_t>(v); }},
    {.name = "--script", .usage = "--script TEXT", .help = "host commands, ';' between steps (see below)",
     .kind = ValueKind::Text, .detail = "steps with ';' between them",
     .apply = [](const std::string& v, HostOptions& o, std::string*) {
       o.script = v;
       // Tells an empty script given on the command line from no script at all.
       o.scriptGiven = true;
       return true;
     },
     .slot = "script"},
    {.name = "--script-file", .usage = "--script-file FILE", .help = "the same from a file, '#' starts a comment",
     .kind = ValueKind::Text, .path = true, .detail = "a readable file of steps", .apply = readScript, .slot = "script"},
    {.name = "--csv", .usage = "--csv | --jsonl", .help = "one machine-readable line per cycle on stdout",
     .apply = [](const std::string&, HostOptions& o, std::string* e) { return chooseOutput(OutputKind::Csv, o, e); },
     .slot = "output"},
    {.name = "--jsonl",
     .apply = [](const std::string&, HostOptions& o, std::string* e) { return chooseOutput(OutputKind::Jsonl, o, e); },
     .slot = "output"},
    {.name = "--quiet", .usage = "--quiet", .help = "no values shown, only errors and the summary",
     .apply = [](const std::string&, HostOptions& o, std::string* e) { return chooseOutput(OutputKind::Quiet, o, e); },
     .slot = "output"},
    {.name = "--buffer-file", .usage = "--buffer-file PATH",
     .help = "CHNL_BUFFER_FILE for the driver (default: a temporary file)", .kind = ValueKind::Text, .path = true,
     .apply = [](const std::string& v, HostOptions& o, std::string*) {
       o.bufferFile = v;
       return true;
     }},
    {.name = "--names", .usage = "--names A,B,...", .help = "names of each driver's DOFs for the table, from its first",
     .kind = ValueKind::Text, .detail = "each name at most 16 characters", .apply = parseNames},
    {.name = "--silent-after", .usage = "--silent-after S",
     .help = "a driver without a new input value for longer than S\nseconds is silent (default 1)",
     .kind = ValueKind::Number, .low = 0.0, .high = 3600.0, .lowIncluded = false, .what = "a number of seconds",
     .setNumber = [](double v, HostOptions& o) { o.silentAfterSeconds = v; }},
    {.name = "--web", .usage = "--web [ADDR:]PORT",
     .help = "serve a live view of the run to browsers at\nhttp://ADDR:PORT/ (ADDR an IPv4 address, default\n"
             "127.0.0.1; PORT 0: a free one, named at the start)",
     .kind = ValueKind::Text, .detail = "ADDR an IPv4 address or localhost and PORT from 0 to 65535",
     .apply = [](const std::string& v, HostOptions& o, std::string*) { return parseWeb(v, o); }},
    {.name = "--web-host", .usage = "--web-host NAME",
     .help = "a name browsers may ask the live view by (the Host\nheader) besides the address they reach it at and,\n"
             "on loopback, localhost; may be given again",
     .kind = ValueKind::Text, .detail = "NAME a host name of letters, digits, '.' and '-'",
     .apply = [](const std::string& v, HostOptions& o, std::string*) {
       // Leaves *error empty, so applyOption writes the message with the row's detail.
       if (!hostName(v)) return false;
       o.webHosts.push_back(v);
       return true;
     }},
    {.name = kOsc, .usage = "--osc HOST:PORT[,FORMAT][,OPTION...]",
     .help = "send each cycle's values and pose over OSC to HOST\n(a name or IPv4 address), FORMAT raw (default:\n"
             "/driver/D/values and /driver/D/pose) or vmc (the\nvirtual motion capture tracker message); repeatable",
     .kind = ValueKind::Text,
     .detail = "HOST a name or IPv4 address, PORT from 1 to 65535 and FORMAT raw or vmc", .wholeErrors = true,
     .apply = addReceiver<OscSetup, parseOscOption, &HostOptions::osc, kOsc>},
    {.name = kUdp, .usage = "--udp HOST:PORT[,OPTION...]",
     .help = "send the first driver's pose each cycle as the 48-byte\ndatagram of six doubles that head trackers take: TX,\n"
             "TY, TZ in cm (right, up, forward), yaw, pitch, roll in\ndegrees; repeatable",
     .kind = ValueKind::Text, .detail = "HOST a name or IPv4 address and PORT from 1 to 65535", .wholeErrors = true,
     .apply = addReceiver<UdpSetup, parseUdpOption, &HostOptions::udp, kUdp>},
    {.name = "--scale", .usage = "--scale F",
     .help = "the pose's positions (DOFs 0 to 2) times F, the factor\nto metres, for --osc and --udp (default 1)",
     .kind = ValueKind::Number, .low = 0.0, .high = kFloatMax, .lowIncluded = false, .what = "a number",
     .setNumber = [](double v, HostOptions& o) { o.poseScale = v; }},
    {.name = "--recentre", .usage = "--recentre", .help = "the first cycle's pose is the live outputs' centre",
     .apply = [](const std::string&, HostOptions& o, std::string*) {
       o.recentreAtStart = true;
       return true;
     },
     .after = "Each OPTION of --osc and --udp, after the address and commas between them:\n"
              "  headtrack            the head-tracking receiver's axes and signs, cm, yaw and\n"
              "                       roll within +-180, pitch within +-90 (--udp's default)\n"
              "  scale=F              this output's positions times F (default: --scale)\n"
              "  axes=X,Y,Z[,A,B,C]   the device's axes, each x, y or z with an optional '-'\n"
              "                       (axes=x,-z,y), then optionally its angles rz, ry, rx\n"
              "  smooth=MIN/BETA      the One-Euro filter: least cut-off in Hz, then the\n"
              "                       speed coefficient (smooth=1.0/0.007)\n"},
    {.name = "--make-take-folders", .usage = "--make-take-folders",
     .help = "make the numbered folder (DIR.NNNN) of each take the\nscript starts, for the driver's -record DIR/NAME",
     .apply = [](const std::string&, HostOptions& o, std::string*) {
       o.makeTakeFolders = true;
       return true;
     }},
    {.name = "--debug-dump", .usage = "--debug-dump", .help = "ask the driver to print its DOF table every cycle",
     .apply = [](const std::string&, HostOptions& o, std::string*) {
       o.debugDump = true;
       return true;
     }},
    {.name = "--arena-offset", .usage = "--arena-offset N",
     .help = "offset of the arena in the mapping, a multiple of 4\n(default 64)", .kind = ValueKind::Whole,
     .low = MAPPING_PREFIX_SIZE, .high = MAPPING_SIZE, .what = "a multiple of 4",
     .setNumber = [](double v, HostOptions& o) { o.arenaOffset = static_cast<int32_t>(v); }},
    {.name = "--profile", .usage = "--profile FILE",
     .help = "read a run's options and the driver's OV_ settings from\nFILE, one per line (see below); the command "
             "line wins",
     .kind = ValueKind::Text, .detail = "a readable file of options", .apply = noteProfile, .inProfile = false},
    {.name = "--list-devices", .usage = "--list-devices",
     .help = "list the serial devices here and what stands in a\ndriver's way on each, then exit",
     .ends = ParseResult::ListDevices, .inProfile = false},
    {.name = "--probe", .usage = "--probe DEVICE",
     .help = "send the tracker's start commands and a poll to DEVICE\nand say whether a record came back, with its values",
     .kind = ValueKind::Text, .detail = "a serial device's path",
     .apply = [](const std::string& v, HostOptions& o, std::string*) {
       o.probeDevice = v;
       // An empty device is refused as a bad value; otherwise the parse ends here with Probe, and
       // no driver program is needed.
       return !v.empty();
     },
     .ends = ParseResult::Probe, .inProfile = false},
    {.name = "--help", .alias = "-h", .usage = "-h, --help", .help = "show this text", .ends = ParseResult::Help,
     .inProfile = false},
    {.name = "--version", .usage = "--version", .help = "show the name and version of channel-host",
     .ends = ParseResult::Version, .inProfile = false},
};

constexpr const char* kUsageHead =
    "usage: channel-host [options] [--] DRIVER [DRIVER-ARGS...]\n"
    "Runs a channel driver as its host would: creates the shared arena and the\n"
    "semaphores, starts DRIVER with -OV_RUN and DRIVER-ARGS, and drives it with\n"
    "host commands, showing the DOF values it hands over.\n";

constexpr const char* kUsageTail =
    "Script steps: COMMAND [ARGS] [DURATION], DURATION being N cycles (default 1)\n"
    "or Ns seconds; COMMAND one of run, idle, buffer, stop, flush, none, dead,\n"
    "take-start NAME NUMBER ascii|binary|compress1|compress2, take-stop,\n"
    "recentre (the live outputs' centre is the pose now), recentre off, and\n"
    "exit or quit, which end the script. A script without exit ends with exit.\n"
    "Without a script the host sends run until SIGINT or SIGTERM, then exit.\n"
    "A profile holds one option a line, its name without \"--\" and then its\n"
    "value (\"drivers 2\", \"osc 127.0.0.1:9000,vmc\", \"sim\"), the driver as\n"
    "\"driver PROGRAM ARGS...\" and its settings as \"OV_NAME VALUE\"; '#' starts\n"
    "a comment. Paths are from the profile's folder; an option on the command\n"
    "line replaces the profile's, an OV_ setting in the environment its own.\n"
    "Exit codes: 0 ok, 1 a driver failed start-up, died or stopped answering,\n"
    "2 bad options, 3 the host could not set up, 4 stdout could not be written,\n"
    "5 a take or flush asked for was not written, 6 a driver never delivered a\n"
    "value or had stopped delivering them when the run ended.\n";

// A usage text of up to 19 characters shares its line with the help: "--make-take-folders" has 19,
// and 2 + 19 + 2 is exactly 23. Anything longer gets a line of its own.
constexpr size_t kHelpColumn = 23;  // where each option's help begins

std::string numberText(double value) {
  // Whole values are printed without a fraction or exponent: 100000 would be "100000", and 1e9
  // "1000000000" instead of "1e+09". The bound of 1e15 keeps the cast within int64_t and leaves
  // huge limits and infinities to %g.
  if (value == std::floor(value) && std::fabs(value) < 1e15) return std::to_string(static_cast<int64_t>(value));
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

// The option's form as an error names it: "--dofs N, N a whole number from 1 to 1000".
std::string formOf(const OptionRow& row) {
  std::string form = row.usage;
  if (row.kind == ValueKind::Whole || row.kind == ValueKind::Number) {
    const std::string usage = row.usage;
    // The last word of the usage is the value's name: "--rate HZ" gives "--rate HZ, HZ a number
    // above 0 and at most 100000".
    form += ", " + usage.substr(usage.rfind(' ') + 1) + " " + row.what;
    if (row.rangeShown) {
      form += row.lowIncluded ? " from " + numberText(row.low) + " to " + numberText(row.high)
                              : " above " + numberText(row.low) + " and at most " + numberText(row.high);
    }
  } else if (row.detail != nullptr) {
    form += std::string(", ") + row.detail;
  }
  return form;
}

// An option without a value has no form to show. Returning early also matters for --jsonl, whose
// usage is null and could not be passed to formOf.
std::string withForm(const OptionRow& row, const std::string& message) {
  return row.kind == ValueKind::None ? message : message + "; use " + formOf(row);
}

std::string makeUsage() {
  std::string text = kUsageHead;
  for (const OptionRow& row : kRows) {
    if (row.usage == nullptr) continue;
    std::string line = std::string("  ") + row.usage;
    // At least two blanks must remain between the usage and the help; otherwise the help starts on
    // the next line.
    if (line.size() + 2 > kHelpColumn) {
      text += line + "\n";
      line.clear();
    }
    std::istringstream help(row.help);
    for (std::string part; std::getline(help, part);) {
      // Pads to the column: after the usage on the first pass, and from an emptied line on later
      // ones, so that all of the help lines up.
      line.resize(kHelpColumn, ' ');
      text += line + part + "\n";
      line.clear();
    }
    if (row.after != nullptr) text += row.after;
  }
  return text + kUsageTail;
}

// The pointer refers to the constant table, so it stays valid for as long as the program runs;
// null means no such option.
const OptionRow* findRow(const std::string& name) {
  for (const OptionRow& row : kRows) {
    if (name == row.name || (row.alias != nullptr && name == row.alias)) return &row;
  }
  return nullptr;
}

// What applyProfile compares to decide whether the command line replaces a profile's option.
std::string slotOf(const OptionRow& row) { return row.slot != nullptr ? row.slot : row.name; }

// One option as given, before it is applied.
struct GivenOption {
  // Not null: both readers add an option only after its row was found.
  const OptionRow* row;
  std::string value;
  std::string where;  // what an error about it begins with: the profile's line
};

// What a command line or a profile gives: its options in order, the driver
// with its arguments, and the error that ended the reading (after the
// options read before it are applied, so the first fault is the one told).
struct GivenLine {
  std::vector<GivenOption> options;
  std::vector<std::string> driverArgv;
  std::vector<std::string> settings;  // "OV_NAME=VALUE"
  std::string error;
};

// Splits the words without applying anything. On an unknown option or a missing value it returns
// the options read so far together with the error, and parseOptions applies those first: "--dofs x
// --bogus" is told as a bad value for --dofs.
GivenLine readCommandLine(const std::vector<std::string>& args) {
  GivenLine given;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      // Steps over "--" itself, so the driver begins with the next word even if that starts with
      // '-'.
      ++i;
      break;
    }
    // The first word that is no option is the driver, and whatever follows belongs to it: in
    // "--dofs 3 drv --dofs 4" the second --dofs is the driver's.
    if (arg.empty() || arg[0] != '-') break;
    const size_t eq = arg.find('=');
    // The whole word is tried first, and the part before '=' only when that fails.
    const OptionRow* row = findRow(arg);
    if (row == nullptr && eq != std::string::npos) {
      row = findRow(arg.substr(0, eq));
      // "--dofs=4" names a known option but not one with an inline value, so it is reported as
      // unknown.
      if (row != nullptr && !row->inlineValue) row = nullptr;
    }
    if (row == nullptr) {
      given.error = "unknown option " + arg;
      return given;
    }
    GivenOption option{row, "", ""};
    if (row->inlineValue) {
      if (eq != std::string::npos) option.value = arg.substr(eq + 1);
    } else if (row->kind != ValueKind::None) {
      if (i + 1 >= args.size()) {
        given.error = withForm(*row, "option " + arg + " needs a value");
        return given;
      }
      // Taken as it is, even with a leading '-', so that "--sample-offset -0.5" works.
      option.value = args[++i];
    }
    given.options.push_back(option);
    // What ends the command line takes nothing after it.
    if (row->ends != ParseResult::Ok) return given;
  }
  // When the words ran out i equals args.size() and the list is empty, which leaves room for the
  // profile's driver.
  given.driverArgv.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return given;
}

// At least one character must follow "OV_", and lower case is not accepted, so "OV_" and "ov_x"
// are looked up as options instead.
bool isSettingName(const std::string& name) {
  return name.size() > 3 && name.rfind("OV_", 0) == 0 &&
         name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") == std::string::npos;
}

std::string trimmed(const std::string& text) {
  // '\r' is included so that a profile with CRLF line ends reads the same.
  const size_t first = text.find_first_not_of(" \t\r");
  // Needed before the substr below, which would throw when started at npos.
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// A path in a profile is from the profile's folder.
std::string fromFolder(const std::filesystem::path& folder, const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  // Normalised by text alone, without looking at the disk: folder "/a/run" with "../x" becomes
  // "/a/x". A profile named without a folder leaves paths relative to the current directory.
  return (folder / path).lexically_normal().string();
}

// Reads a profile into the same form as a command line. The first faulty line ends the reading and
// later lines are not looked at.
GivenLine readProfile(const std::string& file) {
  GivenLine given;
  std::string text;
  if (!readScriptFile(file, &text)) {
    given.error = "cannot read profile \"" + file + "\"; use --profile FILE, a readable file of options";
    return given;
  }
  const std::filesystem::path folder = std::filesystem::path(file).parent_path();
  std::istringstream lines(text);
  int32_t number = 0;
  for (std::string line; std::getline(lines, line);) {
    ++number;
    // '#' cuts the line wherever it stands, inside a value too, so a value in a profile cannot
    // contain one.
    line = trimmed(line.substr(0, line.find('#')));
    if (line.empty()) continue;
    const size_t blank = line.find_first_of(" \t");
    const std::string name = line.substr(0, blank);
    const std::string value = blank == std::string::npos ? "" : trimmed(line.substr(blank));
    const std::string where = "profile \"" + file + "\" line " + std::to_string(number) + ": ";
    if (name == "driver") {
      // A later driver line replaces an earlier one, arguments included.
      given.driverArgv = splitBlanks(value);
      // A bare program name without '/' is left as written and not tied to the profile's folder;
      // nor are the driver's arguments.
      if (!given.driverArgv.empty() && given.driverArgv[0].find('/') != std::string::npos) {
        given.driverArgv[0] = fromFolder(folder, given.driverArgv[0]);
      }
      continue;
    }
    // Tested before the option table, so a setting needs no row. A name alone gives "OV_NAME="
    // with an empty value.
    if (isSettingName(name)) {
      given.settings.push_back(name + "=" + value);
      continue;
    }
    const OptionRow* row = findRow("--" + name);
    // --profile itself is marked as not allowed here, so profiles cannot be nested.
    if (row == nullptr || !row->inProfile) {
      given.error = where + "\"" + name + "\" is not an option a profile may hold";
      return given;
    }
    // --sim passes this test without a value or with one, because its value is optional.
    if (row->kind == ValueKind::None && !row->inlineValue && !value.empty()) {
      given.error = where + "--" + name + " takes no value";
      return given;
    }
    if (row->kind != ValueKind::None && value.empty()) {
      given.error = where + withForm(*row, "option --" + name + " needs a value");
      return given;
    }
    // The place is kept with the option, as a bad value is noticed only when it is applied, after
    // the file has been read.
    given.options.push_back({row, row->path ? fromFolder(folder, value) : value, where});
  }
  return given;
}

// A number within its row's range, or the error that says which way it is not.
bool applyNumber(const OptionRow& row, const std::string& text, HostOptions& options, std::string* error) {
  double number = 0.0;
  NumberRead read = NumberRead::Bad;
  if (row.kind == ValueKind::Whole) {
    int32_t whole = 0;
    // With whenZero set the lower limit drops to 0, so "--dofs 0" comes back as Ok and gets its
    // own message below, while "-1" is still Bad.
    const int64_t low = row.whenZero != nullptr ? 0 : static_cast<int64_t>(row.low);
    read = readInt(text, low, static_cast<int64_t>(row.high), &whole);
    // Only rows with whenZero can get here: for the others readInt has already refused what is
    // below row.low, so the null message is not used.
    if (read == NumberRead::Ok && whole < row.low) {
      *error = row.whenZero;
      return false;
    }
    number = whole;
  } else {
    read = readFloat(text, row.low, row.high, row.lowIncluded, &number);
  }
  if (read == NumberRead::TooLarge) {
    *error = withForm(row, "value for " + std::string(row.name) + " too large: \"" + text + "\"");
    return false;
  }
  if (read == NumberRead::Bad) {
    *error = withForm(row, "bad value for " + std::string(row.name) + ": \"" + text + "\"");
    return false;
  }
  // Reached with a value inside the row's range; on an error the options are untouched by this
  // function.
  row.setNumber(number, options);
  return true;
}

// Applies one option; Ok to go on, Error with *error set, or where it ends the line.
ParseResult applyOption(const GivenOption& given, HostOptions& options, std::string* error) {
  // *error must be empty on entry: after a refusal an empty text means "no reason given", and a
  // leftover one would take the place of the "bad value" message.
  const OptionRow& row = *given.row;
  // A row without an apply function, such as --help, always counts as applied, and its effect is
  // the result it ends with.
  const bool applied = row.kind == ValueKind::Whole || row.kind == ValueKind::Number
                           ? applyNumber(row, given.value, options, error)
                           : row.apply == nullptr || row.apply(given.value, options, error);
  if (applied) return row.ends;
  // Errors of numbers already carry the form from applyNumber, and those of options without a
  // value have none, so only Text needs completing.
  if (row.kind == ValueKind::Text) {
    if (error->empty()) {
      *error = withForm(row, "bad value for " + std::string(row.name) + ": \"" + given.value + "\"");
    } else if (!row.wholeErrors) {
      *error = withForm(row, *error);
    }
  }
  *error = given.where + *error;
  return ParseResult::Error;
}

// Stops at the first option that fails or ends the line; the ones before it have taken effect by
// then.
ParseResult applyAll(const std::vector<GivenOption>& given, HostOptions& options, std::string* error) {
  for (const GivenOption& option : given) {
    const ParseResult result = applyOption(option, options, error);
    if (result != ParseResult::Ok) return result;
  }
  return ParseResult::Ok;
}

// The profile's options that the command line does not replace, then the
// command line's.
ParseResult applyProfile(const GivenLine& line, HostOptions& options, std::string* error) {
  const GivenLine profile = readProfile(options.profile);
  std::vector<GivenOption> kept;
  for (const GivenOption& option : profile.options) {
    // The comparison is by slot and not by value: one --output on the command line removes all of
    // the profile's outputs.
    const bool replaced = std::any_of(line.options.begin(), line.options.end(), [&](const GivenOption& given) {
      return slotOf(*given.row) == slotOf(*option.row);
    });
    if (!replaced) kept.push_back(option);
  }
  // The command line was applied once to find its faults and where it ends;
  // it is applied again over the profile's options.
  HostOptions fromProfile;
  if (applyAll(kept, fromProfile, error) != ParseResult::Ok || !profile.error.empty()) {
    if (!profile.error.empty()) *error = profile.error;
    return ParseResult::Error;
  }
  // Neither field is among the kept options, so they are carried over by hand before options is
  // overwritten below.
  fromProfile.profile = options.profile;
  fromProfile.settings = profile.settings;
  // The driver is taken whole from one side: a driver on the command line does not inherit the
  // profile's arguments.
  if (options.driverArgv.empty()) options.driverArgv = profile.driverArgv;
  fromProfile.driverArgv = options.driverArgv;
  options = fromProfile;
  // Applying to the fresh object is what keeps repeatable options such as --output from being
  // added twice, and --csv from being refused as a second choice.
  return applyAll(line.options, options, error);
}

}  // namespace

const char* hostUsage() {
  // Built on the first call and kept, so the returned pointer stays valid.
  static const std::string usage = makeUsage();
  return usage.c_str();
}

// On Error or an early end such as Help, options may be partly filled and have not been through
// checkOptions, so a caller should rely on them fully only after Ok.
ParseResult parseOptions(const std::vector<std::string>& args, HostOptions& options, std::string* error) {
  const GivenLine line = readCommandLine(args);
  ParseResult result = applyAll(line.options, options, error);
  // A fault in an option that was read comes earlier on the line than the one that stopped the
  // reading, so it has priority.
  if (result == ParseResult::Ok && !line.error.empty()) *error = line.error;
  if (result != ParseResult::Ok || !line.error.empty()) return result == ParseResult::Ok ? ParseResult::Error : result;
  // Set before the profile is read, because applyProfile looks here to see whether the command
  // line named a driver.
  options.driverArgv = line.driverArgv;
  if (!options.profile.empty()) {
    result = applyProfile(line, options, error);
    if (result != ParseResult::Ok) return result;
  }
  return checkOptions(options, error) ? ParseResult::Ok : ParseResult::Error;
}

}  // namespace chnhost
