// Making and feeding a run's outputs.
#include "tools/channel-host/outputs/output_set.h"

#include "tools/channel-host/outputs/csv_output.h"
#include "tools/channel-host/outputs/jsonl_output.h"
#include "tools/channel-host/outputs/osc_output.h"
#include "tools/channel-host/outputs/table_output.h"
#include "tools/channel-host/outputs/udp_pose_output.h"
#include "tools/channel-host/outputs/web_output.h"

namespace chnhost {

OutputSet::OutputSet(const HostOptions& options, HostConsole& console, bool live) {
  if (options.webPort >= 0) {
    outputs_.push_back(std::make_unique<WebOutput>(WebServerSettings{options.webAddress, options.webPort, options.webHosts}));
  }
  // Each live output's pose through a pipeline of its own options.
  const auto poseOf = [&options](const OutputPose& pose) {
    return PoseSetup{pose::kDefaultDofs, pipelineSettings(pose, options.poseScale)};
  };
  for (const OscSetup& osc : options.osc) outputs_.push_back(std::make_unique<OscOutput>(osc, poseOf(osc.pose)));
  for (const UdpSetup& udp : options.udp) {
    outputs_.push_back(std::make_unique<UdpPoseOutput>(udp.target, poseOf(udp.pose)));
  }
  switch (options.output) {
    case OutputKind::Table:
      outputs_.push_back(std::make_unique<TableOutput>(console, stream_, live));
      break;
    case OutputKind::Csv:
      outputs_.push_back(std::make_unique<CsvOutput>(stream_));
      break;
    case OutputKind::Jsonl:
      outputs_.push_back(std::make_unique<JsonlOutput>(stream_));
      break;
    case OutputKind::Quiet:
      break;
  }
}

bool OutputSet::start(const RunModel& model, const SayLine& say, std::string* error) {
  for (; started_ < outputs_.size(); ++started_) {
    if (!outputs_[started_]->start(model, say, error)) return false;
  }
  return true;
}

void OutputSet::begin(const RunModel& model) {
  for (size_t i = 0; i < started_; ++i) outputs_[i]->begin(model);
}

void OutputSet::cycle(const RunModel& model) {
  for (size_t i = 0; i < started_; ++i) outputs_[i]->cycle(model);
}

void OutputSet::status(const RunModel& model) {
  for (size_t i = 0; i < started_; ++i) outputs_[i]->status(model);
}

void OutputSet::flush(const RunModel& model) {
  for (size_t i = 0; i < started_; ++i) outputs_[i]->flush(model);
}

void OutputSet::end(const RunModel& model) {
  if (ended_) return;
  ended_ = true;
  for (size_t i = 0; i < started_; ++i) outputs_[i]->end(model);
}

void OutputSet::tally(std::vector<OutputTally>* tallies) const {
  size_t n = 0;
  OutputTally scratch;
  for (size_t i = 0; i < started_; ++i) {
    OutputTally* into = n < tallies->size() ? &(*tallies)[n] : &scratch;
    if (!outputs_[i]->tally(into)) continue;
    if (into == &scratch) tallies->push_back(scratch);
    ++n;
  }
  tallies->resize(n);
}

bool OutputSet::recentreAsked() {
  bool asked = false;
  for (size_t i = 0; i < started_; ++i) asked = outputs_[i]->recentreAsked() || asked;
  return asked;
}

}  // namespace chnhost
