// tracker-sim as a program: its options, its line contract (first line is
// the device path), its answers, and how it ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/driver_sim.h"
#include "tests/support/process.h"
#include "tools/tracker-sim/sim_record.h"

namespace {

using testsupport::binPath;
using testsupport::RunResult;

// The driver's side of the line, opened raw on the sim's slave.
class DriverSide {
 public:
  // A failed open leaves fd_ negative and skips the terminal setup, so a test checks ok() before
  // it sends or receives. O_NOCTTY keeps the sim's terminal from becoming the test's controlling
  // terminal.
  explicit DriverSide(const std::string& path) : fd_(open(path.c_str(), O_RDWR | O_NOCTTY)) {
    if (fd_ < 0) return;
    termios settings{};
    tcgetattr(fd_, &settings);
    // Records are binary. In the default line mode the terminal would hold input back until a
    // newline, translate some bytes and echo what arrives back to the sim as if the driver had
    // sent it.
    cfmakeraw(&settings);
    tcsetattr(fd_, TCSANOW, &settings);
  }
  ~DriverSide() { close(); }
  DriverSide(const DriverSide&) = delete;
  DriverSide& operator=(const DriverSide&) = delete;

  bool ok() const { return fd_ >= 0; }
  // Tests call this early to hang up the line while the object still lives; setting fd_ to -1 then
  // makes the destructor's call do nothing.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool send(const std::string& bytes) {
    // A partial write counts as a failure, since the test would otherwise wait for answers to
    // polls that never went out.
    return write(fd_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }
  // Up to count bytes, waiting at most timeoutMs for each.
  std::vector<uint8_t> receive(size_t count, int timeoutMs) {
    std::vector<uint8_t> bytes;
    // The time-out starts anew for each chunk, so the whole wait can exceed timeoutMs. A time-out,
    // a hang-up or an error ends the loop with what came so far, so callers tell a short answer by
    // its size. A count of 0 returns at once without looking at the line.
    while (bytes.size() < count) {
      pollfd entry{fd_, POLLIN, 0};
      if (poll(&entry, 1, timeoutMs) <= 0) break;
      uint8_t buffer[64];
      // Never reads past count: with 10 of 17 bytes in hand it asks for at most 7, and whatever
      // follows stays queued for the next receive.
      const ssize_t got = read(fd_, buffer, std::min(sizeof buffer, count - bytes.size()));
      if (got <= 0) break;
      bytes.insert(bytes.end(), buffer, buffer + got);
    }
    return bytes;
  }

 private:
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

// Only a pointer reaches the encoder, so words must hold a full record, six values. The sequence
// number is part of the encoded bytes, so comparing with this also checks a record's place in the
// stream.
std::vector<uint8_t> encoded(std::vector<int16_t> words, uint8_t sequence) {
  std::vector<uint8_t> record(trackersim::SIM_RECORD_SIZE);
  trackersim::simEncodeRecord(words.data(), sequence, record.data());
  return record;
}

TEST(TrackerSimOptions, BadOptionsGiveUsageAndCode2) {
  testsupport::TempDir dir;
  testsupport::writeFile(dir.file("bad"), "1 2 3 4 5 6\n1 2 3\n");
  testsupport::writeFile(dir.file("range"), "1 2 3 4 5 32768\n");
  testsupport::writeFile(dir.file("empty"), "# nothing\n\n");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"--bogus"}, "tracker-sim: unknown option '--bogus'\n"},
      {{"--count"}, "tracker-sim: option --count needs a value\n"},
      {{"--count", "0"}, "tracker-sim: --count needs a positive number\n"},
      {{"--count", "-3"}, "tracker-sim: --count needs a positive number\n"},
      {{"--baud", "fast"}, "tracker-sim: --baud needs a positive rate\n"},
      {{"--fault", "melt"}, "tracker-sim: unknown fault kind 'melt'\n"},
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
    // rfind with position 0 matches only at the very start, so this checks that the message comes
    // first and the usage follows directly, while the option list after it may change freely.
    EXPECT_EQ(result.err.rfind(c.message + "usage: tracker-sim [options]\n", 0), 0u) << result.err;
  }
}

// Help that was asked for is a result, not an error: it leaves stderr empty, the reverse of the
// bad-option cases.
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
  // Two records remain once the comments and the blank line are skipped; the second carries both
  // ends of the 16-bit range.
  testsupport::writeFile(dir.file("words"), "# comment line\n1 -2 3 -4 5 -6\n\n32767 -32768 0 0 0 0 # peak\n");
  drivertest::SimDevice sim = drivertest::startSim({"--replay", dir.file("words"), "--pace", "--baud", "115200"});
  ASSERT_FALSE(sim.path.empty());
  DriverSide line(sim.path);
  ASSERT_TRUE(line.ok());
  ASSERT_TRUE(line.send("fFcCSK"));
  EXPECT_TRUE(line.receive(1, 300).empty()) << "commands get no answer";
  ASSERT_TRUE(line.send("P"));
  EXPECT_EQ(line.receive(17, kPatienceMs), encoded({1, -2, 3, -4, 5, -6}, 0));
  ASSERT_TRUE(line.send("PP"));
  // Two polls in one write must give two records, 2 x 17 = 34 bytes. The sequence number runs on
  // to 2 even though the words return to the file's first record.
  std::vector<uint8_t> expected = encoded({32767, -32768, 0, 0, 0, 0}, 1);
  const std::vector<uint8_t> again = encoded({1, -2, 3, -4, 5, -6}, 2);  // replay starts over
  expected.insert(expected.end(), again.begin(), again.end());
  EXPECT_EQ(line.receive(34, kPatienceMs), expected);
  // Closing the driver's side ends the sim.
  line.close();
  const RunResult result = sim.process->wait(kPatienceMs);
  EXPECT_EQ(result.exitCode, 0);
  // One poll and then two make 3 records; the six command bytes sent first are not counted.
  EXPECT_EQ(result.err.rfind("tracker-sim: 3 records in ", 0), 0u) << result.err;
}

TEST(TrackerSimLine, FaultsAtTheirRecord) {
  struct Case {
    const char* fault;
    size_t bytes;  // sent for record 2
  };
  // For none@2 the receive of 0 bytes returns at once, so the 300 ms check after it is what shows
  // that record 2 stayed silent.
  const Case cases[] = {{"none@2", 0}, {"short-header@2", 2}, {"short-word@2", 10}, {"garbage@2", 7}};
  for (const Case& c : cases) {
    drivertest::SimDevice sim = drivertest::startSim({"--fault", c.fault});
    ASSERT_FALSE(sim.path.empty());
    DriverSide line(sim.path);
    ASSERT_TRUE(line.ok());
    ASSERT_TRUE(line.send("P"));
    EXPECT_EQ(line.receive(17, kPatienceMs).size(), 17u) << c.fault;
    ASSERT_TRUE(line.send("P"));
    EXPECT_EQ(line.receive(c.bytes, kPatienceMs).size(), c.bytes) << c.fault;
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

TEST(TrackerSimLine, HangupFaultClosesTheLine) {
  drivertest::SimDevice sim = drivertest::startSim({"--fault", "hangup@2"});
  ASSERT_FALSE(sim.path.empty());
  DriverSide line(sim.path);
  ASSERT_TRUE(line.ok());
  ASSERT_TRUE(line.send("P"));
  EXPECT_EQ(line.receive(17, kPatienceMs).size(), 17u);
  ASSERT_TRUE(line.send("P"));
  // The test still holds its side open here, so the sim's end comes from the fault and not from a
  // closed line.
  const RunResult result = sim.process->wait(kPatienceMs);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_TRUE(line.receive(1, 300).empty());
}

TEST(TrackerSimLine, CountEndsAfterTheLastRecordWasTaken) {
  drivertest::SimDevice sim = drivertest::startSim({"--count", "2"});
  ASSERT_FALSE(sim.path.empty());
  DriverSide line(sim.path);
  ASSERT_TRUE(line.ok());
  ASSERT_TRUE(line.send("PP"));
  std::vector<uint8_t> expected;
  // Without a replay file the words depend on the record number alone, counted from 0, so the test
  // can compute them itself; the same number serves as the sequence.
  for (uint64_t record = 0; record < 2; ++record) {
    int16_t words[trackersim::SIM_WORDS];
    trackersim::simMotionWords(record, words);
    const std::vector<uint8_t> one = encoded({words, words + trackersim::SIM_WORDS}, static_cast<uint8_t>(record));
    expected.insert(expected.end(), one.begin(), one.end());
  }
  EXPECT_EQ(line.receive(34, kPatienceMs), expected);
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
  // startSim returns once the path line has been read, so the link must already be in place by the
  // time the sim prints it.
  EXPECT_EQ(std::filesystem::read_symlink(link).string(), sim.path);
  {
    // Opens the device through the link. The end of this block closes the line, and that is what
    // lets the wait below return.
    DriverSide line(link);
    ASSERT_TRUE(line.ok());
    ASSERT_TRUE(line.send("P"));
    EXPECT_EQ(line.receive(17, kPatienceMs).size(), 17u);
  }
  EXPECT_EQ(sim.process->wait(kPatienceMs).exitCode, 0);
  EXPECT_FALSE(std::filesystem::is_symlink(link)) << "the link goes with the sim";
}

TEST(TrackerSimLine, LinkDoesNotReplaceAFile) {
  testsupport::TempDir dir;
  const std::string file = dir.file("precious");
  testsupport::writeFile(file, "keep me");
  const RunResult result =
      testsupport::runProgram({binPath("tracker-sim"), "--link", file}, quick());
  // Code 1 marks a failure at run time, as against 2 for bad options; the empty stdout shows that
  // no device path was announced.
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
  // The shell takes the sim's path as $0 and the link as $1, and exec puts the sim in its place,
  // so the exit code and stderr are the sim's own. Writes to /dev/full fail with ENOSPC, which
  // gives the message expected below.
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
    // Signal 0 means the sim exited by itself. Left to their default action, SIGINT and SIGTERM
    // would kill it before it could print its count or remove the link.
    EXPECT_EQ(result.signal, 0) << sig;
    EXPECT_EQ(result.exitCode, 0) << sig;
    EXPECT_EQ(result.err, "tracker-sim: 0 records\n");
    EXPECT_FALSE(std::filesystem::is_symlink(link));
  }
}

}  // namespace
