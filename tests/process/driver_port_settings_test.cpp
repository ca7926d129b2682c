// The driver gives its serial line back as it found it: a line set up by
// someone else (a slow rate, line editing, echo) has the same settings after
// a driver run as before, whichever way the run ended.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/driver_sim.h"
#include "tests/hostlink_host.h"

namespace {

using testsupport::Background;
using testsupport::binPath;
using testsupport::RunOptions;
using testsupport::RunResult;

constexpr int kPatienceMs = 20000;

// The sim's line, held open by the test as another program would, with
// settings no driver would choose.
class SetUpLine {
 public:
  explicit SetUpLine(const std::string& path) : fd_(open(path.c_str(), O_RDWR | O_NOCTTY)) {
    termios t{};
    if (fd_ < 0 || tcgetattr(fd_, &t) != 0) return;
    t.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
    t.c_iflag |= ICRNL | IXON;
    t.c_oflag |= OPOST | ONLCR;
    t.c_cc[VMIN] = 5;
    t.c_cc[VTIME] = 7;
    cfsetspeed(&t, B2400);
    ok_ = tcsetattr(fd_, TCSANOW, &t) == 0 && tcgetattr(fd_, &found_) == 0;
  }
  ~SetUpLine() {
    if (fd_ >= 0) close(fd_);
  }
  SetUpLine(const SetUpLine&) = delete;
  SetUpLine& operator=(const SetUpLine&) = delete;

  bool ok() const { return ok_; }
  // Every difference from the settings found before the run, or "".
  std::string changes() const {
    termios now{};
    if (tcgetattr(fd_, &now) != 0) return "tcgetattr failed";
    std::string text;
    if (now.c_iflag != found_.c_iflag) text += "c_iflag ";
    if (now.c_oflag != found_.c_oflag) text += "c_oflag ";
    if (now.c_cflag != found_.c_cflag) text += "c_cflag ";
    if (now.c_lflag != found_.c_lflag) text += "c_lflag ";
    if (std::memcmp(now.c_cc, found_.c_cc, sizeof now.c_cc) != 0) text += "c_cc ";
    if (cfgetispeed(&now) != cfgetispeed(&found_) || cfgetospeed(&now) != cfgetospeed(&found_)) {
      text += "speed ";
    }
    return text;
  }
  // Whether the driver has made the line raw, that is: it has it open.
  bool madeRaw() const {
    termios now{};
    return tcgetattr(fd_, &now) == 0 && (now.c_lflag & ICANON) == 0;
  }

 private:
  int fd_;
  bool ok_ = false;
  termios found_{};
};

bool waitSema(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, kPatienceMs) != 1) return false;
  uint64_t value = 0;
  return read(fd, &value, sizeof value) == static_cast<ssize_t>(sizeof value);
}

TEST(DriverPortSettings, GivenBackWhenTheHostEndsTheRun) {
  drivertest::SimDevice sim = drivertest::startSim({});
  ASSERT_FALSE(sim.path.empty());
  SetUpLine line(sim.path);
  ASSERT_TRUE(line.ok());
  testsupport::TempDir dir;
  hostlinktest::TestHost host;
  ASSERT_NE(host.arena(), nullptr);
  RunOptions options;
  options.setEnv["OV_CHNL_ARENA_NAME"] = host.name();
  options.setEnv["CHNL_BUFFER_FILE"] = dir.file("buffer.dat");
  options.setEnv["OV_COM1"] = sim.path;
  options.timeoutMs = kPatienceMs;
  Background driver({binPath("tracker"), "-OV_RUN"}, options);
  for (int cycle = 0; cycle < 3; ++cycle) {
    host.arena()->hostCommand = HOST_CMD_RUN;
    hostlinktest::post(host.hostSemaFd());
    ASSERT_TRUE(waitSema(host.driverSemaFd())) << "cycle " << cycle;
  }
  EXPECT_TRUE(line.madeRaw());
  host.arena()->hostCommand = HOST_CMD_EXIT;
  hostlinktest::post(host.hostSemaFd());
  const RunResult result = driver.wait(kPatienceMs);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(line.changes(), "");
}

// Ctrl+Break ends the driver at once; SIGTERM, which no handler takes in
// TEST mode, ends it as the signal's default action does.
TEST(DriverPortSettings, GivenBackWhenASignalEndsTheRun) {
  struct Case {
    int signal;
    int exitCode;     // -1: ended by the signal
    int endedBy;
  };
  for (const Case& c : {Case{SIGQUIT, 0, 0}, Case{SIGTERM, -1, SIGTERM}}) {
    drivertest::SimDevice sim = drivertest::startSim({});
    ASSERT_FALSE(sim.path.empty());
    SetUpLine line(sim.path);
    ASSERT_TRUE(line.ok());
    RunOptions options;
    options.setEnv["OV_COM1"] = sim.path;
    options.stdinText = std::string(16, '\n');
    options.timeoutMs = kPatienceMs;
    Background driver({binPath("tracker"), "-OV_RUN", "-mode", "TEST"}, options);
    EXPECT_EQ(driver.readLine(kPatienceMs), "Before Init");
    // The settings line comes after the open and the defaults.
    const auto params = driver.readLine(kPatienceMs);
    ASSERT_TRUE(params && params->starts_with("baud = 9600 ")) << c.signal;
    EXPECT_TRUE(line.madeRaw()) << c.signal;
    driver.signal(c.signal);
    const RunResult result = driver.wait(kPatienceMs);
    EXPECT_EQ(result.exitCode, c.exitCode) << c.signal;
    EXPECT_EQ(result.signal, c.endedBy) << c.signal;
    EXPECT_EQ(line.changes(), "") << c.signal;
  }
}

}  // namespace
