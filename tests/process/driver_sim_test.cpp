// tracker-sim as a program: its options, its line contract (first line is
// the device path), its answers, and how it ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "driver/tracker_main.h"
#include "platform/platform.h"
#include "tests/driver_sim.h"
#include "tests/support/process.h"
#include "tests/taketool_files.h"
#include "tools/tracker-sim/sim_record.h"

namespace {

using testsupport::binPath;
using testsupport::RunResult;

// The driver's side of the line, opened raw on the sim's slave.
class DriverSide {
 public:
  // O_NOCTTY keeps the sim's terminal from becoming the test's controlling one. A failed open
  // leaves fd_ negative, which the tests check through ok() before they use the line.
  explicit DriverSide(const std::string& path) : fd_(open(path.c_str(), O_RDWR | O_NOCTTY)) {
    if (fd_ < 0) return;
    termios settings{};
    tcgetattr(fd_, &settings);
    // Records are binary and need not hold a newline. With line editing on, a read could wait for
    // a line end that never comes, and echo would send the sim's own bytes back to it as if the
    // driver had written them.
    cfmakeraw(&settings);
    tcsetattr(fd_, TCSANOW, &settings);
  }
  ~DriverSide() { close(); }
  DriverSide(const DriverSide&) = delete;
  DriverSide& operator=(const DriverSide&) = delete;

  bool ok() const { return fd_ >= 0; }
  // Runs twice when a test hangs up early and the destructor follows. Setting fd_ to -1 makes the
  // second call do nothing, so a descriptor number reused in between is not closed by mistake.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool send(const std::string& bytes) {
    // A short write counts as a failure and is not retried; the strings sent here are a few bytes
    // long.
    return write(fd_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }
  // Up to count bytes, waiting at most timeoutMs for each.
  std::vector<uint8_t> receive(size_t count, int timeoutMs) {
    std::vector<uint8_t> bytes;
    while (bytes.size() < count) {
      pollfd entry{fd_, POLLIN, 0};
      // Time-out and poll error both end the wait, and the caller gets what has come so far. The
      // time starts afresh for each chunk, so a slow trickle can take longer than timeoutMs in
      // all. A hang-up also wakes poll, and the read below then ends the loop.
      if (poll(&entry, 1, timeoutMs) <= 0) break;
      uint8_t buffer[64];
      // Never asks for more than is still wanted, so bytes past count stay in the line for the
      // next receive. That lets a test take one 17-byte record and then check separately that
      // nothing follows it.
      const ssize_t got = read(fd_, buffer, std::min(sizeof buffer, count - bytes.size()));
      if (got <= 0) break;
      bytes.insert(bytes.end(), buffer, buffer + got);
    }
    return bytes;
  }

 private:
  // -1 after close(), negative too when the open failed.
  int fd_;
};

// How long an answer or an end may take on a busy machine before the test
// gives up; waits for something that must NOT come stay short.
constexpr int kPatienceMs = 20000;

testsupport::RunOptions quick() {
  testsupport::RunOptions options;
  options.timeoutMs = kPatienceMs;
  return options;
}

// The expected bytes come from the sim's own encoder, so these tests check which words and
// sequence number were sent, not the layout itself. Only a pointer is handed on, without a length:
// words must hold a full row of six.
std::vector<uint8_t> encoded(std::vector<int16_t> words, uint8_t sequence) {
  std::vector<uint8_t> record(trackersim::SIM_RECORD_SIZE);
  trackersim::simEncodeRecord(words.data(), sequence, record.data());
  return record;
}

TEST(TrackerSimOptions, BadOptionsGiveUsageAndCode2) {
  testsupport::TempDir dir;
  testsupport::writeFile(dir.file("bad"), "1 2 3 4 5 6\n1 2 3\n");
  // 32768 is one more than a signed 16-bit word can hold.
  testsupport::writeFile(dir.file("range"), "1 2 3 4 5 32768\n");
  testsupport::writeFile(dir.file("empty"), "# nothing\n\n");
  taketoolfiles::TakeSpec open;
  open.samples = taketoolfiles::walkSamples();
  // A take left open has no MIN_TIME yet; the sim must refuse it with that reason and not play the
  // samples it does hold.
  open.closed = false;
  testsupport::writeFile(dir.file("open.take"), taketoolfiles::takeFile(open));
  // A take without samples is well formed, so it gets the same message as a word file of comments
  // and blank lines.
  testsupport::writeFile(dir.file("empty.take"), taketoolfiles::takeFile(taketoolfiles::TakeSpec{}));
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Several numbers sit just past their limit: 18446744073709551616 is 2^64, one more than an
  // unsigned 64-bit count holds, and 3600001 ms is one more than an hour. Zero, negative and
  // non-numeric values get the "positive number" messages instead.
  const Case cases[] = {
      {{"--bogus"}, "tracker-sim: unknown option '--bogus'\n"},
      {{"--count"}, "tracker-sim: option --count needs a value\n"},
      {{"--count", "0"}, "tracker-sim: --count needs a positive number\n"},
      {{"--count", "-3"}, "tracker-sim: --count needs a positive number\n"},
      {{"--baud", "fast"}, "tracker-sim: --baud needs a positive rate\n"},
      {{"--baud", "10000000001"}, "tracker-sim: --baud 10000000001 is too large (at most 10000000000)\n"},
      {{"--count", "18446744073709551616"},
       "tracker-sim: --count 18446744073709551616 is too large (at most 18446744073709551615)\n"},
      {{"--fault", "garbage@99999999999999999999"},
       "tracker-sim: the record number of --fault 99999999999999999999 is too large (at most "
       "18446744073709551615)\n"},
      {{"--link", ""}, "tracker-sim: --link needs a path; an empty one names no file\n"},
      {{"--replay", ""}, "tracker-sim: --replay needs a file; an empty name names none\n"},
      {{"--replay", dir.file("open.take")},
       "tracker-sim: " + dir.file("open.take") + ": line 12: MIN_TIME is still blank: the take was never closed\n"},
      {{"--replay", dir.file("empty.take")}, "tracker-sim: replay file " + dir.file("empty.take") + " holds no records\n"},
      {{"--fault", "melt"}, "tracker-sim: unknown fault kind 'melt'\n"},
      {{"--fault", "unplug@3"}, "tracker-sim: --fault unplug needs --link PATH: the device comes back at that path\n"},
      {{"--away", "0"}, "tracker-sim: --away needs a positive number of ms\n"},
      {{"--away", "3600001"}, "tracker-sim: --away 3600001 is too large (at most 3600000)\n"},
      {{"--fault", "garbage@0"}, "tracker-sim: the record number of --fault must be 1 or more\n"},
      {{"--fault", "garbage@x"}, "tracker-sim: the record number of --fault must be 1 or more\n"},
      {{"--replay", dir.file("missing")},
       "tracker-sim: cannot read replay file " + dir.file("missing") + ": No such file or directory\n"},
      {{"--replay", dir.path()}, "tracker-sim: cannot read replay file " + dir.path() + ": Is a directory\n"},
      {{"--replay", dir.file("bad")},
       "tracker-sim: " + dir.file("bad") + ":2: expected six words from -32768 to 32767\n"},
      {{"--replay", dir.file("range")},
       "tracker-sim: " + dir.file("range") + ":1: expected six words from -32768 to 32767\n"},
      {{"--replay", dir.file("empty")}, "tracker-sim: replay file " + dir.file("empty") + " holds no records\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {binPath("tracker-sim")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const RunResult result = testsupport::runProgram(argv, quick());
    EXPECT_EQ(result.exitCode, 2) << c.message;
    EXPECT_EQ(result.out, "") << c.message;
    // rfind with start 0 can only match at the beginning, so this is a starts-with test: the
    // message comes first and the usage text follows directly. The rest of the usage may change
    // without breaking the test.
    EXPECT_EQ(result.err.rfind(c.message + "usage: tracker-sim [options]\n", 0), 0u) << result.err;
  }
}

// The same usage text as for a bad option, but asked for: it goes to stdout, stderr stays empty
// and the code is 0.
TEST(TrackerSimOptions, HelpGoesToStdoutWithCode0) {
  for (const char* flag : {"-h", "--help"}) {
    const RunResult result = testsupport::runProgram({binPath("tracker-sim"), flag}, quick());
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out.rfind("usage: tracker-sim [options]\n", 0), 0u);
    EXPECT_NE(result.out.find("--fault KIND[@N]"), std::string::npos);
    EXPECT_EQ(result.err, "");
  }
}

TEST(TrackerSimLine, AnswersEachPollAndIgnoresCommands) {
  testsupport::TempDir dir;
  // The comment line, the blank line and the trailing comment are not rows, so the replay has
  // exactly two.
  testsupport::writeFile(dir.file("words"), "# comment line\n1 -2 3 -4 5 -6\n\n32767 -32768 0 0 0 0 # peak\n");
  drivertest::SimDevice sim = drivertest::startSim({"--replay", dir.file("words"), "--pace", "--baud", "115200"});
  ASSERT_FALSE(sim.path.empty());
  DriverSide line(sim.path);
  ASSERT_TRUE(line.ok());
  ASSERT_TRUE(line.send("fFcCSK"));
  // Checked before the first poll goes out, since an answer to a command could not be told from
  // the record afterwards. The wait is short because it runs out in full whenever the sim behaves.
  EXPECT_TRUE(line.receive(1, 300).empty()) << "commands get no answer";
  ASSERT_TRUE(line.send("P"));
  EXPECT_EQ(line.receive(17, kPatienceMs), encoded({1, -2, 3, -4, 5, -6}, 0));
  // Two polls in one write must give two records, in order. With two rows in the file, polls 1, 2
  // and 3 get rows 1, 2 and 1, while the sequence number runs on through 0, 1 and 2.
  ASSERT_TRUE(line.send("PP"));
  std::vector<uint8_t> expected = encoded({32767, -32768, 0, 0, 0, 0}, 1);
  const std::vector<uint8_t> again = encoded({1, -2, 3, -4, 5, -6}, 2);  // replay starts over
  expected.insert(expected.end(), again.begin(), again.end());
  EXPECT_EQ(line.receive(34, kPatienceMs), expected);
  // Closing the driver's side ends the sim.
  line.close();
  const RunResult result = sim.process->wait(kPatienceMs);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.err.rfind("tracker-sim: 3 records in ", 0), 0u) << result.err;
}

// Rows of words for the replay tests: both ends of the range, zero, and
// words 4 and 5 apart so that a crosswise mix-up shows.
const std::vector<std::vector<int16_t>> kReplayWords = {
    {32767, -32768, 0, 100, 200, -1}, {1, -2, 3, -4, 5, -6}, {-32768, 32767, 12345, -23456, 7, 32767}};

// Scales with the driver's own function, so the files built from it hold what the driver would
// record. The fourth and fifth words change places on the way: 100 and 200 become DOF 4 and DOF 3.
// The replay has to undo that as well as the scale.
std::vector<float> dofsOf(const std::vector<int16_t>& words) {
  std::vector<float> dofs(6);
  trackerDofValues(words.data(), dofs.data());
  return dofs;
}

// A take of the rows, one cycle each, at the given seconds apart.
std::string takeOfRows(int fileType, const std::vector<std::vector<int16_t>>& rows, float spacing) {
  taketoolfiles::TakeSpec spec;
  spec.fileType = fileType;
  spec.numDofs = 6;
  for (size_t cycle = 0; cycle < rows.size(); ++cycle) {
    const std::vector<float> dofs = dofsOf(rows[cycle]);
    for (int dof = 0; dof < 6; ++dof) {
      // The cycle number orders the samples and the last field is their time in seconds: at a
      // spacing of 0.02, rows 0, 1 and 2 fall at 0, 0.02 and 0.04.
      spec.samples.push_back({dof, static_cast<int32_t>(cycle), dofs[dof], spacing * static_cast<float>(cycle)});
    }
  }
  return taketoolfiles::takeFile(spec);
}

// Buffered data is grouped by DOF, so the loops nest the other way round from takeOfRows: all
// cycles of DOF 0 come first, then those of DOF 1.
std::string bufferOfRows(const std::vector<std::vector<int16_t>>& rows) {
  std::vector<taketoolfiles::BufferedDof> dofs;
  for (int dof = 0; dof < 6; ++dof) {
    // The list opens with a pair of markers in place of a value and a time. The replay must not
    // count it as a row, or the records would be one off.
    taketoolfiles::BufferedDof entry{dof, {{taketoolfiles::kMarker, taketoolfiles::kMarker}}};
    for (size_t cycle = 0; cycle < rows.size(); ++cycle) {
      entry.samples.push_back({dofsOf(rows[cycle])[dof], 0.02f * static_cast<float>(cycle)});
    }
    dofs.push_back(entry);
  }
  return taketoolfiles::bufferedFile(dofs);
}

// Polls n records from a sim started with these options.
std::vector<uint8_t> pollRecords(const std::vector<std::string>& options, size_t n) {
  drivertest::SimDevice sim = drivertest::startSim(options);
  // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function with a
  // result cannot do. After a failure here the bytes come back short and the caller's comparison
  // fails too.
  EXPECT_FALSE(sim.path.empty());
  DriverSide line(sim.path);
  EXPECT_TRUE(line.ok());
  // All polls go out at once, so the sim has to queue them and answer each. On return line is
  // destroyed before sim, which closes the driver's side first.
  EXPECT_TRUE(line.send(std::string(n, 'P')));
  return line.receive(n * trackersim::SIM_RECORD_SIZE, kPatienceMs);
}

// Takes row numbers, not words. The position in the list is the sequence number, so {0, 1, 2, 0}
// expects row 0 twice, with sequence 0 and then 3.
std::vector<uint8_t> recordsOf(const std::vector<size_t>& rows) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::vector<uint8_t> one = encoded(kReplayWords[rows[i]], static_cast<uint8_t>(i));
    bytes.insert(bytes.end(), one.begin(), one.end());
  }
  return bytes;
}

// Every take type and buffered data give back the words the values were
// scaled from, to the word, and start over after the last row.
TEST(TrackerSimReplay, RecordedFilesGiveBackTheirWords) {
  testsupport::TempDir dir;
  std::vector<std::pair<std::string, std::string>> files;
  for (int type = 0; type < 4; ++type) {
    files.emplace_back(taketoolfiles::kTypeNames[type], takeOfRows(type, kReplayWords, 0.02f));
  }
  files.emplace_back("buffered data", bufferOfRows(kReplayWords));
  for (const auto& [name, content] : files) {
    // Each content is written under the same name, so the sim can tell the formats apart only by
    // what is in the file.
    testsupport::writeFile(dir.file("replay"), content);
    // Four polls on three rows: the fourth shows that the replay starts over.
    EXPECT_EQ(pollRecords({"--replay", dir.file("replay"), "--by-poll"}, 4), recordsOf({0, 1, 2, 0})) << name;
  }
}

// Values off the word grid go to the nearest word; values beyond the range
// to its ends. A DOF a cycle did not set keeps its value.
TEST(TrackerSimReplay, ValuesRoundToTheNearestWordWithinTheRange) {
  const float position = trackerPositionScale();
  const float angle = trackerAngleScale();
  taketoolfiles::TakeSpec spec;
  spec.fileType = 1;
  spec.numDofs = 6;
  // In word units: 1000.4 goes to 1000, -999.6 to -1000, and the two values of a million end at
  // 32767 and -32768. DOF 3 at 10.4 becomes the fifth word, 10; DOF 4 at -10.6 becomes the fourth,
  // -11.
  const float first[6] = {1000.4f * position, -999.6f * position, 1e6f, 10.4f * angle, -10.6f * angle, -1e6f};
  for (int dof = 0; dof < 6; ++dof) spec.samples.push_back({dof, 0, first[dof], 0.0f});
  // Cycle 1 sets DOF 0 alone, so in the second record only the first word changes, to 7, and the
  // other five repeat.
  spec.samples.push_back({0, 1, 7.0f * position, 0.02f});
  testsupport::TempDir dir;
  testsupport::writeFile(dir.file("take"), taketoolfiles::takeFile(spec));
  std::vector<uint8_t> expected = encoded({1000, -1000, 32767, -11, 10, -32768}, 0);
  const std::vector<uint8_t> second = encoded({7, -1000, 32767, -11, 10, -32768}, 1);
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(pollRecords({"--replay", dir.file("take"), "--by-poll"}, 2), expected);
}

// Without --by-poll a take plays at its recorded times: with rows an hour
// apart, every poll of the test's first hour gets the first row.
TEST(TrackerSimReplay, TakesPlayAtTheirRecordedTimes) {
  testsupport::TempDir dir;
  testsupport::writeFile(dir.file("take"), takeOfRows(0, kReplayWords, 3600.0f));
  // The sequence numbers still run 0, 1, 2 although the row stays the same: they count records
  // sent, not rows played.
  EXPECT_EQ(pollRecords({"--replay", dir.file("take")}, 3), recordsOf({0, 0, 0}));
  // The same file by poll moves on at every poll, which shows that the repeated row above came
  // from the recorded times.
  EXPECT_EQ(pollRecords({"--replay", dir.file("take"), "--by-poll"}, 3), recordsOf({0, 1, 2}));
}

// The simulator's own motion, recorded by the driver into a text and a
// binary take, comes back from the replay word for word.
TEST(TrackerSimReplay, ATakeOfTheSimulatorGivesBackItsWords) {
  testsupport::TempDir dir;
  // Made before the host runs; the two takes are read back from these directories below.
  for (const char* take : {"walk.0001", "walk.0002"}) std::filesystem::create_directory(dir.file(take));
  testsupport::RunOptions options;
  options.timeoutMs = 60000;
  const RunResult host = testsupport::runProgram(
      {binPath("channel-host"), "--sim", "--quiet", "--script",
       "run 3; take-start walk 1 ascii 12; take-stop 2; take-start walk 2 binary 12; take-stop 2; exit",
       binPath("tracker"), "-record", dir.file("walk.0000/walk")},
      options);
  ASSERT_EQ(host.exitCode, 0) << host.err;
  std::vector<std::vector<int16_t>> motion;
  // One whole period of the motion, as the set of rows a take may hold. Which record a take begins
  // with depends on how many polls came before it, so the test cannot expect fixed rows.
  for (uint64_t record = 0; record < trackersim::SIM_MOTION_PERIOD; ++record) {
    int16_t words[trackersim::SIM_WORDS];
    trackersim::simMotionWords(record, words);
    motion.emplace_back(words, words + trackersim::SIM_WORDS);
  }
  for (const char* take : {"walk.0001/walk", "walk.0002/walk"}) {
    const std::vector<uint8_t> bytes = pollRecords({"--replay", dir.file(take), "--by-poll"}, 8);
    // Fatal, because the loop below indexes into bytes without further checks.
    ASSERT_EQ(bytes.size(), 8 * trackersim::SIM_RECORD_SIZE) << take;
    for (size_t i = 0; i < 8; ++i) {
      std::vector<int16_t> words;
      for (size_t w = 0; w < trackersim::SIM_WORDS; ++w) {
        // Words begin after three header bytes and take two bytes each, low byte first. Record 1,
        // word 2 is at 17 + 3 + 4 = 24.
        const size_t at = i * trackersim::SIM_RECORD_SIZE + 3 + 2 * w;
        words.push_back(trackerWord(bytes[at], bytes[at + 1]));
      }
      // Asks only that each row is one of the motion's, bit for bit. A rounding error of a single
      // unit in the scaling or the text format would normally give a row that is not there.
      EXPECT_NE(std::find(motion.begin(), motion.end(), words), motion.end()) << take << " record " << i;
    }
  }
}

TEST(TrackerSimLine, FaultsAtTheirRecord) {
  struct Case {
    const char* fault;
    size_t bytes;  // sent for record 2
  };
  // A whole record has 17 bytes with the first word at byte 3. Two bytes therefore stop inside the
  // header, and ten stop halfway through the fourth word: 3 + 3 * 2 + 1.
  const Case cases[] = {{"none@2", 0}, {"short-header@2", 2}, {"short-word@2", 10}, {"garbage@2", 7}};
  for (const Case& c : cases) {
    drivertest::SimDevice sim = drivertest::startSim({"--fault", c.fault});
    ASSERT_FALSE(sim.path.empty());
    DriverSide line(sim.path);
    ASSERT_TRUE(line.ok());
    ASSERT_TRUE(line.send("P"));
    EXPECT_EQ(line.receive(17, kPatienceMs).size(), 17u) << c.fault;
    ASSERT_TRUE(line.send("P"));
    // For none@2 this asks for zero bytes and returns at once, so the silence check on the next
    // line is what proves that case.
    EXPECT_EQ(line.receive(c.bytes, kPatienceMs).size(), c.bytes) << c.fault;
    // Has to come before the next poll: late bytes of record 2 would otherwise be taken for the
    // start of record 3.
    EXPECT_TRUE(line.receive(1, 300).empty()) << c.fault << ": nothing after the faulty part";
    ASSERT_TRUE(line.send("P"));
    EXPECT_EQ(line.receive(17, kPatienceMs).size(), 17u) << c.fault << ": record 3 is whole again";
  }
}

TEST(TrackerSimLine, FaultWithoutRecordNumberIsAlways) {
  drivertest::SimDevice sim = drivertest::startSim({"--fault", "short-header"});
  ASSERT_FALSE(sim.path.empty());
  DriverSide line(sim.path);
  ASSERT_TRUE(line.ok());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(line.send("P"));
    EXPECT_EQ(line.receive(2, kPatienceMs).size(), 2u) << "record " << i + 1;
    EXPECT_TRUE(line.receive(1, 300).empty()) << "record " << i + 1 << " is the header only";
  }
}

// Here the sim ends while the driver's side is still open, the reverse of a run that ends because
// the driver closed. It still exits with code 0.
TEST(TrackerSimLine, HangupFaultClosesTheLine) {
  drivertest::SimDevice sim = drivertest::startSim({"--fault", "hangup@2"});
  ASSERT_FALSE(sim.path.empty());
  DriverSide line(sim.path);
  ASSERT_TRUE(line.ok());
  ASSERT_TRUE(line.send("P"));
  EXPECT_EQ(line.receive(17, kPatienceMs).size(), 17u);
  ASSERT_TRUE(line.send("P"));
  const RunResult result = sim.process->wait(kPatienceMs);
  EXPECT_EQ(result.exitCode, 0);
  // The line is dead by now, so poll wakes at once and the read gives nothing; the 300 ms are not
  // used up.
  EXPECT_TRUE(line.receive(1, 300).empty());
}

TEST(TrackerSimLine, CountEndsAfterTheLastRecordWasTaken) {
  drivertest::SimDevice sim = drivertest::startSim({"--count", "2"});
  ASSERT_FALSE(sim.path.empty());
  DriverSide line(sim.path);
  ASSERT_TRUE(line.ok());
  ASSERT_TRUE(line.send("PP"));
  std::vector<uint8_t> expected;
  for (uint64_t record = 0; record < 2; ++record) {
    int16_t words[trackersim::SIM_WORDS];
    // Without --replay the sim sends its own motion, counted from record 0, so the expected bytes
    // can be worked out here.
    trackersim::simMotionWords(record, words);
    // The two pointers pick the vector's range constructor, which copies the words between them.
    const std::vector<uint8_t> one = encoded({words, words + trackersim::SIM_WORDS}, static_cast<uint8_t>(record));
    expected.insert(expected.end(), one.begin(), one.end());
  }
  EXPECT_EQ(line.receive(34, kPatienceMs), expected);
  // A third poll after --count 2 gets no record; it tells the sim that the second one has been
  // read. The summary must therefore still say 2.
  ASSERT_TRUE(line.send("P"));  // the sim takes this as the record taken
  const RunResult result = sim.process->wait(kPatienceMs);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.err.rfind("tracker-sim: 2 records", 0), 0u) << result.err;
}

TEST(TrackerSimLine, LinkNamesTheDeviceWhileTheSimRuns) {
  testsupport::TempDir dir;
  const std::string link = dir.file("ttyTRACKER");
  drivertest::SimDevice sim = drivertest::startSim({"--link", link});
  ASSERT_FALSE(sim.path.empty());
  // The sim prints the real device path here and the link points to it. With --fault unplug it
  // prints the link itself, as the unplug test checks.
  EXPECT_EQ(std::filesystem::read_symlink(link).string(), sim.path);
  {
    // The inner scope closes the line before the wait below; the sim ends when the driver's side
    // goes away.
    DriverSide line(link);
    ASSERT_TRUE(line.ok());
    ASSERT_TRUE(line.send("P"));
    EXPECT_EQ(line.receive(17, kPatienceMs).size(), 17u);
  }
  EXPECT_EQ(sim.process->wait(kPatienceMs).exitCode, 0);
  EXPECT_FALSE(std::filesystem::is_symlink(link)) << "the link goes with the sim";
}

// An unplugged device: its line hangs up and its link goes; after its time
// away a new line answers at the link, which is the device path it printed.
TEST(TrackerSimLine, UnplugTakesTheDeviceAwayAndBringsANewLineBackAtTheLink) {
  testsupport::TempDir dir;
  const std::string link = dir.file("ttyTRACKER");
  drivertest::SimDevice sim = drivertest::startSim({"--link", link, "--fault", "unplug@2", "--away", "1000"});
  // The printed path must stay good after the unplug, when a new line with its own device takes
  // over, so it has to be the link.
  ASSERT_EQ(sim.path, link);
  {
    DriverSide line(link);
    ASSERT_TRUE(line.ok());
    ASSERT_TRUE(line.send("P"));
    EXPECT_EQ(line.receive(17, kPatienceMs).size(), 17u);
    ASSERT_TRUE(line.send("P"));
    // The hang-up ends the wait for an answer that does not come.
    EXPECT_EQ(line.receive(17, kPatienceMs).size(), 0u) << "the poll that unplugs is not answered";
    // Must run within the 1000 ms away, after which the link is back. The receive above returns on
    // the hang-up and not on its long time-out, which leaves time for this.
    EXPECT_FALSE(std::filesystem::is_symlink(link)) << "the device is away";
  }
  // The product is 20,000,000,000 ns, too large for a 32-bit int, so the multiplication is done in
  // 64 bits.
  const int64_t deadline = platMonotonicNs() + int64_t{kPatienceMs} * 1000000;
  while (!std::filesystem::is_symlink(link) && platMonotonicNs() < deadline) platSleepMs(10);
  ASSERT_TRUE(std::filesystem::is_symlink(link)) << "the device never came back";
  {
    DriverSide line(link);
    ASSERT_TRUE(line.ok());
    ASSERT_TRUE(line.send("P"));
    const std::vector<uint8_t> record = line.receive(17, kPatienceMs);
    ASSERT_EQ(record.size(), 17u);
    // Byte 2 of the header is the sequence number. The first poll got 0 and the unanswered one
    // used up 1, so the first record on the new line carries 2, and the summary counts 3.
    EXPECT_EQ(record[2], 2) << "the records count on across the unplug";
  }
  const RunResult result = sim.process->wait(kPatienceMs);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.err.find("tracker-sim: unplugged for 1000 ms\ntracker-sim: plugged back at " + link + "\n"
                            "tracker-sim: 3 records"),
            0u)
      << result.err;
}

TEST(TrackerSimLine, LinkDoesNotReplaceAFile) {
  testsupport::TempDir dir;
  const std::string file = dir.file("precious");
  testsupport::writeFile(file, "keep me");
  const RunResult result =
      testsupport::runProgram({binPath("tracker-sim"), "--link", file}, quick());
  // Code 1, as opposed to the 2 of a bad option: the command line was fine but the link could not
  // be made. Nothing is on stdout, so a starter waiting for the device path is not given one.
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.err.find("tracker-sim: cannot link " + file), std::string::npos) << result.err;
  EXPECT_EQ(testsupport::readFile(file), "keep me");
}

// Nobody can learn the device when its path cannot be written: the sim
// says so and ends, and its link goes with it.
TEST(TrackerSimLine, UnwritableDevicePathEndsTheSimWithoutItsLink) {
  testsupport::TempDir dir;
  const std::string link = dir.file("tracker");
  // Writes to /dev/full fail with "no space left". The program and the link are passed as $0 and
  // $1, so their paths need no quoting inside the command, and exec puts the sim in the shell's
  // place, so the exit code is its own.
  const RunResult result = testsupport::runProgram(
      {"/bin/sh", "-c", "exec \"$0\" --link \"$1\" >/dev/full", binPath("tracker-sim"), link}, quick());
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.err, "tracker-sim: cannot write the device path: No space left on device\n");
  EXPECT_FALSE(std::filesystem::is_symlink(link));
}

TEST(TrackerSimEnd, SignalsEndItCleanly) {
  for (int sig : {SIGINT, SIGTERM}) {
    testsupport::TempDir dir;
    const std::string link = dir.file("tty");
    drivertest::SimDevice sim = drivertest::startSim({"--link", link});
    ASSERT_FALSE(sim.path.empty());
    sim.process->signal(sig);
    const RunResult result = sim.process->wait(kPatienceMs);
    // Signal 0 together with code 0 means the sim caught the signal and left by itself. The
    // default action would show sig here and leave the link behind.
    EXPECT_EQ(result.signal, 0) << sig;
    EXPECT_EQ(result.exitCode, 0) << sig;
    EXPECT_EQ(result.err, "tracker-sim: 0 records\n");
    EXPECT_FALSE(std::filesystem::is_symlink(link));
  }
}

// A sim whose starter is killed has nobody left to end it: it ends by
// itself, says why, and removes its link. The starter here is a shell that
// starts the sim and then becomes a sleep, so the test can kill it.
TEST(TrackerSimEnd, EndsWhenTheProcessThatStartedItEnds) {
  testsupport::TempDir dir;
  const std::string link = dir.file("tty");
  testsupport::Background starter(
      {"/bin/sh", "-c", "\"$0\" --link \"$1\" & exec sleep 60", binPath("tracker-sim"), link});
  // The device line shows that the sim is up and has its link, so the kill cannot come before
  // there is anything to clean up.
  ASSERT_TRUE(starter.readLine(kPatienceMs).has_value()) << "the sim gave no device";
  starter.signal(SIGKILL);
  // The sim holds the output streams: they close when it has ended.
  const RunResult result = starter.wait(kPatienceMs);
  EXPECT_FALSE(result.timedOut) << "the sim outlived its starter";
  // exec keeps the process number, so the sleep that was killed has the number the sim saw as its
  // parent's, and the message can be compared exactly.
  EXPECT_EQ(result.err, "tracker-sim: the process that started it (process " + std::to_string(starter.pid()) +
                            ") has ended; the sim stops\ntracker-sim: 0 records\n");
  EXPECT_FALSE(std::filesystem::is_symlink(link));
}

// A starter that ends at once may be gone before the sim first looks for
// it: the sim, left to init or to another reaper, ends all the same.
TEST(TrackerSimEnd, EndsWhenTheProcessThatStartedItHasEndedAtOnce) {
  testsupport::TempDir dir;
  const std::string link = dir.file("tty");
  testsupport::Background starter({"/bin/sh", "-c", "\"$0\" --link \"$1\" & exit 0", binPath("tracker-sim"), link});
  // The shell itself is gone almost at once. The wait goes on until the sim lets go of the output
  // streams it inherited, so a time-out here means that the sim is still running.
  const RunResult result = starter.wait(kPatienceMs);
  EXPECT_FALSE(result.timedOut) << "the sim outlived its starter";
  // Any process number will do: the sim may first look after it has been handed to another parent,
  // and then names that one. regex_match covers the whole text, so an extra line would fail.
  EXPECT_TRUE(std::regex_match(result.err, std::regex("tracker-sim: the process that started it \\(process [0-9]+\\) "
                                                      "has ended; the sim stops\ntracker-sim: 0 records\n")))
      << result.err;
  EXPECT_FALSE(std::filesystem::is_symlink(link));
}

}  // namespace
