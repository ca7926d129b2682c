// The tracker program end to end: TEST mode prints every kit call, so the
// trace shows what the driver made of the records tracker-sim sent.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/pty.h"
#include "tests/driver_sim.h"
#include "tests/support/process.h"

namespace {

using testsupport::binPath;
using testsupport::RunOptions;
using testsupport::RunResult;

const std::string kSetDof = "ZEV_driverSetDofValue : ";
const std::string kGetOp = "Server called ZEV_driverGetOp\n";
// How long a start, a line or an end may take on a busy machine.
constexpr int kPatienceMs = 20000;

std::vector<std::string> traceArgs() { return {binPath("tracker"), "-OV_RUN", "-mode", "TEST"}; }

// The SetDofValue lines of each pass of the loop, one list per pass; a pass
// begins with the GetOp line.
std::vector<std::vector<std::string>> dofLinesByPass(const std::string& err) {
  std::vector<std::vector<std::string>> passes;
  size_t at = 0;
  while (at < err.size()) {
    size_t end = err.find('\n', at);
    if (end == std::string::npos) end = err.size();
    const std::string line = err.substr(at, end - at + 1);
    if (line == kGetOp) {
      passes.emplace_back();
    } else if (!passes.empty() && line.rfind(kSetDof, 0) == 0) {
      passes.back().push_back(line.substr(kSetDof.size()));
    }
    at = end + 1;
  }
  return passes;
}

// A TEST-mode driver on a sim that stops after --count records: the sim
// waits for the driver to take its last record before it ends.
class DriverOnSim {
 public:
  explicit DriverOnSim(std::vector<std::string> simOptions) : sim_(drivertest::startSim(std::move(simOptions))) {
    if (sim_.path.empty()) return;
    RunOptions options;
    options.setEnv["OV_COM1"] = sim_.path;
    options.stdinText = std::string(64, '\n');
    driver_ = std::make_unique<testsupport::Background>(traceArgs(), options);
  }
  bool started() const { return driver_ != nullptr; }
  RunResult sim;
  RunResult driver;
  void finish() {
    if (!started()) return;
    sim = sim_.process->wait(kPatienceMs);
    driver_->signal(SIGKILL);  // TEST mode ends only from outside
    driver = driver_->wait(kPatienceMs);
  }

 private:
  drivertest::SimDevice sim_;
  std::unique_ptr<testsupport::Background> driver_;
};

std::string writeReplay(const testsupport::TempDir& dir, const std::string& rows) {
  const std::string path = dir.file("words");
  testsupport::writeFile(path, rows);
  return path;
}

const std::vector<std::string> kFirstRecord = {"(0, 65.4800)\n", "(1, -65.4820)\n", "(2, 0.0000)\n",
                                               "(3, 1.3988)\n",  "(4, 0.6994)\n",   "(5, -0.0070)\n"};
const std::vector<std::string> kSecondRecord = {"(0, -65.4820)\n", "(1, 65.4800)\n", "(2, 24.6697)\n",
                                                "(3, 0.0070)\n",   "(4, -0.0070)\n", "(5, 0.0000)\n"};
const char* kRows =
    "# x y z a b c\n"
    "32767 -32768 0 100 200 -1\n"
    "-32768 32767 12345 -1 1 0   # second record\n";

TEST(DriverLoop, RecordsBecomeScaledDofValues) {
  testsupport::TempDir dir;
  DriverOnSim run({"--replay", writeReplay(dir, kRows), "--count", "3"});
  ASSERT_TRUE(run.started());
  run.finish();
  EXPECT_EQ(run.sim.exitCode, 0) << run.sim.err;
  EXPECT_EQ(run.driver.out.rfind("Before Init\nbaud = 9600 data = 8 parity = 0 stop = 1 flow = 0\n", 0), 0u)
      << run.driver.out;
  const auto passes = dofLinesByPass(run.driver.err);
  ASSERT_GE(passes.size(), 3u) << run.driver.err;
  EXPECT_EQ(passes[0], kFirstRecord);
  EXPECT_EQ(passes[1], kSecondRecord);
  EXPECT_EQ(passes[2], kFirstRecord) << "the replay starts over";
  EXPECT_NE(run.driver.err.find("ZEV_driverReady :  hit return\n"), std::string::npos) << run.driver.err;
}

// A record that comes wrong costs that pass its values, with a message, and
// the loop goes on: a missing answer (~800 ms), a short header, a word cut
// short, and line noise that ends in the middle of a word.
TEST(DriverLoop, FaultyRecordSkipsOnePassAndTheLoopGoesOn) {
  const std::vector<std::string> faults = {"none@2", "short-header@2", "short-word@2", "garbage@2"};
  testsupport::TempDir dir;
  const std::string replay = writeReplay(dir, kRows);
  // All at once: each waits out its read time-outs.
  std::vector<std::unique_ptr<DriverOnSim>> runs;
  for (const std::string& fault : faults) {
    runs.push_back(std::make_unique<DriverOnSim>(
        std::vector<std::string>{"--replay", replay, "--fault", fault, "--count", "3"}));
  }
  for (size_t i = 0; i < faults.size(); ++i) {
    const std::string& fault = faults[i];
    DriverOnSim& run = *runs[i];
    ASSERT_TRUE(run.started()) << fault;
    run.finish();
    EXPECT_EQ(run.sim.exitCode, 0) << fault << run.sim.err;
    const auto passes = dofLinesByPass(run.driver.err);
    ASSERT_GE(passes.size(), 3u) << fault << run.driver.err;
    EXPECT_EQ(passes[0], kFirstRecord) << fault;
    EXPECT_TRUE(passes[1].empty()) << fault;
    EXPECT_EQ(passes[2], kFirstRecord) << fault;
    EXPECT_EQ(run.driver.out.find("Error Reading port\n"),
              std::string("Before Init\nbaud = 9600 data = 8 parity = 0 stop = 1 flow = 0\n").size())
        << fault << run.driver.out;
    // The skipped pass still hands its cycle over.
    const size_t secondPass = run.driver.err.find(kGetOp, run.driver.err.find(kGetOp) + 1);
    const size_t thirdPass = run.driver.err.find(kGetOp, secondPass + 1);
    EXPECT_NE(run.driver.err.substr(secondPass, thirdPass - secondPass).find("ZEV_driverSendData : "),
              std::string::npos)
        << fault;
  }
}

TEST(DriverLoop, DeviceHangingUpLeavesTheLoopRunning) {
  testsupport::TempDir dir;
  drivertest::SimDevice sim =
      drivertest::startSim({"--replay", writeReplay(dir, kRows), "--fault", "hangup@2"});
  ASSERT_FALSE(sim.path.empty());
  RunOptions options;
  options.setEnv["OV_COM1"] = sim.path;
  options.stdinText = std::string(8, '\n');
  testsupport::Background driver(traceArgs(), options);
  EXPECT_EQ(sim.process->wait(kPatienceMs).exitCode, 0);
  // After the line went away each pass fails to read, and passes keep coming.
  int errors = 0;
  while (errors < 3) {
    const auto line = driver.readLine(kPatienceMs);
    ASSERT_TRUE(line.has_value()) << "the loop stopped";
    if (*line == "Error Reading port") ++errors;
  }
  driver.signal(SIGKILL);
  const RunResult result = driver.wait(kPatienceMs);
  EXPECT_EQ(dofLinesByPass(result.err).front(), kFirstRecord);
  EXPECT_NE(result.err.find("ov_commSetError : (11, 7)\n"), std::string::npos) << "reads of a dead line fail";
}

// Reads what the driver sent to the device, waiting for it to open the line.
std::string bytesFromDriver(int32_t master, size_t count) {
  std::string bytes;
  const int64_t deadline = platMonotonicNs() + int64_t{kPatienceMs} * 1000000;
  while (bytes.size() < count && platMonotonicNs() < deadline) {
    char buffer[16];
    const int got = platPtyRead(master, buffer, count - bytes.size(), 100);
    if (got == PLAT_PTY_NO_PEER) platSleepMs(20);  // not open yet
    if (got > 0) bytes.append(buffer, static_cast<size_t>(got));
  }
  return bytes;
}

// The test plays the device itself, to see the bytes the driver sends.
TEST(DriverLoop, StartsTheDeviceThenPollsOncePerPass) {
  PlatPty pty{};
  ASSERT_TRUE(platPtyOpen(&pty));
  RunOptions options;
  options.setEnv["OV_COM1"] = pty.slavePath;
  options.stdinText = std::string(8, '\n');
  testsupport::Background driver(traceArgs(), options);
  EXPECT_EQ(bytesFromDriver(pty.master, 4), "fcKP");
  const uint8_t record[17] = {0, 0, 0, 0xFF, 0x7F, 0x00, 0x80, 0, 0, 100, 0, 200, 0, 0xFF, 0xFF, 0, 0};
  ASSERT_TRUE(platPtyWrite(pty.master, record, sizeof record));
  EXPECT_EQ(bytesFromDriver(pty.master, 1), "P");
  driver.signal(SIGKILL);
  const RunResult result = driver.wait(kPatienceMs);
  platPtyClose(&pty);
  const auto passes = dofLinesByPass(result.err);
  ASSERT_GE(passes.size(), 1u) << result.err;
  EXPECT_EQ(passes[0], kFirstRecord);
}

class DriverStartup : public testing::Test {
 protected:
  // The program copied beside a description file of our own.
  std::string programWith(const std::string& name, const std::string& drvName, const char* content) {
    const std::string program = dir_.file(name);
    std::filesystem::copy_file(binPath("tracker"), program);
    if (content != nullptr) testsupport::writeFile(dir_.file(drvName), content);
    return program;
  }

  RunResult run(const std::string& program, const std::string& device = "/nonexistent/ttyTRACK") {
    RunOptions options;
    options.setEnv["OV_COM1"] = device;
    options.stdinText = "\n";
    return testsupport::runProgram({program, "-OV_RUN", "-mode", "TEST"}, options);
  }

  testsupport::TempDir dir_;
};

TEST_F(DriverStartup, DescriptionFileErrorsEndWithCode1) {
  struct Case {
    const char* content;  // null: no file
    const char* report;
  };
  const Case cases[] = {{nullptr, "ov_commSetError : (15, 7)\n"},
                        {"#CHANNEL_DRIVER 1.0\n", "ov_commSetError : (17, 5)\n"},
                        {"CHANNEL_DRIVER\n", "ov_commSetError : (18, 5)\n"}};
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = "tracker" + std::to_string(n++);
    const RunResult result = run(programWith(name, name + ".drv", c.content));
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 1) << c.report;
    EXPECT_EQ(result.out, "Before Init\n") << c.report;
    EXPECT_NE(result.err.find(c.report), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("Server called ZEV_driverExit"), std::string::npos)
        << "a description-file failure does not end the kit";
  }
}

TEST_F(DriverStartup, MissingDeviceEndsWithCode1) {
  const RunResult result = run(programWith("TRACKER.EXE", "TRACKER.drv", "CHANNEL_DRIVER 1.0\n"));
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.out, "Before Init\nCouldn't open port\n");
  EXPECT_NE(result.err.find("device /nonexistent/ttyTRACK doesn't exist\n"), std::string::npos) << result.err;
  EXPECT_EQ(result.err.find("ov_commSetError"), std::string::npos) << result.err;
}

// /dev/null opens like a port but has no port state.
TEST_F(DriverStartup, DeviceThatIsNoSerialLineEndsWithCode1) {
  const RunResult result = run(binPath("tracker"), "/dev/null");
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.out, "Before Init\nCouldn't open port\n");
  EXPECT_EQ(result.err, "General test mode\nGetCommState() failed\n");
}

TEST_F(DriverStartup, KitStartupFailureEndsWithCode1) {
  const RunResult result = testsupport::runProgram({binPath("tracker")}, RunOptions{});
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.out, "Before Init\n");
}

}  // namespace
