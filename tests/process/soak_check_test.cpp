// soak-check against a short real run (the tracker under channel-host,
// buffering, a flush and a take, the simulator replaying soak-check's rows),
// then against the same run with one thing changed: each change must fail.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/process.h"

namespace {

using testsupport::binPath;
using testsupport::readFile;
using testsupport::runProgram;
using testsupport::writeFile;

// One real run is made for the whole suite, and its CSV and buffer file are kept in memory. The
// tests edit copies of the CSV and feed them to the checker on stdin, so they do not disturb each
// other. The buffer file is the shared state on disk that a test may overwrite.
class SoakCheck : public ::testing::Test {
 protected:
  // A failure here would turn every test of the suite into a skip, so the
  // set-up keeps its reason and each test fails with it instead.
  static void SetUpTestSuite() {
    // The folder comes first, because prepare() builds its paths through file(), which
    // dereferences dir_.
    dir_ = new testsupport::TempDir;
    setUpError_ = new std::string(prepare());
  }
  // Returns the reason for a failure, or an empty string once csv_ and buffer_ are filled. An
  // early return leaves both null, which the tear-downs have to allow for.
  static std::string prepare() {
    if (runProgram({binPath("soak-check"), "words", file("rows.txt")}).exitCode != 0) return "soak-check words failed";
    // The take's folder must be there before the run. It is soak.0001 although -record names
    // soak.0000, since the script starts take 1.
    if (runProgram({"/bin/mkdir", "-p", file("takes/soak.0001")}).exitCode != 0) return "mkdir failed";
    // The script fixes the numbers the first test expects: buffer 4 and buffer 3 give 7 buffered
    // cycles, and take-start's 4 gives the take cycles. A change to it has to be carried into
    // those totals and into the row indexes used by the edits below.
    const testsupport::RunResult run = runProgram(
        {binPath("channel-host"), "--csv", "--sim=--replay " + file("rows.txt"), "--buffered", "all",
         "--buffer-file", file("buffer.txt"), "--script",
         "run 5; buffer 4; stop 2; buffer 3; flush; run 2; take-start soak 1 binary 4; take-stop 2; run 2; exit",
         binPath("tracker"), "-record", file("takes/soak.0000/soak")});
    if (run.exitCode != 0) return "channel-host ended with " + std::to_string(run.exitCode) + ": " + run.err;
    csv_ = new std::string(run.out);
    buffer_ = new std::string(readFile(file("buffer.txt")));
    return "";
  }
  static void TearDownTestSuite() {
    // Deleting a null pointer does nothing, so this also serves a run that failed before its
    // output was stored.
    delete csv_;
    delete buffer_;
    delete setUpError_;
    delete dir_;
  }
  // A fatal failure in SetUp keeps the test body from running, so no test dereferences a null
  // csv_.
  void SetUp() override { ASSERT_EQ(*setUpError_, "") << "the suite's run could not be made"; }
  void TearDown() override {
    // Puts the recorded buffer file back after a test that changed it, so the order of the tests
    // does not matter. TearDown runs even when SetUp failed, hence the null check.
    if (buffer_ != nullptr) writeFile(file("buffer.txt"), *buffer_);
  }

  static std::string file(const std::string& name) { return dir_->file(name); }

  // The checker's line for a stream, with its exit code.
  static std::pair<int, std::string> check(const std::string& stream, std::vector<std::string> extra = {}) {
    const testsupport::RunResult r = checkRun(stream, std::move(extra));
    return {r.exitCode, r.out};
  }
  static testsupport::RunResult checkRun(const std::string& stream, std::vector<std::string> extra) {
    // The "t" is the stream's label, which the expected output lines begin with.
    std::vector<std::string> argv = {binPath("soak-check"), "stream", "t"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    testsupport::RunOptions options;
    options.stdinText = stream;
    return runProgram(argv, options);
  }
  // The options that make the checker read the recordings as well as the stream. Their order
  // matters to the missing-flush test, which changes the flush count by its index, 3.
  static std::vector<std::string> recordings() {
    return {"--buffer-file", file("buffer.txt"), "--flushes", "1", "--takes", file("takes/soak.0000/soak"),
            "--take-count", "1"};
  }

  // Index 0 of the result is the CSV header, so rows[n] is cycle n until an edit shifts it. The
  // newline at the end of the text gives no empty last entry, and joined() puts it back.
  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  static std::string joined(const std::vector<std::string>& parts) {
    std::string text;
    for (const std::string& line : parts) text += line + "\n";
    return text;
  }

  static testsupport::TempDir* dir_;
  static std::string* csv_;
  static std::string* buffer_;
  static std::string* setUpError_;
};

testsupport::TempDir* SoakCheck::dir_ = nullptr;
std::string* SoakCheck::csv_ = nullptr;
std::string* SoakCheck::buffer_ = nullptr;
std::string* SoakCheck::setUpError_ = nullptr;

TEST_F(SoakCheck, TheRunAsRecordedPasses) {
  const auto [code, line] = check(*csv_, recordings());
  // The 216 values are 25 x 6 = 150 from the stream, 7 x 6 = 42 buffered and 4 x 6 = 24 from the
  // take.
  EXPECT_EQ(code, 0);
  // 25 cycles of six values, 7 buffered cycles and 4 take cycles of six samples.
  EXPECT_EQ(line,
            "t: cycles 25 waiting 0 values 216 lost 0 repeated 0 foreign 0 unwritten 0 gaps 0 gap-cycles 0 gap-rows 0 "
            "restarts 0 restart-cycles 0 flushes 1 buffered 42 takes 1 take-samples 24 file-faults 0: ok\n");
}

TEST_F(SoakCheck, ACycleLeftOutIsLost) {
  std::vector<std::string> rows = lines(*csv_);
  rows.erase(rows.begin() + 3);
  const auto [code, line] = check(joined(rows));
  EXPECT_EQ(code, 1);
  EXPECT_NE(line.find(" lost 1 repeated 0 foreign 0 "), std::string::npos) << line;
}

TEST_F(SoakCheck, ACycleTwiceIsRepeated) {
  std::vector<std::string> rows = lines(*csv_);
  rows.insert(rows.begin() + 3, rows[3]);
  const auto [code, line] = check(joined(rows));
  EXPECT_EQ(code, 1);
  EXPECT_NE(line.find(" lost 0 repeated 1 foreign 0 "), std::string::npos) << line;
}

TEST_F(SoakCheck, ChangedValuesAreForeign) {
  std::vector<std::string> rows = lines(*csv_);
  ASSERT_EQ(rows[4].rfind("4,run,", 0), 0u);
  // "4,run," is six characters long, so the search starts at the value itself and finds the comma
  // that ends it. The replacement keeps that comma and the rest of the row.
  const size_t valueEnd = rows[4].find(',', 6);  // after dof0's value
  rows[4] = "4,run,12.5" + rows[4].substr(valueEnd);
  const auto [code, line] = check(joined(rows));
  EXPECT_EQ(code, 1);
  EXPECT_NE(line.find(" lost 0 repeated 0 foreign 1 "), std::string::npos) << line;
}

TEST_F(SoakCheck, ACycleWithoutNewValuesIsUnwritten) {
  std::vector<std::string> rows = lines(*csv_);
  // A row ends with the mark for its last DOF. Clearing that one mark is enough for the cycle to
  // count as unwritten, even with the other five still set.
  rows[2] = rows[2].substr(0, rows[2].size() - 1) + "0";
  const auto [code, line] = check(joined(rows));
  EXPECT_EQ(code, 1);
  EXPECT_NE(line.find(" unwritten 1 "), std::string::npos) << line;
}

TEST_F(SoakCheck, ALateJoinerWaitsBeforeItsFirstValues) {
  std::vector<std::string> rows = lines(*csv_);
  rows[1] = rows[1].substr(0, rows[1].size() - 1) + "0";
  // The same edit on the first cycle is a failure by default. With --late-join it is counted as
  // waiting, and the total stays at 25 cycles.
  EXPECT_EQ(check(joined(rows)).first, 1);
  const auto [code, line] = check(joined(rows), {"--late-join"});
  EXPECT_EQ(code, 0) << line;
  EXPECT_NE(line.find("t: cycles 25 waiting 1 "), std::string::npos) << line;
}

TEST_F(SoakCheck, BufferedSamplesOutOfOrderAreForeign) {
  // The first two samples of DOF 0 after its first period marker, swapped.
  std::vector<std::string> buffer = lines(*buffer_);
  ASSERT_GT(buffer.size(), 5u);
  std::swap(buffer[3], buffer[4]);
  writeFile(file("buffer.txt"), joined(buffer));
  const auto [code, line] = check(*csv_, recordings());
  EXPECT_EQ(code, 1);
  // Both swapped samples count, as neither matches the record due in its place.
  EXPECT_NE(line.find(" foreign 2 "), std::string::npos) << line;
}

TEST_F(SoakCheck, AMissingTakeOrFlushIsAFileFault) {
  std::vector<std::string> asked = recordings();
  asked[3] = std::string("2");  // two flushes asked for, one made
  const auto [code, line] = check(*csv_, asked);
  EXPECT_EQ(code, 1);
  EXPECT_NE(line.find(" file-faults 1: FAILED"), std::string::npos) << line;
}

TEST_F(SoakCheck, NothingCheckedIsAFailure) {
  // A header alone, an empty stream and a row without DOF columns must all fail, or a run that
  // recorded nothing would pass as ok.
  EXPECT_EQ(check(lines(*csv_)[0] + "\n").first, 1);
  EXPECT_EQ(check("").first, 1);
  EXPECT_EQ(check("cycle,command\n1,run\n").first, 1);
}

// ---- gaps a fault of the run may leave in a listener's records

// A cycle whose host got no new values: every DOF marked unwritten.
std::string unwritten(const std::string& row) {
  std::vector<std::string> fields;
  std::stringstream in(row);
  for (std::string field; std::getline(in, field, ',');) fields.push_back(field);
  // The first two fields are the cycle and the command, then come three fields for each DOF, the
  // third being its mark. The marks are therefore at 4, 7, 10 and so on.
  for (size_t at = 4; at < fields.size(); at += 3) fields[at] = "0";
  std::string out = fields[0];
  for (size_t i = 1; i < fields.size(); ++i) out += "," + fields[i];
  return out;
}

using Rows = std::vector<std::string>;  // the header, then one row per cycle

// Cycles at..at+quiet-1 without values, then `passed` cycles left out: the
// listener dropped and back further along.
void dropped(Rows& rows, size_t at, size_t quiet, size_t passed) {
  // With at 6, quiet 3 and passed 2, rows 6 to 8 lose their marks and rows 9 and 10 go, so old row
  // 11 follows row 8. Records count from 0: row 5 held record 4 and row 11 holds record 10, so 5
  // records are passed over, the 3 unseen and the 2 removed.
  for (size_t i = at; i < at + quiet; ++i) rows[i] = unwritten(rows[i]);
  rows.erase(rows.begin() + static_cast<long>(at + quiet), rows.begin() + static_cast<long>(at + quiet + passed));
}

// Cycles at..at+quiet-1 without values, then the records from the first
// again: the broadcaster restarted.
void restarted(Rows& rows, size_t at, size_t quiet) {
  // Copied before any edit, so the repeated rows keep their marks, and because a vector cannot
  // insert a range of itself. With at 12 and quiet 4, rows 12 to 15 are unmarked and row 16 is
  // record 0 again, after record 10 in row 11.
  const Rows first(rows.begin() + 1, rows.begin() + 9);
  for (size_t i = at; i < at + quiet; ++i) rows[i] = unwritten(rows[i]);
  rows.resize(at + quiet);
  rows.insert(rows.end(), first.begin(), first.end());
}

// The index counts rows as they stand after earlier edits in the same case, so the order of edits
// within a case matters.
void leaveOut(Rows& rows, size_t at) { rows.erase(rows.begin() + static_cast<long>(at)); }
void twice(Rows& rows, size_t at) { rows.insert(rows.begin() + static_cast<long>(at), rows[at]); }

// The edit is a plain function pointer, so the lambdas in the table cannot capture anything.
struct GapCase {
  const char* what;
  void (*edit)(Rows&);
  std::vector<std::string> allowed;
  int code;
  std::string tally;   // the end of the checker's line, from " lost"
  std::string stated;  // what the checker says it allowed
};

TEST_F(SoakCheck, GapsPassOnlyWhereAllowedAndExactAroundThem) {
  const std::string clean = " lost 0 repeated 0 foreign 0 unwritten 0 ";
  // Most cases spoil an allowed gap or restart with one more change, to show that the allowance
  // covers nothing else. In the case with two gaps the later one is cut first, so that the index
  // of the earlier one still holds. The first gap in the stream uses up the allowance, and the
  // second is counted as 1 lost and 2 unwritten.
  const std::vector<GapCase> cases = {
      {"a listener dropped and back", [](Rows& r) { dropped(r, 6, 3, 2); }, {"--gaps", "1"}, 0,
       clean + "gaps 1 gap-cycles 3 gap-rows 5 restarts 0 restart-cycles 0 flushes 0 buffered 0 takes 0 "
               "take-samples 0 file-faults 0: ok\n",
       "soak-check: t: gap allowed at cycle 9: 3 cycles without values, record 10 after 4 (5 passed over)\n"},
      {"the same gap where none is allowed", [](Rows& r) { dropped(r, 6, 3, 2); }, {}, 1,
       " lost 2 repeated 0 foreign 0 unwritten 3 ", ""},
      {"a gap onwards where only a restart is allowed", [](Rows& r) { dropped(r, 6, 3, 2); }, {"--restarts", "1"}, 1,
       " lost 2 repeated 0 foreign 0 unwritten 3 ", ""},
      {"a record lost after the gap", [](Rows& r) { dropped(r, 6, 3, 2), leaveOut(r, 14); }, {"--gaps", "1"}, 1,
       " lost 1 repeated 0 foreign 0 unwritten 0 ", ""},
      {"a record lost before the gap", [](Rows& r) { leaveOut(r, 3), dropped(r, 6, 3, 2); }, {"--gaps", "1"}, 1,
       " lost 1 repeated 0 foreign 0 unwritten 0 ", ""},
      {"a record twice after the gap", [](Rows& r) { dropped(r, 6, 3, 2), twice(r, 14); }, {"--gaps", "1"}, 1,
       " lost 0 repeated 1 foreign 0 unwritten 0 ", ""},
      {"records lost without cycles of no values", [](Rows& r) { leaveOut(r, 6), leaveOut(r, 6); }, {"--gaps", "1"},
       1, " lost 2 repeated 0 foreign 0 unwritten 0 ", ""},
      {"a second gap past the one allowed", [](Rows& r) { dropped(r, 16, 2, 1), dropped(r, 6, 3, 2); },
       {"--gaps", "1"}, 1, " lost 1 repeated 0 foreign 0 unwritten 2 ", ""},
      {"cycles without values to the end", [](Rows& r) { dropped(r, r.size() - 3, 3, 0); }, {"--gaps", "1"}, 1,
       " lost 0 repeated 0 foreign 0 unwritten 3 ", ""},
      {"a broadcaster restarted", [](Rows& r) { restarted(r, 12, 4); }, {"--restarts", "1"}, 0,
       clean + "gaps 0 gap-cycles 0 gap-rows 0 restarts 1 restart-cycles 4 flushes 0 buffered 0 takes 0 "
               "take-samples 0 file-faults 0: ok\n",
       "soak-check: t: restart allowed at cycle 16: 4 cycles without values, records begun anew at 0 after 10\n"},
      {"a restart where only a gap onwards is allowed", [](Rows& r) { restarted(r, 12, 4); }, {"--gaps", "1"}, 1,
       " lost 0 repeated 1 foreign 0 unwritten 4 ", ""},
      {"a record twice after the restart", [](Rows& r) { restarted(r, 12, 4), twice(r, 19); }, {"--restarts", "1"}, 1,
       " lost 0 repeated 1 foreign 0 unwritten 0 ", ""},
  };
  for (const GapCase& c : cases) {
    SCOPED_TRACE(c.what);
    Rows rows = lines(*csv_);
    c.edit(rows);
    const testsupport::RunResult r = checkRun(joined(rows), c.allowed);
    EXPECT_EQ(r.exitCode, c.code) << r.out;
    if (c.code == 0) {
      // An allowed case is compared exactly from " lost" to the end. The counts before it, such as
      // cycles and values, vary with the rows an edit removes.
      EXPECT_EQ(r.out.substr(r.out.find(" lost")), c.tally);
      EXPECT_EQ(r.err, c.stated);
    } else {
      // A failing case gives just the counts that matter to it, so they are searched for within
      // the line.
      EXPECT_NE(r.out.find(c.tally), std::string::npos) << r.out;
      EXPECT_NE(r.out.find(": FAILED\n"), std::string::npos) << r.out;
    }
  }
}

TEST_F(SoakCheck, AKilledHostsLastRowCutShortIsLeftOut) {
  // Ten characters reach back into the last row but not past it, since a row has twenty fields.
  // The 24 whole rows left give 24 x 6 = 144 values.
  const std::string cut = csv_->substr(0, csv_->size() - 10);
  EXPECT_EQ(check(cut).first, 1);
  const testsupport::RunResult r = checkRun(cut, {"--killed"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(r.out.rfind("t: cycles 24 waiting 0 values 144 lost 0 repeated 0 foreign 0 ", 0), 0u) << r.out;
  EXPECT_EQ(r.err, "soak-check: t: the last row, cut short by the kill, is not counted\n");
  // A whole stream is whole under --killed too.
  EXPECT_EQ(check(*csv_, {"--killed"}).first, 0);
}

}  // namespace
