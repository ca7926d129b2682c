// tracker-sim: a six-DOF tracking device on a pseudo-terminal. The first
// line on stdout is the slave device path; the driver opens it through
// OV_COM1. Each 'P' the driver sends is answered with one 17-byte record.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/pty.h"
#include "platform/spawn.h"
#include "tools/exitcodes/exitcodes.h"
#include "tools/tracker-sim/replay.h"
#include "tools/tracker-sim/sim_record.h"
#include "tools/version/version.h"

namespace {

using trackersim::SIM_RECORD_SIZE;
using trackersim::SIM_WORDS;

constexpr int SIM_POLL_MS = 100;
constexpr uint32_t SIM_NO_PEER_RETRY_MS = 20;
// After the last record of --count, how long the sim waits for the driver
// to take it before closing the line.
constexpr int SIM_LINGER_MS = 1000;
constexpr size_t SIM_SHORT_HEADER_BYTES = 2;
constexpr size_t SIM_SHORT_WORD_BYTES = trackersim::SIM_FIRST_WORD + 2 * 3 + 1;  // header, words 1-3, half of word 4
constexpr uint8_t SIM_GARBAGE[] = {0xFF, 0xFE, 0x00, 0x81, 0x7F, 0x55, 0xAA};

constexpr const char* SIM_USAGE =
    "usage: tracker-sim [options]\n"
    "A simulated six-DOF tracker on a pseudo-terminal. The first line printed on\n"
    "stdout is the device path; point the driver at it with OV_COM1=PATH.\n"
    "Each 'P' received is answered with one 17-byte record; 'f', 'F', 'c', 'C',\n"
    "'S' and 'K' are accepted silently.\n"
    "  --link PATH        also make PATH a symbolic link to the device\n"
    "  --replay FILE      send the words of FILE, starting over after the last\n"
    "                     row: six words a line ('#' starts a comment), or a take\n"
    "                     file or buffered-data file, whose values are turned\n"
    "                     back into the words the driver scales to them and\n"
    "                     sent at their recorded times (a poll gets the row of\n"
    "                     its moment); a words file sends one row a poll\n"
    "  --by-poll          send the rows of a take or buffered-data file one a\n"
    "                     poll, in order, instead of at their times\n"
    "  --pace             send bytes at the line rate (10 bits a byte)\n"
    "  --baud N           line rate for --pace (default 9600)\n"
    "  --fault KIND[@N]   misbehave at record N (counted from 1), or always:\n"
    "                     none (no answer), short-header, short-word,\n"
    "                     garbage (7 noise bytes), hangup (close the line),\n"
    "                     unplug (the device goes away for --away ms and\n"
    "                     comes back as a new line at the --link path, which\n"
    "                     it needs and prints as the device path)\n"
    "  --away MS          how long an unplugged device stays away (default 2000)\n"
    "  --count N          exit after answering N records\n"
    "  -h, --help         show this text\n"
    "  --version          show the name and version of tracker-sim\n"
    "Without --replay every word runs through -32768..32767 as a sine, a sixth\n"
    "of a turn apart, one turn per 360 records. The sim ends on SIGINT, SIGTERM,\n"
    "when the driver closes the device after using it, or when the process that\n"
    "started it ends, and then prints on stderr how many records it sent and at\n"
    "what rate.\n";

enum class FaultKind { Off, NoAnswer, ShortHeader, ShortWord, Garbage, Hangup, Unplug };

struct SimOptions {
  std::string link;
  std::string replay;
  bool byPoll = false;
  bool pace = false;
  uint64_t baud = 9600;
  FaultKind fault = FaultKind::Off;
  uint64_t faultAt = 0;  // 0: every record
  uint64_t count = 0;    // 0: no limit
  uint64_t awayMs = 2000;  // an unplugged device's time away
};

// The largest line rate: one nanosecond a byte of 10 bits.
constexpr uint64_t SIM_MAX_BAUD = 10'000'000'000ULL;
// The longest time away of an unplugged device: an hour.
constexpr uint64_t SIM_MAX_AWAY_MS = 3'600'000ULL;

std::atomic<bool> stopRequested{false};

bool onConsoleEvent(int event) {
  // Ctrl+C, a closed terminal and SIGTERM end the sim cleanly.
  if (event == 0 || event == 2 || event == 6) {
    stopRequested = true;
    return true;
  }
  return false;
}

[[noreturn]] void usageError(const std::string& message) {
  std::fprintf(stderr, "tracker-sim: %s\n%s", message.c_str(), SIM_USAGE);
  std::exit(SIM_EXIT_USAGE);
}

enum class Number { Ok, Bad, TooLarge };

// A decimal number from 1 to `most`.
Number parsePositive(const std::string& text, uint64_t most, uint64_t* value) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return Number::Bad;
  errno = 0;
  char* end = nullptr;
  *value = std::strtoull(text.c_str(), &end, 10);
  if (errno == ERANGE || *value > most) return Number::TooLarge;
  return errno == 0 && *end == '\0' && *value != 0 ? Number::Ok : Number::Bad;
}

// Reads an option's number; `bad` says what it needs.
uint64_t numberOption(const std::string& what, const std::string& text, uint64_t most, const std::string& bad) {
  uint64_t value = 0;
  switch (parsePositive(text, most, &value)) {
    case Number::Ok: return value;
    case Number::TooLarge: usageError(what + " " + text + " is too large (at most " + std::to_string(most) + ")");
    case Number::Bad: break;
  }
  usageError(bad);
}

FaultKind parseFaultKind(const std::string& name) {
  struct Named {
    const char* name;
    FaultKind kind;
  };
  static constexpr Named kinds[] = {{"none", FaultKind::NoAnswer},
                                    {"short-header", FaultKind::ShortHeader},
                                    {"short-word", FaultKind::ShortWord},
                                    {"garbage", FaultKind::Garbage},
                                    {"hangup", FaultKind::Hangup},
                                    {"unplug", FaultKind::Unplug}};
  for (const Named& entry : kinds) {
    if (name == entry.name) return entry.kind;
  }
  usageError("unknown fault kind '" + name + "'");
}

void parseFault(const std::string& text, SimOptions& options) {
  const size_t at = text.find('@');
  options.fault = parseFaultKind(text.substr(0, at));
  if (at == std::string::npos) return;
  options.faultAt = numberOption("the record number of --fault", text.substr(at + 1),
                                 std::numeric_limits<uint64_t>::max(),
                                 "the record number of --fault must be 1 or more");
}

SimOptions parseOptions(int argc, char** argv) {
  SimOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::fputs(SIM_USAGE, stdout);
      std::exit(SIM_EXIT_OK);
    }
    if (arg == "--version") {
      std::fputs(toolversion::versionLine("tracker-sim").c_str(), stdout);
      std::exit(SIM_EXIT_OK);
    }
    if (arg == "--pace") {
      options.pace = true;
      continue;
    }
    if (arg == "--by-poll") {
      options.byPoll = true;
      continue;
    }
    if (arg != "--link" && arg != "--replay" && arg != "--baud" && arg != "--fault" && arg != "--count" &&
        arg != "--away") {
      usageError("unknown option '" + arg + "'");
    }
    if (i + 1 >= argc) usageError("option " + arg + " needs a value");
    const std::string value = argv[++i];
    if (arg == "--link") {
      if (value.empty()) usageError("--link needs a path; an empty one names no file");
      options.link = value;
    } else if (arg == "--replay") {
      if (value.empty()) usageError("--replay needs a file; an empty name names none");
      options.replay = value;
    } else if (arg == "--fault") {
      parseFault(value, options);
    } else if (arg == "--baud") {
      options.baud = numberOption("--baud", value, SIM_MAX_BAUD, "--baud needs a positive rate");
    } else if (arg == "--away") {
      options.awayMs = numberOption("--away", value, SIM_MAX_AWAY_MS, "--away needs a positive number of ms");
    } else {
      options.count = numberOption("--count", value, std::numeric_limits<uint64_t>::max(),
                                   "--count needs a positive number");
    }
  }
  // The new line of a device plugged back has a new name of its own.
  if (options.fault == FaultKind::Unplug && options.link.empty()) {
    usageError("--fault unplug needs --link PATH: the device comes back at that path");
  }
  return options;
}

class Line {
 public:
  Line(const PlatPty& pty, const SimOptions& options)
      : pty_(pty),
        pace_(options.pace),
        byteTime_(std::chrono::nanoseconds(10'000'000'000LL / static_cast<int64_t>(options.baud))) {}

  // Sends bytes, one byte time each when pacing.
  bool send(const uint8_t* bytes, size_t count) {
    if (!pace_) return platPtyWrite(pty_.master, bytes, count);
    auto next = std::chrono::steady_clock::now();
    for (size_t i = 0; i < count; ++i) {
      if (!platPtyWrite(pty_.master, bytes + i, 1)) return false;
      next += byteTime_;
      std::this_thread::sleep_until(next);
    }
    return true;
  }

 private:
  const PlatPty& pty_;  // its master changes when the device is plugged back
  bool pace_;
  std::chrono::nanoseconds byteTime_;
};

// The process that started the sim (its host or a shell): when it ends,
// nobody is left to end the sim, so the sim ends too. A starter that ended
// before the sim first looked has left the sim to init (process 1), and one
// that ends later leaves it to init or to another reaper: either way the
// sim's parent is no longer its starter.
class Starter {
 public:
  Starter() : pid_(platParentPid()), watch_(pid_ == kInit ? -1 : platWatchProcess(pid_)) {
    if (watch_ >= 0) return;
    gone_ = pid_ == kInit || errno == ESRCH;
    if (!gone_) std::perror("tracker-sim: cannot watch the process that started it");
  }
  ~Starter() { platUnwatchProcess(watch_); }
  Starter(const Starter&) = delete;
  Starter& operator=(const Starter&) = delete;

  // True once it has ended; says so the first time.
  bool ended() {
    if (said_) return true;
    if (!gone_ && platParentPid() == pid_ && (watch_ < 0 || platWatchWait(watch_, 0) != 1)) return false;
    std::fprintf(stderr, "tracker-sim: the process that started it (process %d) has ended; the sim stops\n",
                 static_cast<int>(pid_));
    said_ = true;
    return true;
  }

 private:
  static constexpr int32_t kInit = 1;
  int32_t pid_;
  int32_t watch_;
  bool gone_ = false;
  bool said_ = false;
};

class Device {
 public:
  Device(PlatPty& pty, const SimOptions& options, trackersim::Replay replay, Starter& starter)
      : pty_(pty), options_(options), replay_(std::move(replay)), line_(pty, options), starter_(starter) {}

  // Runs until a stop signal, the driver's hang-up, --count, a hangup fault
  // or the end of the process that started the sim.
  int run() {
    uint8_t input[256];
    while (!stopRequested && !starter_.ended()) {
      const int got = platPtyRead(pty_.master, input, sizeof input, SIM_POLL_MS);
      if (got == PLAT_PTY_TIMEOUT) continue;
      if (got == PLAT_PTY_NO_PEER) {
        if (used_) break;  // the driver closed the device
        platSleepMs(SIM_NO_PEER_RETRY_MS);  // not opened yet
        continue;
      }
      if (got == PLAT_PTY_FAILED) {
        std::perror("tracker-sim: read");
        return SIM_EXIT_FAILED;
      }
      if (firstByteNs_ == 0) firstByteNs_ = platMonotonicNs();
      used_ = true;
      for (int i = 0; i < got; ++i) {
        if (input[i] != 'P') continue;  // start and mode commands need no answer
        if (!answer()) return finish();
        if (options_.count != 0 && records_ >= options_.count) {
          linger();
          return finish();
        }
      }
    }
    return finish();
  }

 private:
  PlatPty& pty_;
  const SimOptions& options_;
  trackersim::Replay replay_;
  Line line_;
  Starter& starter_;
  bool used_ = false;
  uint64_t records_ = 0;
  int status_ = SIM_EXIT_OK;
  int64_t firstByteNs_ = 0;
  int64_t firstPollNs_ = 0;
  int64_t lastRecordNs_ = 0;

  // A recorded row plays at its time from the first poll on, unless the
  // rows go one a poll.
  void wordsOf(uint64_t index, int16_t words[SIM_WORDS]) const {
    if (replay_.rows.empty()) {
      trackersim::simMotionWords(index, words);
      return;
    }
    const bool timed = !replay_.times.empty() && !options_.byPoll;
    const double elapsed = static_cast<double>(platMonotonicNs() - firstPollNs_) / 1e9;
    const size_t row = timed ? trackersim::simRowAt(replay_, elapsed) : index % replay_.rows.size();
    for (size_t i = 0; i < SIM_WORDS; ++i) words[i] = replay_.rows[row][i];
  }

  bool faultHere() const {
    return options_.fault != FaultKind::Off && (options_.faultAt == 0 || options_.faultAt == records_);
  }

  // Answers one poll; false when the line is gone.
  bool answer() {
    if (records_ == 0) firstPollNs_ = platMonotonicNs();
    const uint64_t index = records_++;
    int16_t words[SIM_WORDS];
    wordsOf(index, words);
    uint8_t record[SIM_RECORD_SIZE];
    trackersim::simEncodeRecord(words, static_cast<uint8_t>(index & 0xFFu), record);
    size_t length = SIM_RECORD_SIZE;
    if (faultHere()) {
      switch (options_.fault) {
        case FaultKind::NoAnswer: return true;
        case FaultKind::ShortHeader: length = SIM_SHORT_HEADER_BYTES; break;
        case FaultKind::ShortWord: length = SIM_SHORT_WORD_BYTES; break;
        case FaultKind::Garbage: return send(SIM_GARBAGE, sizeof SIM_GARBAGE);
        case FaultKind::Hangup: platPtyClose(&pty_); return false;
        case FaultKind::Unplug: return unplug();
        case FaultKind::Off: break;
      }
    }
    const bool sent = send(record, length);
    lastRecordNs_ = platMonotonicNs();
    return sent;
  }

  // The device goes away, its line and its link with it, and comes back
  // after its time away as a new line at the link, as a USB serial adapter
  // does; the poll that found it gone gets no answer. False when the sim
  // is to stop meanwhile or the new line cannot be made.
  bool unplug() {
    // The link first: once the line hangs up, its name is gone too.
    platRemove(options_.link.c_str());
    platPtyClose(&pty_);
    std::fprintf(stderr, "tracker-sim: unplugged for %llu ms\n", static_cast<unsigned long long>(options_.awayMs));
    const int64_t back = platMonotonicNs() + static_cast<int64_t>(options_.awayMs) * 1000000;
    while (platMonotonicNs() < back) {
      if (stopRequested || starter_.ended()) return false;
      platSleepMs(static_cast<uint32_t>(std::min<int64_t>(SIM_POLL_MS, (back - platMonotonicNs()) / 1000000 + 1)));
    }
    if (!platPtyOpen(&pty_) || !platPtyLink(pty_.slavePath, options_.link.c_str())) {
      std::perror("tracker-sim: cannot plug the device back");
      status_ = SIM_EXIT_FAILED;
      return false;
    }
    std::fprintf(stderr, "tracker-sim: plugged back at %s\n", options_.link.c_str());
    used_ = false;  // until the driver opens the new line
    return true;
  }

  bool send(const uint8_t* bytes, size_t count) {
    if (line_.send(bytes, count)) return true;
    std::perror("tracker-sim: write");
    status_ = SIM_EXIT_FAILED;
    return false;
  }

  // Gives the driver time to read the last record: closing the master would
  // throw away what the slave has not read yet.
  void linger() {
    uint8_t input[64];
    const int64_t end = platMonotonicNs() + int64_t{SIM_LINGER_MS} * 1000000;
    while (!stopRequested && !starter_.ended() && platMonotonicNs() < end) {
      const int got = platPtyRead(pty_.master, input, sizeof input, SIM_POLL_MS);
      if (got != PLAT_PTY_TIMEOUT) return;
    }
  }

  // The record rate from the driver's first byte to the last record sent:
  // with --pace, what a real line at that rate gives.
  int finish() {
    const double seconds = static_cast<double>(lastRecordNs_ - firstByteNs_) / 1e9;
    std::fprintf(stderr, "tracker-sim: %llu records", static_cast<unsigned long long>(records_));
    if (records_ > 0 && seconds > 0.0) {
      std::fprintf(stderr, " in %.3f s (%.1f records/s)", seconds, static_cast<double>(records_) / seconds);
    }
    std::fputc('\n', stderr);
    return status_;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const SimOptions options = parseOptions(argc, argv);
  Starter starter;
  trackersim::Replay replay;
  if (!options.replay.empty()) {
    std::string problem;
    auto loaded = trackersim::loadReplay(options.replay, problem);
    if (!loaded) usageError(problem);
    replay = std::move(*loaded);
  }
  platConsoleAddHandler(onConsoleEvent);

  PlatPty pty{};
  if (!platPtyOpen(&pty)) {
    std::perror("tracker-sim: cannot open a pseudo-terminal");
    return SIM_EXIT_FAILED;
  }
  if (!options.link.empty() && !platPtyLink(pty.slavePath, options.link.c_str())) {
    std::perror(("tracker-sim: cannot link " + options.link).c_str());
    platPtyClose(&pty);
    return SIM_EXIT_FAILED;
  }
  // A reader that is gone is an error here, not a silent end that leaves the link behind.
  platIgnoreBrokenPipe();
  // An unplugged device comes back at its link, not at its line's name.
  const char* devicePath = options.fault == FaultKind::Unplug ? options.link.c_str() : pty.slavePath;
  if (std::printf("%s\n", devicePath) < 0 || std::fflush(stdout) != 0) {
    std::perror("tracker-sim: cannot write the device path");
    platPtyClose(&pty);
    if (!options.link.empty()) platRemove(options.link.c_str());
    return SIM_EXIT_FAILED;
  }

  Device device(pty, options, std::move(replay), starter);
  const int status = device.run();
  platPtyClose(&pty);
  if (!options.link.empty()) platRemove(options.link.c_str());
  return status;
}
