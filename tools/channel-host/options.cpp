// channel-host's command line: options first, then the driver program and
// its own arguments (after "--" when they begin with '-').
#include "tools/channel-host/options.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

namespace chnhost {

using hostcore::HostOutputValue;

namespace {

constexpr int32_t kMaxDrivers = 100;
constexpr size_t kMaxNameLength = 16;  // a table row stays one terminal line
constexpr double kFloatMax = static_cast<double>(std::numeric_limits<float>::max());

constexpr const char* kUsage =
    "usage: channel-host [options] [--] DRIVER [DRIVER-ARGS...]\n"
    "Runs a channel driver as its host would: creates the shared arena and the\n"
    "semaphores, starts DRIVER with -OV_RUN and DRIVER-ARGS, and drives it with\n"
    "host commands, showing the DOF values it hands over.\n"
    "  --dofs N             DOFs per driver (default 6)\n"
    "  --first-dof N        first DOF of the (first) driver (default 0)\n"
    "  --output D[=V]       DOF D of each driver's range is an output; the host\n"
    "                       writes V to it every cycle (default 0); repeatable\n"
    "  --buffered D|all     DOF D of each driver's range (or every DOF) is buffered:\n"
    "                       the buffer and flush commands write its samples to the\n"
    "                       buffer file; repeatable\n"
    "  --no-stamp           time stamping off (default on)\n"
    "  --sample-offset S    sampleTimeOffset in seconds (default 0)\n"
    "  --sync N             sync mode: 1 semaphores (default), 0 none\n"
    "  --rate HZ            host pacing at HZ cycles per second (default 60)\n"
    "  --fast               host pacing as fast as the driver answers\n"
    "  --free-run HZ        the driver runs free at HZ (0: at its own speed);\n"
    "                       the host samples at --rate\n"
    "  --drivers N          N copies of DRIVER in one arena, each its own range\n"
    "                       of --dofs DOFs, index and semaphores (default 1)\n"
    "  --sim[=ARGS]         start tracker-sim for each driver and set OV_COM1;\n"
    "                       ARGS (split at blanks) are passed to tracker-sim\n"
    "  --sim-program PATH   the simulator to start (default: beside channel-host)\n"
    "  --timeout MS         hand-over time-out in milliseconds (default 2000)\n"
    "  --script TEXT        host commands, ';' between steps (see below)\n"
    "  --script-file FILE   the same from a file, '#' starts a comment\n"
    "  --csv | --jsonl      one machine-readable line per cycle on stdout\n"
    "  --quiet              no values shown, only errors and the summary\n"
    "  --buffer-file PATH   CHNL_BUFFER_FILE for the driver (default: a temporary file)\n"
    "  --names A,B,...      names of each driver's DOFs for the table, from its first\n"
    "  --silent-after S     a driver without a new input value for longer than S\n"
    "                       seconds is silent (default 1)\n"
    "  --web [ADDR:]PORT    serve a live view of the run to browsers at\n"
    "                       http://ADDR:PORT/ (ADDR an IPv4 address, default\n"
    "                       127.0.0.1; PORT 0: a free one, named at the start)\n"
    "  --web-host NAME      a name browsers may ask the live view by (the Host\n"
    "                       header) besides the address they reach it at and,\n"
    "                       on loopback, localhost; may be given again\n"
    "  --osc HOST:PORT[,FORMAT][,OPTION...]\n"
    "                       send each cycle's values and pose over OSC to HOST\n"
    "                       (a name or IPv4 address), FORMAT raw (default:\n"
    "                       /driver/D/values and /driver/D/pose) or vmc (the\n"
    "                       virtual motion capture tracker message); repeatable\n"
    "  --udp HOST:PORT[,OPTION...]\n"
    "                       send the first driver's pose each cycle as the 48-byte\n"
    "                       datagram of six doubles that head trackers take: TX,\n"
    "                       TY, TZ in cm (right, up, forward), yaw, pitch, roll in\n"
    "                       degrees; repeatable\n"
    "  --scale F            the pose's positions (DOFs 0 to 2) times F, the factor\n"
    "                       to metres, for --osc and --udp (default 1)\n"
    "  --recentre           the first cycle's pose is the live outputs' centre\n"
    "Each OPTION of --osc and --udp, after the address and commas between them:\n"
    "  headtrack            the head-tracking receiver's axes and signs, cm, yaw and\n"
    "                       roll within +-180, pitch within +-90 (--udp's default)\n"
    "  scale=F              this output's positions times F (default: --scale)\n"
    "  axes=X,Y,Z[,A,B,C]   the device's axes, each x, y or z with an optional '-'\n"
    "                       (axes=x,-z,y), then optionally its angles rz, ry, rx\n"
    "  smooth=MIN/BETA      the One-Euro filter: least cut-off in Hz, then the\n"
    "                       speed coefficient (smooth=1.0/0.007)\n"
    "  --make-take-folders  make the numbered folder (DIR.NNNN) of each take the\n"
    "                       script starts, for the driver's -record DIR/NAME\n"
    "  --debug-dump         ask the driver to print its DOF table every cycle\n"
    "  --arena-offset N     offset of the arena in the mapping, a multiple of 4\n"
    "                       (default 64)\n"
    "  -h, --help           show this text\n"
    "  --version            show the name and version of channel-host\n"
    "Script steps: COMMAND [ARGS] [DURATION], DURATION being N cycles (default 1)\n"
    "or Ns seconds; COMMAND one of run, idle, buffer, stop, flush, none, dead,\n"
    "take-start NAME NUMBER ascii|binary|compress1|compress2, take-stop,\n"
    "recentre (the live outputs' centre is the pose now), recentre off, and\n"
    "exit or quit, which end the script. A script without exit ends with exit.\n"
    "Without a script the host sends run until SIGINT or SIGTERM, then exit.\n"
    "Exit codes: 0 ok, 1 a driver failed start-up, died or stopped answering,\n"
    "2 bad options, 3 the host could not set up, 4 stdout could not be written,\n"
    "5 a take or flush asked for was not written, 6 a driver never delivered a\n"
    "value or had stopped delivering them when the run ended.\n";

// What each option that takes a value accepts, for the one line that an
// error prints: the option's form from the usage and, for numbers, their range.
struct OptionForm {
  const char* name;
  const char* form;
};

constexpr OptionForm kForms[] = {
    {"--dofs", "--dofs N, N a whole number from 1 to 1000"},
    {"--first-dof", "--first-dof N, N a whole number from 0 to 1000"},
    {"--output", "--output D[=V], D a DOF from 0 to 999 and V a number"},
    {"--buffered", "--buffered D|all, D a DOF from 0 to 999"},
    {"--sample-offset", "--sample-offset S, S a number from -3.40282e+38 to 3.40282e+38"},
    {"--sync", "--sync N, N a whole number: 1 semaphores, 0 none"},
    {"--rate", "--rate HZ, HZ a number above 0 and at most 100000"},
    {"--free-run", "--free-run HZ, HZ a number from 0 to 1000000000"},
    {"--drivers", "--drivers N, N a whole number from 1 to 100"},
    {"--sim-program", "--sim-program PATH"},
    {"--timeout", "--timeout MS, MS a whole number from 1 to 3600000"},
    {"--script", "--script TEXT, steps with ';' between them"},
    {"--script-file", "--script-file FILE, a readable file of steps"},
    {"--buffer-file", "--buffer-file PATH"},
    {"--names", "--names A,B,..., each name at most 16 characters"},
    {"--silent-after", "--silent-after S, S a number of seconds above 0 and at most 3600"},
    {"--web", "--web [ADDR:]PORT, ADDR an IPv4 address or localhost and PORT from 0 to 65535"},
    {"--web-host", "--web-host NAME, NAME a host name of letters, digits, '.' and '-'"},
    {"--osc", "--osc HOST:PORT[,FORMAT][,OPTION...], HOST a name or IPv4 address, PORT from 1 to 65535 and FORMAT raw or vmc"},
    {"--udp", "--udp HOST:PORT[,OPTION...], HOST a name or IPv4 address and PORT from 1 to 65535"},
    {"--scale", "--scale F, F a number above 0 and at most 3.40282e+38"},
    {"--arena-offset", "--arena-offset N, N a multiple of 4 from 20 to 65556"},
};

// "MESSAGE; use FORM" for an option with a value, MESSAGE alone otherwise.
std::string withForm(const std::string& option, const std::string& message) {
  for (const OptionForm& f : kForms) {
    if (option == f.name) return message + "; use " + f.form;
  }
  return message;
}

// A number that is well formed but above its option's limit is told apart
// from one that is not a number, so the message can say which.
enum class NumberRead { Ok, Bad, TooLarge };

NumberRead readInt(const std::string& text, int64_t low, int64_t high, int32_t* out) {
  if (text.empty()) return NumberRead::Bad;
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (*end != '\0') return NumberRead::Bad;
  if ((errno == ERANGE && value > 0) || (errno == 0 && value > high)) return NumberRead::TooLarge;
  if (errno != 0 || value < low) return NumberRead::Bad;
  *out = static_cast<int32_t>(value);
  return NumberRead::Ok;
}

bool parseInt(const std::string& text, int64_t low, int64_t high, int32_t* out) {
  return readInt(text, low, high, out) == NumberRead::Ok;
}

// A float option within [low, high]; above high (or beyond a double) it is too large.
NumberRead readFloat(const std::string& text, double low, double high, bool lowIncluded, double* out) {
  if (text.empty()) return NumberRead::Bad;
  errno = 0;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (*end != '\0' || std::isnan(value)) return NumberRead::Bad;
  if (value > high) return NumberRead::TooLarge;
  if ((errno != 0 && std::isinf(value)) || value < low || (!lowIncluded && value == low)) return NumberRead::Bad;
  *out = value;
  return NumberRead::Ok;
}

std::vector<std::string> splitBlanks(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  std::string word;
  while (in >> word) words.push_back(word);
  return words;
}

bool parseOutput(const std::string& text, HostOptions& options) {
  const size_t eq = text.find('=');
  HostOutputValue output{0, 0.0f};
  if (!parseInt(text.substr(0, eq), 0, ARENA_DOFS - 1, &output.dof)) return false;
  if (eq != std::string::npos) {
    double value = 0.0;
    if (readFloat(text.substr(eq + 1), -kFloatMax, kFloatMax, true, &value) != NumberRead::Ok) return false;
    output.value = static_cast<float>(value);
  }
  options.outputs.push_back(output);
  return true;
}

bool parseBuffered(const std::string& text, HostOptions& options) {
  if (text == "all") {
    options.bufferAll = true;
    return true;
  }
  int32_t dof = 0;
  if (!parseInt(text, 0, ARENA_DOFS - 1, &dof)) return false;
  options.bufferedDofs.push_back(dof);
  return true;
}

bool parseNames(const std::string& text, HostOptions& options, std::string* error) {
  options.names.clear();
  std::istringstream in(text);
  std::string name;
  while (std::getline(in, name, ',')) {
    if (name.size() > kMaxNameLength) {
      *error = withForm("--names", "--names: \"" + name + "\" is longer than " + std::to_string(kMaxNameLength) +
                                       " characters");
      return false;
    }
    options.names.push_back(name);
  }
  return true;
}

// A whole number of at most five digits, at most max.
bool parseSmall(const std::string& text, int32_t max, int32_t* out) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  *out = std::stoi(text);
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
  return parts == 4 && text.back() != '.';
}

// A name a browser may send as the Host: letters, digits, '.' and '-'.
bool hostName(const std::string& text) {
  if (text.empty() || text.size() > 253) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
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
  if (!parseSmall(text.substr(colon == std::string::npos ? 0 : colon + 1), 65535, &port)) return false;
  options.webAddress = address;
  options.webPort = port;
  return true;
}

bool readScriptFile(const std::string& path, std::string* text) {
  // A directory opens as a stream that reads nothing: it is no script.
  std::error_code ec;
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
  if (options.arenaOffset + arenaBytesFor(options.drivers - 1) > MAPPING_SIZE) {
    *error = "--arena-offset " + std::to_string(options.arenaOffset) + " leaves no room for the arena";
    return false;
  }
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
  if (options.names.size() > static_cast<size_t>(options.dofCount)) {
    *error = "--names gives " + std::to_string(options.names.size()) + " names for " +
             std::to_string(options.dofCount) + " DOFs";
    return false;
  }
  // The pose of --udp and of --osc's vmc format is made of six DOFs.
  const bool posesOnly = !options.udp.empty() || std::any_of(options.osc.begin(), options.osc.end(), [](const OscSetup& o) {
    return o.format == OscFormat::Vmc;
  });
  if (posesOnly && options.dofCount < 6) {
    *error = std::string(options.udp.empty() ? "--osc with vmc" : "--udp") + " needs a pose of six DOFs; --dofs " +
             std::to_string(options.dofCount) + " gives a driver only " + std::to_string(options.dofCount);
    return false;
  }
  if (options.bufferAll) {
    options.bufferedDofs.clear();
    for (int32_t dof = 0; dof < options.dofCount; ++dof) options.bufferedDofs.push_back(dof);
  }
  if (options.driverArgv.empty()) {
    *error = "no driver program given; use channel-host [options] [--] DRIVER [DRIVER-ARGS...]";
    return false;
  }
  return true;
}

}  // namespace

const char* hostUsage() { return kUsage; }

ParseResult parseOptions(const std::vector<std::string>& args, HostOptions& options, std::string* error) {
  size_t i = 0;
  // The option's value: the next word, or an error.
  auto value = [&](const std::string& name, std::string* out) {
    if (i + 1 >= args.size()) {
      *error = withForm(name, "option " + name + " needs a value");
      return false;
    }
    *out = args[++i];
    return true;
  };
  auto bad = [&](const std::string& name, const std::string& text) {
    *error = withForm(name, "bad value for " + name + ": \"" + text + "\"");
    return ParseResult::Error;
  };
  // A live output's value: its receiver, or one of its pose options.
  auto badOutput = [&](const std::string& name, const std::string& text, const std::string& wrong) {
    if (wrong == "-") return bad(name, text);
    *error = "bad value for " + name + ": \"" + text + "\": " + wrong;
    return ParseResult::Error;
  };
  auto refused = [&](NumberRead read, const std::string& name, const std::string& text) {
    if (read == NumberRead::TooLarge) {
      *error = withForm(name, "value for " + name + " too large: \"" + text + "\"");
      return ParseResult::Error;
    }
    return bad(name, text);
  };
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    std::string v;
    double number = 0.0;
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg.empty() || arg[0] != '-') break;
    if (arg == "-h" || arg == "--help") return ParseResult::Help;
    if (arg == "--version") return ParseResult::Version;
    if (arg == "--no-stamp") {
      options.timeStamping = false;
    } else if (arg == "--fast") {
      options.rateHz = 0.0;
    } else if (arg == "--csv" || arg == "--jsonl" || arg == "--quiet") {
      if (options.outputChosen) {
        *error = "choose one of --csv, --jsonl and --quiet";
        return ParseResult::Error;
      }
      options.outputChosen = true;
      options.output = arg == "--csv" ? OutputKind::Csv : arg == "--jsonl" ? OutputKind::Jsonl : OutputKind::Quiet;
    } else if (arg == "--recentre") {
      options.recentreAtStart = true;
    } else if (arg == "--make-take-folders") {
      options.makeTakeFolders = true;
    } else if (arg == "--debug-dump") {
      options.debugDump = true;
    } else if (arg == "--sim") {
      options.sim = true;
    } else if (arg.rfind("--sim=", 0) == 0) {
      options.sim = true;
      options.simArgs = splitBlanks(arg.substr(6));
    } else if (arg == "--dofs" || arg == "--first-dof" || arg == "--drivers" || arg == "--timeout" ||
               arg == "--sync" || arg == "--arena-offset") {
      if (!value(arg, &v)) return ParseResult::Error;
      int32_t n = 0;
      const int64_t high = arg == "--dofs" || arg == "--first-dof" ? ARENA_DOFS
                           : arg == "--drivers"                    ? kMaxDrivers
                           : arg == "--timeout"                    ? 3600000
                           : arg == "--sync"                       ? INT32_MAX
                                                                   : MAPPING_SIZE;
      const int64_t low = arg == "--dofs" || arg == "--first-dof" ? 0
                          : arg == "--drivers" || arg == "--timeout" ? 1
                          : arg == "--sync"                          ? INT32_MIN
                                                                     : MAPPING_PREFIX_SIZE;
      const NumberRead read = readInt(v, low, high, &n);
      if (read != NumberRead::Ok) return refused(read, arg, v);
      if (arg == "--dofs" && n == 0) {
        *error = "--dofs 0: a driver needs at least one DOF";
        return ParseResult::Error;
      }
      (arg == "--dofs"          ? options.dofCount
       : arg == "--first-dof"   ? options.firstDof
       : arg == "--drivers"     ? options.drivers
       : arg == "--timeout"     ? options.handoverTimeoutMs
       : arg == "--sync"        ? options.syncMode
                                : options.arenaOffset) = n;
    } else if (arg == "--rate") {
      if (!value(arg, &v)) return ParseResult::Error;
      const NumberRead read = readFloat(v, 0.0, 100000.0, false, &number);
      if (read != NumberRead::Ok) return refused(read, arg, v);
      options.rateHz = number;
    } else if (arg == "--free-run") {
      if (!value(arg, &v)) return ParseResult::Error;
      const NumberRead read = readFloat(v, 0.0, 1e9, true, &number);
      if (read != NumberRead::Ok) return refused(read, arg, v);
      options.freeRun = true;
      options.freeRunRate = static_cast<float>(number);
    } else if (arg == "--scale") {
      if (!value(arg, &v)) return ParseResult::Error;
      const NumberRead read = readFloat(v, 0.0, kFloatMax, false, &number);
      if (read != NumberRead::Ok) return refused(read, arg, v);
      options.poseScale = number;
    } else if (arg == "--silent-after") {
      if (!value(arg, &v)) return ParseResult::Error;
      const NumberRead read = readFloat(v, 0.0, 3600.0, false, &number);
      if (read != NumberRead::Ok) return refused(read, arg, v);
      options.silentAfterSeconds = number;
    } else if (arg == "--sample-offset") {
      if (!value(arg, &v)) return ParseResult::Error;
      const NumberRead read = readFloat(v, -kFloatMax, kFloatMax, true, &number);
      if (read != NumberRead::Ok) return refused(read, arg, v);
      options.sampleTimeOffset = static_cast<float>(number);
    } else if (arg == "--output") {
      if (!value(arg, &v)) return ParseResult::Error;
      if (!parseOutput(v, options)) return bad(arg, v);
    } else if (arg == "--buffered") {
      if (!value(arg, &v)) return ParseResult::Error;
      if (!parseBuffered(v, options)) return bad(arg, v);
    } else if (arg == "--script") {
      if (!value(arg, &options.script)) return ParseResult::Error;
      options.scriptGiven = true;
    } else if (arg == "--script-file") {
      options.scriptGiven = true;
      if (!value(arg, &v)) return ParseResult::Error;
      if (!readScriptFile(v, &options.script)) {
        *error = withForm(arg, "cannot read script file \"" + v + "\"");
        return ParseResult::Error;
      }
    } else if (arg == "--names") {
      if (!value(arg, &v)) return ParseResult::Error;
      if (!parseNames(v, options, error)) return ParseResult::Error;
    } else if (arg == "--web") {
      if (!value(arg, &v)) return ParseResult::Error;
      if (!parseWeb(v, options)) return bad(arg, v);
    } else if (arg == "--web-host") {
      if (!value(arg, &v)) return ParseResult::Error;
      if (!hostName(v)) return bad(arg, v);
      options.webHosts.push_back(v);
    } else if (arg == "--osc") {
      if (!value(arg, &v)) return ParseResult::Error;
      OscSetup setup;
      const std::string wrong = parseOscOption(v, &setup);
      if (!wrong.empty()) return badOutput(arg, v, wrong);
      options.osc.push_back(setup);
    } else if (arg == "--udp") {
      if (!value(arg, &v)) return ParseResult::Error;
      UdpSetup setup;
      const std::string wrong = parseUdpOption(v, &setup);
      if (!wrong.empty()) return badOutput(arg, v, wrong);
      options.udp.push_back(setup);
    } else if (arg == "--sim-program") {
      if (!value(arg, &options.simProgram)) return ParseResult::Error;
    } else if (arg == "--buffer-file") {
      if (!value(arg, &options.bufferFile)) return ParseResult::Error;
    } else {
      *error = "unknown option " + arg;
      return ParseResult::Error;
    }
  }
  options.driverArgv.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return checkOptions(options, error) ? ParseResult::Ok : ParseResult::Error;
}

}  // namespace chnhost
