// channel-host's run model and the outputs fed from it: the model built
// from a cycle, the one JSON writer, every text view of one model, the
// output seam (its steps in order, a start that fails, the tallies that
// reach the summary, the table and the page), and a cycle that allocates
// nothing once running.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "tools/channel-host/json_writer.h"
#include "tools/channel-host/outputs/csv_output.h"
#include "tools/channel-host/outputs/jsonl_output.h"
#include "tools/channel-host/outputs/output_set.h"
#include "tools/channel-host/outputs/table_output.h"
#include "tools/channel-host/run_model.h"
#include "tools/channel-host/run_summary.h"
#include "tools/channel-host/stage_status.h"
#include "tools/channel-host/web/live.h"

// Every allocation of this program is counted, so a test can show that a
// stretch of code makes none.
namespace {
// A plain long without a lock: a difference between two readings is the work of the code between
// them only while no other thread allocates. It goes up on allocation and never comes down, so
// memory taken and given back at once still shows.
long allocations = 0;
}

// Not inlined where they are called, so the compiler does not take the
// pairing of new with free for a mismatch.
[[gnu::noinline]] void* operator new(std::size_t size) {
  // Counted before the malloc, so a request that ends in bad_alloc counts too. The standard array
  // form calls this function by default and is counted with it; the forms for over-aligned types
  // are separate functions and are not.
  ++allocations;
  // malloc(0) may return null, which would turn a valid request for zero bytes into a bad_alloc,
  // so it asks for one byte instead.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// The memory comes from malloc above, so both the plain and the sized form must give it to free.
// Replacing only one side of the pair would mix two allocators.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace chnhost;

// NaN compares unequal even to itself, so the tests below check the text it becomes: nan in the
// CSV row and the tables, null in the JSON line.
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

// Fields not given here are zero from the braces. The type is set to input, so a test that wants
// an output record must change it afterwards, as twoDrivers does for one DOF.
DofRecord input(float value, float time, int16_t written) {
  DofRecord r{};
  r.value = value;
  r.time = time;
  r.written = written;
  r.type = DOF_INPUT;
  return r;
}

// Two drivers of two DOFs each from DOF 10; each driver's DOF 1 an output.
RunModel twoDrivers() {
  // Each driver entry is its number, its first DOF and its DOF count, so driver 1 covers DOFs 12
  // and 13. The output list and the names go by the DOF's index within a driver and apply to both:
  // DOFs 10 and 12 are both named x, and 11 and 13 have no name.
  RunModel model({{0, 10, 2}, {1, 12, 2}}, {1}, {"x"});
  model.values[0] = {input(1.5f, 0.25f, 1), input(kNan, 0.0f, 0)};
  model.values[1] = {input(-2.0f, 0.5f, 1), input(3.0f, 0.5f, 1)};
  // The record's type is apart from the layout's output flag. The table prints the record's: DOF
  // 13 reads output, while DOF 11 keeps the type from input() and reads input.
  model.values[1][1].type = DOF_OUTPUT;
  return model;
}

// The dofs list is flat across drivers: entry 3 is driver 1's second DOF, 12 + 1 = 13. A DOF past
// the end of the names gets an empty one.
TEST(RunModel, LaysOutEveryDofWithItsNameAndDirection) {
  const RunModel model = twoDrivers();
  ASSERT_EQ(model.dofs.size(), 4u);
  EXPECT_EQ(model.dofs[0].driver, 0);
  EXPECT_EQ(model.dofs[0].dof, 10);
  EXPECT_EQ(model.dofs[0].name, "x");
  EXPECT_FALSE(model.dofs[0].output);
  EXPECT_EQ(model.dofs[3].driver, 1);
  EXPECT_EQ(model.dofs[3].dof, 13);
  EXPECT_EQ(model.dofs[3].name, "");
  EXPECT_TRUE(model.dofs[3].output);
  EXPECT_EQ(model.drivers.size(), 2u);
  EXPECT_EQ(driverStateText(model.drivers[0]), "not started");
}

// Time is passed in as seconds since the start, so the rate needs no real clock: 0.1 s is too
// early and gives a negative rate, which the table prints as a dash, and two cycles by 2.0 s give
// 1.0. The take is stopped before the third cycle completes, so that cycle adds no samples and the
// count stays at 2.
TEST(RunModel, ACycleCountsTheTakesWrittenInputsAndForgetsTheLastCyclesReports) {
  RunModel model = twoDrivers();
  model.completeCycle(HOST_CMD_RUN, 0.1);
  EXPECT_EQ(model.cycle, 1);
  EXPECT_EQ(model.commandName, "run");
  EXPECT_LT(model.rate, 0.0) << "too early to tell";
  EXPECT_EQ(model.take.samples, 0) << "no take runs";

  model.startTake("walk", 1);
  EXPECT_TRUE(model.addError({1, 5, 0}));
  model.completeCycle(HOST_CMD_TAKE_START, 2.0);
  EXPECT_TRUE(model.errors.empty());
  EXPECT_EQ(model.commandName, "take-start");
  EXPECT_DOUBLE_EQ(model.rate, 1.0);
  // Written inputs only: driver 0's DOF 0 and driver 1's DOF 0.
  EXPECT_EQ(model.take.samples, 2);

  model.startTake("run", 2);  // a start while a take runs starts nothing
  EXPECT_EQ(model.take.name, "walk 1");
  model.stopTake();
  model.completeCycle(HOST_CMD_TAKE_STOP, 3.0);
  EXPECT_EQ(model.take.samples, 2);
  EXPECT_FALSE(model.take.recording);
}

// A report is given as code, flags, driver. addError returns true only for the first of its kind,
// while errorReports counts repeats as well: four reports, three kinds. The kinds are kept sorted
// whatever the order of arrival, so the driver 1 report that came first ends up last, with a count
// of 2.
TEST(RunModel, ErrorKindsAreCountedOnceEachInDriverCodeAndFlagsOrder) {
  RunModel model = twoDrivers();
  EXPECT_TRUE(model.addError({11, 7, 1}));
  EXPECT_TRUE(model.addError({1, 5, 0}));
  EXPECT_FALSE(model.addError({11, 7, 1}));
  EXPECT_TRUE(model.addError({1, 7, 0}));
  EXPECT_EQ(model.errorReports, 4);
  ASSERT_EQ(model.errorKinds.size(), 3u);
  EXPECT_EQ(model.errorKinds[0].report.flags, 5);
  EXPECT_EQ(model.errorKinds[1].report.flags, 7);
  EXPECT_EQ(model.errorKinds[2].report.driver, 1);
  EXPECT_EQ(model.errorKinds[2].count, 2);
  EXPECT_STREQ(model.errorKinds[2].meaning, "reading the port failed");
}

// The quote and the backslash each gain a backslash, and the newline does not appear in the
// result. JSON has no NaN, so number() writes null where quotedNumber() keeps it as the text
// "nan". raw() copies its text as it is, which is how 1.50 keeps its last zero.
TEST(JsonWriter, PutsCommasBetweenItemsAndEscapesText) {
  std::string out;
  JsonWriter json(out);
  json.beginObject().key("a").value(1).key("b").beginArray().value("q\"\\\n").null().beginObject().endObject();
  json.beginArray().endArray().endArray().key("c").boolean(true).key("d").number(kNan).key("e");
  json.quotedNumber(kNan).key("f").quotedNumber(0.006f).key("g").raw("1.50").endObject();
  EXPECT_EQ(out, R"({"a":1,"b":["q\"\\",null,{},[]],"c":true,"d":null,"e":"nan","f":"0.006","g":1.50})");
}

TEST(Outputs, EveryViewOfOneModelShowsTheSameCycle) {
  RunModel model = twoDrivers();
  // This report is forgotten when the cycle completes, and the equal one added after it belongs to
  // cycle 1. So the JSON line lists one error, while the table's running total says 2.
  model.addError({1, 5, 1});
  model.completeCycle(HOST_CMD_RUN, 0.1);
  model.addError({1, 5, 1});

  EXPECT_EQ(formatCsvHeader(model),
            "cycle,command,dof10_value,dof10_time,dof10_written,dof11_value,dof11_time,dof11_written,"
            "dof12_value,dof12_time,dof12_written,dof13_value,dof13_time,dof13_written\n");
  std::string row;
  formatCsvRow(model, &row);
  EXPECT_EQ(row, "1,run,1.5,0.25,1,nan,0,0,-2,0.5,1,3,0.5,1\n");
  std::string line;
  formatJsonLine(model, &line);
  EXPECT_EQ(line,
            R"({"cycle":1,"command":"run","dofs":[{"driver":0,"dof":10,"value":1.5,"time":0.25,"written":1},)"
            R"({"driver":0,"dof":11,"value":null,"time":0,"written":0},)"
            R"({"driver":1,"dof":12,"value":-2,"time":0.5,"written":1},)"
            R"({"driver":1,"dof":13,"value":3,"time":0.5,"written":1}],)"
            R"("errors":[{"driver":1,"code":1,"flags":5,"meaning":"DOF index out of range"}]})"
            "\n");
  EXPECT_EQ(formatTable(model),
            "cycle 1          command run       \n"
            "rate -   error reports 2   no take recording\n"
            "driver   DOF         value          time  written  type    name\n"
            "     0    10      1.500000      0.250000        1  input   x\n"
            "     0    11           nan      0.000000        0  input   \n"
            "     1    12     -2.000000      0.500000        1  input   x\n"
            "     1    13      3.000000      0.500000        1  output  \n"
            "Ctrl+C ends the run\n");
  // Where a row per DOF does not fit: a row per driver, its values side by side.
  model.stale = {{false, true}, {false, false}};
  // The stale flags are laid out per driver and then per DOF. Only driver 0's second DOF is set,
  // so its row ends in "1 stale" and driver 1's row says nothing.
  EXPECT_EQ(formatTable(model, TableForm::PerDriver),
            "cycle 1          command run       \n"
            "rate -   error reports 2   no take recording\n"
            "driver  DOFs       values: x\n"
            "     0    10-11       1.5000        nan  1 stale\n"
            "     1    12-13      -2.0000     3.0000\n"
            "Ctrl+C ends the run\n");
}

// The live table knows whether a table fits the window, one line kept for the cursor.
TEST(HostTable, FitsWhenItsLinesLeaveALineBelow) {
  // Static, so that the lambda can read it without a capture; the loop changes it to play windows
  // of different heights.
  static int rows = 0;
  LiveTable table(nullptr, 0, [] { return rows; });
  const std::string threeLines = "a\nb\nc\n";
  // Three lines and one for the cursor need a height of 4, so 3 is too small and 4 just fits. A
  // height of 0 counts as fitting.
  for (const auto& [height, fits] : std::vector<std::pair<int, bool>>{{0, true}, {3, false}, {4, true}, {40, true}}) {
    rows = height;
    EXPECT_EQ(table.fits(threeLines), fits) << height;
  }
}

// The stage as the drivers' status streams told it: a join, a listener's
// round, a drop, and the same address back; a listener's link. The JSON
// line, the table and the summary all show it.
TEST(Outputs, TheStageShowsItsListenersTheLinkAndTheirCounts) {
  RunModel model = twoDrivers();
  model.completeCycle(HOST_CMD_RUN, 0.1);
  // After these lines stage-b has joined twice and dropped once. It stays one listener although
  // its port changed from 4001 to 4002, so the table shows 2 listeners, 3 joins and 1 drop on its
  // row. It had no listener round, so its cycles are 0 and its ping is -1. The last line is no
  // JSON and must leave the stage as it was.
  for (const char* line :
       {R"({"event":"joined","name":"stage-a","address":"10.0.0.2","port":4000})",
        R"({"event":"joined","name":"stage-b","address":"10.0.0.3","port":4001})",
        R"({"event":"dropped","name":"stage-b","address":"10.0.0.3","port":4001,"why":"no PING within 1000 ms"})",
        R"({"event":"joined","name":"stage-b","address":"10.0.0.3","port":4002})",
        R"({"event":"listener","name":"stage-a","address":"10.0.0.2","port":4000,"since":0.000,"cycles":120,"ping_ms":40.5,"unsent":16})",
        R"({"event":"link","peer":"bc:24690","state":"connected","since":12.500,"reconnects":2,"frame_age_ms":3.0})",
        "not a status line"}) {
    applyStatusLine(line, &model.stage);
  }
  std::string line;
  formatJsonLine(model, &line);
  EXPECT_NE(line.find(R"("listeners":[{"name":"stage-a","address":"10.0.0.2","since":0.000,"cycles":120,)"
                      R"("ping_ms":40.5,"unsent":16},{"name":"stage-b","address":"10.0.0.3","since":0.000,"cycles":0,)"
                      R"("ping_ms":-1,"unsent":0}],"link":{"peer":"bc:24690","state":"connected","since":12.500,)"
                      R"("reconnects":2}})"),
            std::string::npos)
      << line;
  const std::string table = formatTable(model);
  EXPECT_NE(table.find("listeners 2 (most 2, 3 joins)\n"
                       "  name                     address          connected    cycles  PING ms  drops\n"
                       "  stage-a                  10.0.0.2               0 s       120     40.5      0\n"
                       "  stage-b                  10.0.0.3               0 s         0     -1.0      1\n"
                       "link bc:24690 connected, 2 reconnects\n"),
            std::string::npos)
      << table;
  // The summary takes a copy of the stage alone; it groups drops by the reason the driver gave,
  // here one for the missing PING.
  RunSummary summary;
  summary.stage = model.stage;
  const std::string text = formatSummary(summary);
  EXPECT_NE(text.find("  listeners         : most 2 at once, 3 joins, drops: 1 no PING within 1000 ms\n"
                      "  link              : bc:24690, connected, 2 reconnects\n"),
            std::string::npos)
      << text;
}

// An output that records the steps it was given and counts its "sends".
class Recorder : public RunOutput {
 public:
  // The steps string belongs to the test and is held by pointer, so it must outlive the recorder.
  // The tests declare it before the OutputSet, which is therefore destroyed first.
  Recorder(std::string* steps, bool startFails) : steps_(steps), startFails_(startFails) {}
  bool start(const RunModel&, const SayLine& say, std::string* error) override {
    *steps_ += "start ";
    say("recorder started");
    if (startFails_) *error = "cannot start the recorder";
    return !startFails_;
  }
  void begin(const RunModel&) override { *steps_ += "begin "; }
  void cycle(const RunModel& model) override {
    *steps_ += "cycle" + std::to_string(model.cycle) + " ";
    ++sent_;
  }
  void status(const RunModel&) override { *steps_ += "status "; }
  // The word tells whether endRun was called on the model before the outputs were ended.
  void end(const RunModel& model) override { *steps_ += model.ended ? "end " : "end-early "; }
  bool tally(OutputTally* t) const override {
    // sent is the number of cycle() calls, whatever cycle the model is at; dropped is a fixed 1,
    // so the views have a second number to show.
    t->name = "recorder";
    t->sent = sent_;
    t->dropped = 1;
    return true;
  }

 private:
  std::string* steps_;
  bool startFails_;
  int64_t sent_ = 0;
};

// What the outputs' registry says a run needs: where the host's own lines
// go, whether the table is drawn in place, whether the drivers' lines are read.
TEST(OutputSet, TheRunNeedsWhatItsOutputsDeclare) {
  struct Case {
    const char* what;
    OutputKind output;
    bool web;
    bool osc;
    bool terminal;
    bool stdoutOwned;
    bool live;
    bool driverLines;
  };
  // CSV and JSON lines take stdout for themselves, the table does not. Drawing in place needs both
  // the table and a terminal: the same table sent to a pipe is not live.
  const Case cases[] = {
      {"the table to a pipe", OutputKind::Table, false, false, false, false, false, false},
      {"the table on a terminal", OutputKind::Table, false, false, true, false, true, true},
      {"CSV on a terminal", OutputKind::Csv, false, false, true, true, false, false},
      {"JSON lines and the page", OutputKind::Jsonl, true, false, false, true, false, true},
      {"quiet with OSC on a terminal", OutputKind::Quiet, false, true, true, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HostOptions options;
    options.output = c.output;
    if (c.web) options.webPort = 0;
    if (c.osc) options.osc.push_back(OscSetup{});
    const RunNeeds needs = runNeeds(options, c.terminal);
    EXPECT_EQ(needs.stdoutOwned, c.stdoutOwned);
    EXPECT_EQ(needs.live, c.live);
    EXPECT_EQ(needs.driverLines, c.driverLines);
  }
}

TEST(OutputSet, FeedsEachStepInOrderAndEndsOnce) {
  std::string steps;
  std::vector<std::unique_ptr<RunOutput>> list;
  list.push_back(std::make_unique<Recorder>(&steps, false));
  OutputSet outputs(std::move(list));
  RunModel model = twoDrivers();
  std::vector<std::string> said;
  std::string error;
  ASSERT_TRUE(outputs.start(model, [&](const std::string& line) { said.push_back(line); }, &error));
  outputs.begin(model);
  model.completeCycle(HOST_CMD_RUN, 0.1);
  outputs.cycle(model);
  outputs.status(model);
  model.endRun(1.0);
  outputs.end(model);
  // The second end must add nothing to the steps, so a caller may end the outputs on more than one
  // path.
  outputs.end(model);
  EXPECT_EQ(steps, "start begin cycle1 status end ");
  EXPECT_EQ(said, std::vector<std::string>{"recorder started"});
  EXPECT_FALSE(outputs.failed());
}

// The second output fails, so the third is never started and end() reaches only the first. An
// output whose start fails gets no end() and has to release what it took by itself. The model's
// run was not ended, hence "end-early".
TEST(OutputSet, AStartThatFailsStopsTheRestAndOnlyTheStartedEnd) {
  std::string first;
  std::string second;
  std::string third;
  std::vector<std::unique_ptr<RunOutput>> list;
  list.push_back(std::make_unique<Recorder>(&first, false));
  list.push_back(std::make_unique<Recorder>(&second, true));
  list.push_back(std::make_unique<Recorder>(&third, false));
  OutputSet outputs(std::move(list));
  RunModel model = twoDrivers();
  std::string error;
  EXPECT_FALSE(outputs.start(model, [](const std::string&) {}, &error));
  EXPECT_EQ(error, "cannot start the recorder");
  outputs.end(model);
  EXPECT_EQ(first, "start end-early ");
  EXPECT_EQ(second, "start ");
  EXPECT_EQ(third, "");
}

TEST(OutputSet, TalliesReachTheSummaryTheTableAndThePage) {
  std::string steps;
  std::vector<std::unique_ptr<RunOutput>> list;
  list.push_back(std::make_unique<Recorder>(&steps, false));
  OutputSet outputs(std::move(list));
  RunModel model = twoDrivers();
  std::string error;
  ASSERT_TRUE(outputs.start(model, [](const std::string&) {}, &error));
  model.completeCycle(HOST_CMD_RUN, 0.1);
  // Two calls for the same completed cycle: the tally is 2 because the recorder counts calls.
  outputs.cycle(model);
  outputs.cycle(model);
  outputs.tally(&model.tallies);
  ASSERT_EQ(model.tallies.size(), 1u);
  EXPECT_EQ(model.tallies[0].sent, 2);

  RunSummary summary;
  summary.tallies = model.tallies;
  EXPECT_NE(formatSummary(summary).find("\n  recorder          : sent 2, dropped 1\n"), std::string::npos)
      << formatSummary(summary);
  EXPECT_NE(formatTable(model).find("\nrecorder          : sent 2, dropped 1\n"), std::string::npos)
      << formatTable(model);
  LiveView view(model.dofs);
  view.publishStatus(model);
  LiveUpdate update;
  ASSERT_TRUE(view.take(&update));
  EXPECT_NE(formatLiveUpdate(update).find(R"("outputs":[{"name":"recorder","sent":2,"dropped":1}],"ended":false})"),
            std::string::npos);
}

// With nothing to count, the page's update leaves out the outputs key altogether instead of
// sending an empty list.
TEST(OutputSet, WithoutCountingOutputsTheViewsShowNoTally) {
  RunModel model = twoDrivers();
  OutputSet outputs(std::vector<std::unique_ptr<RunOutput>>{});
  outputs.tally(&model.tallies);
  EXPECT_TRUE(model.tallies.empty());
  LiveView view(model.dofs);
  view.publishStatus(model);
  LiveUpdate update;
  ASSERT_TRUE(view.take(&update));
  EXPECT_EQ(formatLiveUpdate(update).find("outputs"), std::string::npos);
}

// Covers the model, both line formats and the live view; the output set is empty, so no output's
// own cycle() is measured.
TEST(Outputs, ACycleAllocatesNothingOnceRunning) {
  RunModel model = twoDrivers();
  LiveView view(model.dofs);
  OutputSet outputs(std::vector<std::unique_ptr<RunOutput>>{});
  std::string row;
  std::string line;
  const auto oneCycle = [&] {
    model.completeCycle(HOST_CMD_RUN, 1.0);
    outputs.tally(&model.tallies);
    // Clearing keeps the string's storage, so later cycles write into the room the first one made.
    // A new string each cycle would allocate again.
    row.clear();
    formatCsvRow(model, &row);
    line.clear();
    formatJsonLine(model, &line);
    view.publishCycle(model);
  };
  // The first cycle may allocate while the strings and the view grow to size, so it runs before
  // the count is taken. The cycle number then goes from 2 to 101, and the slightly longer lines
  // must still fit the room already there.
  oneCycle();
  // The count sees an allocation, so a zero below means none.
  // (A call of the function itself, which no compiler leaves out.)
  const long mark = allocations;
  ::operator delete(::operator new(100));
  ASSERT_EQ(allocations, mark + 1);
  // Read afresh after the check above, so that nothing before this point enters the difference.
  const long before = allocations;
  for (int i = 0; i < 100; ++i) oneCycle();
  EXPECT_EQ(allocations - before, 0);
}

}  // namespace
