// The outputs a run was asked for, made from its options and fed in turn:
// the live view first, the live pose out (OSC, UDP), then what goes to
// stdout (the table, CSV or JSON lines). A new output is a module of its own and one line here.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tools/channel-host/options.h"
#include "tools/channel-host/outputs/host_console.h"
#include "tools/channel-host/outputs/run_output.h"
#include "tools/channel-host/outputs/stdout_stream.h"

namespace chnhost {

class OutputSet {
 public:
  // live: stdout is a terminal, so the table is drawn in place below the
  // console's lines.
  OutputSet(const HostOptions& options, HostConsole& console, bool live);
  // A set of the given outputs (for a program that picks its own).
  explicit OutputSet(std::vector<std::unique_ptr<RunOutput>> outputs) : outputs_(std::move(outputs)) {}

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
  size_t started_ = 0;
  bool ended_ = false;
};

}  // namespace chnhost
