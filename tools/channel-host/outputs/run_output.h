// What every output of channel-host is to the session: a module fed from
// the run's model. The session calls start before any driver starts,
// begin when they are all ready, cycle after every hand-over, status when
// the run's status changes (a take, an error report, a driver's state),
// flush and then end once the run is over. An output that counts what it sends says
// so in tally; the model carries the counts to the summary, the table and
// the page.
#pragma once

#include <functional>
#include <string>

#include "tools/channel-host/run_model.h"

namespace chnhost {

// Shows one of the host's own lines (without its end) where the host's
// lines go.
using SayLine = std::function<void(const std::string&)>;

class RunOutput {
 public:
  virtual ~RunOutput() = default;
  // Before any driver starts; false with *error set ends the run at once.
  virtual bool start(const RunModel& model, const SayLine& say, std::string* error);
  // Every driver is ready; the first cycle follows.
  virtual void begin(const RunModel& model);
  // Called on the host's cycle: cheap, and allocates nothing once running.
  virtual void cycle(const RunModel& model) = 0;
  virtual void status(const RunModel& model);
  // The run is over: an output that sends from a thread of its own sends
  // what it still holds, so that the tallies taken next are whole.
  virtual void flush(const RunModel& model);
  // The run is over: the model holds every driver's end.
  virtual void end(const RunModel& model);
  // An output that counts its traffic fills *tally (name, sent, dropped)
  // and returns true; called every cycle, so it reuses tally's storage.
  virtual bool tally(OutputTally* tally) const;
  // Whether someone asked this output (the live page) to recentre since the
  // last call; called on the host's cycle.
  virtual bool recentreAsked() { return false; }
};

}  // namespace chnhost
