// Making and feeding a run's outputs.
#include "tools/channel-host/outputs/output_set.h"

#include "tools/channel-host/outputs/csv_output.h"
#include "tools/channel-host/outputs/jsonl_output.h"
#include "tools/channel-host/outputs/osc_output.h"
#include "tools/channel-host/outputs/table_output.h"
#include "tools/channel-host/outputs/udp_pose_output.h"
#include "tools/channel-host/outputs/web_output.h"

namespace chnhost {

namespace {

// What an output's maker is given besides the options.
struct OutputParts {
  // Both are borrowed: the console from the constructor's caller, the stream from the set being
  // built.
  HostConsole& console;
  StdoutStream& stream;
  bool live;
};

// Each live output's pose through a pipeline of its own options.
PoseSetup poseOf(const HostOptions& options, const OutputPose& pose) {
  // The scale is common to all outputs; the other pipeline settings come from the output's own
  // options.
  return PoseSetup{pose::kDefaultDofs, pipelineSettings(pose, options.poseScale)};
}

// One kind of output: what it needs, how many of it the options ask for,
// and how the i-th is made.
struct OutputRow {
  const char* name;
  OutputNeeds needs;
  // Zero leaves the kind out of the run and of its needs.
  size_t (*count)(const HostOptions& options);
  // i must be below count(), as the makers index the options' lists with it.
  std::unique_ptr<RunOutput> (*make)(const HostOptions& options, size_t i, OutputParts& parts);
};

// options.output holds one kind, so at most one of table, csv and jsonl is made.
size_t chosen(const HostOptions& options, OutputKind kind) { return options.output == kind ? 1 : 0; }

// The order of the rows is the order in which the outputs are started, fed and ended.
const OutputRow kOutputs[] = {
    {.name = "web",
     .needs = {.thread = true, .lines = LinesUse::Always},
     .count = [](const HostOptions& o) -> size_t { return o.webPort >= 0 ? 1 : 0; },
     .make = [](const HostOptions& o, size_t, OutputParts&) -> std::unique_ptr<RunOutput> {
       // Port 0 also asks for the server; only a negative port means none.
       return std::make_unique<WebOutput>(WebServerSettings{o.webAddress, o.webPort, o.webHosts});
     }},
    {.name = "osc",
     .needs = {.thread = true, .receiver = true},
     .count = [](const HostOptions& o) { return o.osc.size(); },
     .make = [](const HostOptions& o, size_t i, OutputParts&) -> std::unique_ptr<RunOutput> {
       return std::make_unique<OscOutput>(o.osc[i], poseOf(o, o.osc[i].pose));
     }},
    {.name = "udp",
     .needs = {.thread = true, .receiver = true},
     .count = [](const HostOptions& o) { return o.udp.size(); },
     .make = [](const HostOptions& o, size_t i, OutputParts&) -> std::unique_ptr<RunOutput> {
       return std::make_unique<UdpPoseOutput>(o.udp[i].target, poseOf(o, o.udp[i].pose));
     }},
    {.name = "table",
     .needs = {.stdoutUse = StdoutUse::Shared, .lines = LinesUse::OnTerminal, .drawsInPlace = true},
     .count = [](const HostOptions& o) { return chosen(o, OutputKind::Table); },
     .make = [](const HostOptions&, size_t, OutputParts& p) -> std::unique_ptr<RunOutput> {
       return std::make_unique<TableOutput>(p.console, p.stream, p.live);
     }},
    {.name = "csv",
     .needs = {.stdoutUse = StdoutUse::Owned},
     .count = [](const HostOptions& o) { return chosen(o, OutputKind::Csv); },
     .make = [](const HostOptions&, size_t, OutputParts& p) -> std::unique_ptr<RunOutput> {
       return std::make_unique<CsvOutput>(p.stream);
     }},
    {.name = "jsonl",
     .needs = {.stdoutUse = StdoutUse::Owned},
     .count = [](const HostOptions& o) { return chosen(o, OutputKind::Jsonl); },
     .make = [](const HostOptions&, size_t, OutputParts& p) -> std::unique_ptr<RunOutput> {
       return std::make_unique<JsonlOutput>(p.stream);
     }},
};

}  // namespace

RunNeeds runNeeds(const HostOptions& options, bool stdoutIsTerminal) {
  RunNeeds run;
  for (const OutputRow& row : kOutputs) {
    if (row.count(options) == 0) continue;
    const OutputNeeds& needs = row.needs;
    run.stdoutOwned = run.stdoutOwned || needs.stdoutUse == StdoutUse::Owned;
    // A table written to a pipe or a file does not make the run live.
    run.live = run.live || (needs.drawsInPlace && stdoutIsTerminal);
  }
  // A second pass, because run.live is final only after all rows: the answer must not hang on
  // their order. A table alone on a terminal wants the driver lines; piped, it does not, unless
  // the web output asks for them.
  for (const OutputRow& row : kOutputs) {
    if (row.count(options) == 0) continue;
    const LinesUse lines = row.needs.lines;
    run.driverLines = run.driverLines || lines == LinesUse::Always || (lines == LinesUse::OnTerminal && run.live);
  }
  return run;
}

OutputSet::OutputSet(const HostOptions& options, HostConsole& console, bool live) {
  OutputParts parts{console, stream_, live};
  for (const OutputRow& row : kOutputs) {
    for (size_t i = 0; i < row.count(options); ++i) {
      outputs_.push_back(row.make(options, i, parts));
      // Kept in step with outputs_: the same index gives an output and its needs.
      needs_.push_back(row.needs);
    }
  }
}

OutputSet::OutputSet(std::vector<std::unique_ptr<RunOutput>> outputs)
    : outputs_(std::move(outputs)), needs_(outputs_.size(), OutputNeeds{.thread = true, .receiver = true}) {}

bool OutputSet::start(const RunModel& model, const SayLine& say, std::string* error) {
  // started_ stays at the output that failed, and the other methods stop there: when the third of
  // four fails it is 2, and the first two are still ended.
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
  for (size_t i = 0; i < started_; ++i) {
    // Only outputs with a thread of their own have something queued to send.
    if (needs_[i].thread) outputs_[i]->flush(model);
  }
}

void OutputSet::end(const RunModel& model) {
  // A second call does nothing, so more than one path may end the run.
  if (ended_) return;
  ended_ = true;
  for (size_t i = 0; i < started_; ++i) outputs_[i]->end(model);
}

void OutputSet::tally(std::vector<OutputTally>* tallies) const {
  size_t n = 0;
  OutputTally scratch;
  for (size_t i = 0; i < started_; ++i) {
    if (!needs_[i].receiver) continue;
    // Entries from the last call are written over in place, which reuses their strings; scratch
    // serves only when the list is too short, and n is then its size, so the push lands at n.
    OutputTally* into = n < tallies->size() ? &(*tallies)[n] : &scratch;
    // n stays as it is, so the next output writes over this entry.
    if (!outputs_[i]->tally(into)) continue;
    if (into == &scratch) tallies->push_back(scratch);
    ++n;
  }
  // Cuts what an earlier, longer tally left: 5 entries with 3 reported become 3.
  tallies->resize(n);
}

bool OutputSet::recentreAsked() {
  bool asked = false;
  // The call stands to the left of || so that every output is asked, even after one has said yes.
  // Requests from several outputs in one cycle become a single one.
  for (size_t i = 0; i < started_; ++i) asked = outputs_[i]->recentreAsked() || asked;
  return asked;
}

}  // namespace chnhost
