// What an output that has nothing to do at a step does: nothing.
#include "tools/channel-host/outputs/run_output.h"

namespace chnhost {

bool RunOutput::start(const RunModel&, const SayLine&, std::string*) { return true; }
void RunOutput::begin(const RunModel&) {}
void RunOutput::status(const RunModel&) {}
void RunOutput::flush(const RunModel&) {}
void RunOutput::end(const RunModel&) {}
bool RunOutput::tally(OutputTally*) const { return false; }

}  // namespace chnhost
