// The outputs a run was asked for, made from its options and fed in turn:
// the live view first, the live pose out (OSC, UDP), then what goes to
// stdout (the table, CSV or JSON lines). A new output is a module of its own
// and one row of the registry, which says what it needs.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tools/channel-host/options.h"
#include "tools/channel-host/outputs/host_console.h"
#include "tools/channel-host/outputs/run_output.h"
#include "tools/channel-host/outputs/stdout_stream.h"

namespace chnhost {

// What an output needs of the run, declared in its row of the one registry
// (output_set.cpp): whether it writes standard output, and how; whether
// it sends from a thread of its own (so the run's end flushes it); whether
// it sends to receivers (so it counts its traffic for the summary); and
// whether the drivers' lines must be read for it as they come.
enum class StdoutUse {
  None,
  Shared,  // what it writes goes with the host's own lines
  Owned,   // machine-readable lines: the host's own lines go to stderr
};
enum class LinesUse { Never, Always, OnTerminal };

struct OutputNeeds {
  StdoutUse stdoutUse = StdoutUse::None;
  bool thread = false;
  bool receiver = false;
  LinesUse lines = LinesUse::Never;
  bool drawsInPlace = false;  // on a terminal it redraws itself below the lines
};

// What the outputs these options ask for need, together.
struct RunNeeds {
  bool stdoutOwned = false;  // the host's own lines and its summary go to stderr
  bool live = false;         // stdout is a terminal that an output redraws in place
  bool driverLines = false;  // the drivers' lines are read through pipes
};
RunNeeds runNeeds(const HostOptions& options, bool stdoutIsTerminal);

class OutputSet {
 public:
  // live: stdout is a terminal, so the table is drawn in place below the
  // console's lines.
  OutputSet(const HostOptions& options, HostConsole& console, bool live);
  // A set of the given outputs (for a program that picks its own).
  explicit OutputSet(std::vector<std::unique_ptr<RunOutput>> outputs);

  // Starts each in turn; false with *error set at the first that fails.
  bool start(const RunModel& model, const SayLine& say, std::string* error);
  void begin(const RunModel& model);
  void cycle(const RunModel& model);
  void status(const RunModel& model);
  // The run is over: what the outputs still hold is sent.
  void flush(const RunModel& model);
  // Once; only the outputs that started.
  void end(const RunModel& model);
  // The tallies of the outputs that count their traffic, in place.
  void tally(std::vector<OutputTally>* tallies) const;
  // Whether an output (the live page) asked for a recentre since the last call.
  bool recentreAsked();

  // A write to stdout failed: the run ends as on an interrupt.
  bool failed() const { return stream_.failed(); }
  // The errno of a failed write other than a closed pipe; 0 if none.
  int writeError() const { return stream_.error(); }

 private:
  StdoutStream stream_;
  std::vector<std::unique_ptr<RunOutput>> outputs_;
  std::vector<OutputNeeds> needs_;  // each output's, in the same order
  size_t started_ = 0;
  bool ended_ = false;
};

}  // namespace chnhost
