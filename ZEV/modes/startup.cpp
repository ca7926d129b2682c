// Start-up: the marker check, the option parser, the run modes, the usage
// text, the banner and the notice, and the kit's DriverInfo copy.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ZEV/core/optable.h"
#include "ZEV/core/processexit.h"
#include "ZEV/modes/runmodes.h"
#include "ZEV/modes/startup.h"
#include "ZEV/exitcodes.h"
#include "ZEV/hostlink/attach.h"
#include "ZEV/hostlink/hostlink.h"
#include "ZEV/paths/linktab.h"
#include "ZEV/take/chn_take.h"
#include "platform/platform.h"

namespace {

constexpr int RECORD_PATH_SIZE = 512;  // up to 511 characters
constexpr int RECORD_PART_SIZE = 256;  // directory and name, up to 255 each
constexpr int DEFAULT_FIRST_YEAR = 1990;
// Used when the platform reports a negative year.
constexpr int YEAR_WHEN_CLOCK_FAILS = 1993;

// The loop ends at the shorter name's end, and the last comparison is true only if both end there.
// "test" against "TEST_SERVER" stops at '\0' against '_' and fails, which matters because
// TEST_SERVER comes before TEST in the table.
bool sameNameIgnoringCase(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    // tolower is undefined for negative values other than EOF, which a plain char above 127 can
    // be; hence the casts.
    if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b))) return false;
  }
  return *a == *b;
}

// Only the beginning has to match, so "-help" is taken as "-h" too.
bool startsWith(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// The remote debug flag goes by the variable's presence, so even "0" turns it on. The others go by
// number, and atoi makes 0 of a word: OV_DRIVER_ALLOW_BROADCAST=yes switches broadcasting off,
// while leaving it unset allows it. Mode set-ups read these flags, so this runs before them.
void readEnvironmentFlags(int displayFlag) {
  kit.remoteDebug = std::getenv("OV_DRIVER_REMOTE_DEBUG") != nullptr ? 1 : 0;
  const char* redirect = std::getenv("OV_DRIVER_REDIRECT_DISPLAY");
  kit.redirectDisplay = (redirect != nullptr && std::atoi(redirect) == 1 && displayFlag == 1) ? 1 : 0;
  const char* localSockets = std::getenv("OV_DRIVER_ALLOW_LOCAL_SOCKETS");
  kit.allowLocalSockets = localSockets != nullptr ? std::atoi(localSockets) : 0;
  const char* broadcast = std::getenv("OV_DRIVER_ALLOW_BROADCAST");
  kit.allowBroadcast = broadcast != nullptr ? std::atoi(broadcast) : 1;
}

void dumpArguments(int argc, char** argv) {
  std::fprintf(stderr, "\n~~~~%s (DEBUG):\n", argv[0]);
  for (int i = 1; i < argc; ++i) std::fprintf(stderr, "\t%s\n", argv[i]);
  std::fputs("~~~~ (DEBUG)\n", stderr);
}

// The first blank-delimited word of a -record argument, cut to the path
// limit; false when there is none.
bool firstWord(const char* text, char* word, size_t size) {
  while (*text == ' ' || *text == '\t') ++text;
  size_t length = 0;
  while (text[length] != '\0' && text[length] != ' ' && text[length] != '\t') ++length;
  if (length == 0) return false;
  // Leaves room for the terminator: a 512-byte buffer keeps 511 characters.
  if (length >= size) length = size - 1;
  std::memcpy(word, text, length);
  word[length] = '\0';
  return true;
}

// -record PATH: the take directory is the part before the last '\' ("."
// without one), the name the part after it.
bool applyRecordPath(const char* argument) {
  char path[RECORD_PATH_SIZE];
  if (argument == nullptr || !firstWord(argument, path, sizeof path)) return false;
  // The split below looks for backslashes alone, so the path is converted before it.
  pathToBackslashes(path);
  char directory[RECORD_PART_SIZE];
  char name[RECORD_PART_SIZE];
  char* lastSeparator = std::strrchr(path, '\\');
  if (lastSeparator == nullptr) {
    driverCopyField(directory, sizeof directory, ".");
    driverCopyField(name, sizeof name, path);
  } else {
    *lastSeparator = '\0';
    // The separator has just been overwritten with a terminator, so path now ends at the
    // directory: "C:\takes\run1" gives "C:\takes" and "run1".
    driverCopyField(directory, sizeof directory, path);
    driverCopyField(name, sizeof name, lastSeparator + 1);
  }
  DriverInfo& info = driverInfo();
  driverCopyField(info.takeDirectory, sizeof info.takeDirectory, directory);
  // Needs the take context, which ZEV_driverInit creates before it parses the options.
  takeSetRecord(takeState.takeContext, 1, name, name, directory);
  return true;
}

// The words from `first` on, each followed by one blank. A word that would
// not fit is left out with the rest, and said so, rather than cut in two.
void collectModeArgs(int argc, char** argv, int first) {
  kit.modeArgs[0] = '\0';
  size_t used = 0;
  for (int i = first; i < argc; ++i) {
    const size_t length = std::strlen(argv[i]);
    // The 1 is the blank after the word, and >= keeps a byte for the terminator: with 10 bytes
    // used, a word of 5 brings it to 16, so the buffer must hold at least 17.
    if (used + length + 1 >= sizeof kit.modeArgs) {
      std::fprintf(stderr, "Mode arguments too long: \"%s\" and the rest are left out\n", argv[i]);
      return;
    }
    std::memcpy(kit.modeArgs + used, argv[i], length);
    kit.modeArgs[used + length] = ' ';
    used += length + 1;
    // Terminated after each word, so the early return above leaves a whole string behind.
    kit.modeArgs[used] = '\0';
  }
}

// The mode's own set-up: a SET_UP_ result.
int setUpMode(int mode, int displayFlag) {
  const RunModeRow& row = driverRunModeRow(mode);
  return row.setUp != nullptr ? row.setUp(displayFlag) : SET_UP_DONE;
}

void printNotice() {
  std::fputs(
      "This executable cannot normally be run as a standalone program.  It is\n"
      "a channel driver and should be executed from within ORVANTIS 3D.\n\n"
      "The channel utility of ORVANTIS connects outside processes and devices\n"
      "to ORVANTIS, so that animation can be recorded in real time from motion,\n"
      "voice, music or any other signal.  Each connection is made by a channel\n"
      "driver.  An input channel driver acquires animation from a process and\n"
      "sends it to ORVANTIS; an output channel driver acquires data from\n"
      "ORVANTIS and uses it in any manner, for example to control an outside\n"
      "device; an input/output channel driver does both.  ORVANTIS starts its\n"
      "drivers itself, with the arguments they need.\n"
      "\n"
      "The ORVANTIS documentation tells more about the channel utility and\n"
      "about each of the individual channel drivers.\n",
      stderr);
}

}  // namespace

// The end entry's "" is never compared, so an empty name matches no mode. A null name, from a
// -mode with nothing after it, takes the same way out: the message, then STANDARD.
int driverModeFromName(const char* name) {
  if (name != nullptr) {
    for (const RunModeRow* entry = runModeTable; entry->code != RUN_MODE_END; ++entry) {
      if (sameNameIgnoringCase(name, entry->name)) return entry->code;
    }
  }
  std::fputs("Couldn't get driver mode\n", stderr);
  return STANDARD;
}

void driverUsage(const char* programName) {
  std::fprintf(stderr, "Usage : %s -OV_RUN [-mode (one of..) ]\n", programName);
  driverPrintModeUsage();
  std::fprintf(stderr, "Example of usage :\n\t%s -mode BROADCAST 2000\n", programName);
  std::fflush(stderr);
  driverExitProcess(EXIT_CODE_OK);
}

// A null version stands for the kit's own, a null subtitle for none, and a year of 0 for the
// default first year or the current year.
void driverBanner(const char* programName, const char* subtitle, const char* version, int firstYear,
                  int lastYear) {
  std::fprintf(stderr, "\n%s %s", programName, version != nullptr ? version : KIT_VERSION);
  std::fprintf(stderr, "%s\n", subtitle != nullptr ? subtitle : "");
  if (firstYear == 0) firstYear = DEFAULT_FIRST_YEAR;
  if (lastYear == 0) {
    lastYear = platLocalYear();
    if (lastYear < 0) {
      lastYear = YEAR_WHEN_CLOCK_FAILS;
    } else if (lastYear < 1900) {
      // A platform year below 1900 is taken as counted from 1900: 99 becomes 1999 and 124 becomes
      // 2024, while 2024 stays as it is.
      lastYear += 1900;
    }
  }
  std::fprintf(stderr, "Copyright (%d-%d) the channel driver kit developers. All rights reserved.\n", firstYear,
               lastYear);
}

// Returns 1 to go on and 0 when the mode's set-up says stop. The loop ends at -mode, so a -record
// must stand before it; whatever follows the mode's name goes to the mode untouched.
int driverParseArgs(int argc, char** argv, int displayFlag) {
  int chosen = STANDARD;
  bool menu = false;
  bool stop = false;
  readEnvironmentFlags(displayFlag);
  kit.runMode = STANDARD;
  if (!platHostName(kit.localHostName, sizeof kit.localHostName)) {
    driverCopyField(kit.localHostName, sizeof kit.localHostName, "Unknown");
  }
  if (kit.remoteDebug != 0) dumpArguments(argc, argv);

  int argsFrom = argc;  // where the mode arguments begin
  // Starting at the program name does no harm: words without a dash are passed over, and so are
  // unknown options, -OV_RUN among them.
  int i = 0;
  while (!stop && i < argc) {
    const char* argument = argv[i];
    if (argument[0] != '-') {
      ++i;
    } else if (startsWith(argument, "-record")) {
      const char* path = i + 1 < argc ? argv[i + 1] : nullptr;
      if (applyRecordPath(path)) {
        i += 2;
      } else {
        std::fputs("Invalid record arguments\n", stderr);
        stop = true;
        // A bad -record ends the parsing, so a -mode after it is not obeyed: the driver starts as
        // STANDARD with the remaining words as mode arguments.
        argsFrom = i + 1;
      }
    } else if (startsWith(argument, "-mode")) {
      chosen = driverModeFromName(i + 1 < argc ? argv[i + 1] : nullptr);
      stop = true;
      // For "prog -OV_RUN -mode BROADCAST 2000", i is 2 and the arguments begin at 4, giving "2000
      // ". When -mode or its name is the last word, there are none.
      argsFrom = i + 2 < argc ? i + 2 : argc;
    } else if (startsWith(argument, "-h")) {
      // Does not return, so the index need not move on.
      driverUsage(argv[0]);
    } else if (startsWith(argument, "-OV_MENU")) {
      menu = true;
      stop = true;
      argsFrom = i + 1;
    } else {
      ++i;
    }
  }
  if (menu) driverExitProcess(EXIT_CODE_OK);
  // Must come before the set-up, which reads its port and other words from kit.modeArgs.
  collectModeArgs(argc, argv, argsFrom);

  const int result = setUpMode(chosen, displayFlag);
  if (result == SET_UP_STOP) return 0;
  // Set last, so it overrides a run mode the set-up stored itself; a set-up that asks to run local
  // ends up as STANDARD.
  kit.runMode = result == SET_UP_RUN_LOCAL ? STANDARD : chosen;
  return 1;
}

// Returns 1 when the driver is ready to run and 0 when the caller should not go on. The network is
// started before the options are parsed because a mode's set-up may already open sockets.
int ZEV_driverInit(int argc, char** argv, int displayFlag) {
  hostLink.localDofs = nullptr;
  hostLink.bufferQueues = FastqSet{};
  OV_linktabInitialize();
  platConsoleAddHandler(driverOnConsoleEvent);
  if (driverNetStart() != 0) {
    std::fputs("WinSock initialisation failed !\n", stderr);
    return 0;
  }
  DriverInfo& info = driverInfo();
  if (platHostName(info.hostMachine, 255)) {
    info.hostMachine[sizeof info.hostMachine - 1] = '\0';
  } else {
    driverCopyField(info.hostMachine, sizeof info.hostMachine, "Unknown");
  }
  driverCopyField(info.driverMachine, sizeof info.driverMachine, info.hostMachine);
  driverCopyField(info.kitVersion, sizeof info.kitVersion, KIT_VERSION);

  const char* programName = argc > 0 ? argv[0] : "";
  // The count is tested first, as argv[1] need not exist. The marker must be the first argument
  // and match exactly; without it the banner and the notice are all that happens.
  if (argc < 2 || std::strcmp(argv[1], "-OV_RUN") != 0) {
    driverBanner(programName, " - Channel Driver", nullptr, DEFAULT_FIRST_YEAR, 0);
    printNotice();
    return 0;
  }
  // Made before the parsing, since -record stores its directory and name in it.
  TakeContext* take = takeCreate(argv[0]);
  takeState.takeContext = take;
  if (take == nullptr) return 0;

  const int parsed = driverParseArgs(argc, argv, displayFlag);
  // Done before the result is looked at, so the operation table is filled even when the set-up
  // stopped the start.
  driverInstallOps(kit.runMode);
  if (parsed == 0) return 0;

  // The mode as its set-up left it: a server without a remote half runs as
  // a STANDARD driver.
  const RunModeRow& row = driverRunModeRow(kit.runMode);
  // TEST's entry step changes kit.runMode to TEST_SERVER, but row still refers to the TEST row. So
  // TEST neither attaches nor enters the server loop, and returns 1 to its caller.
  if (row.enter != nullptr) row.enter(argv[0]);
  if (row.attaches) {
    if (!driverAttach()) return 0;
    info.nonStandardMode = kit.runMode != STANDARD ? 1 : 0;
    info.recordOption = take->enabled != 0 ? 1 : 0;
  }
  if (row.loop != nullptr) row.loop();
  return 1;
}
