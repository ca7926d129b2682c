// The host link in a real driver process: the tracker program started as a
// host starts it, with the arena's name in its environment and the two
// semaphores inherited, run for a few host-paced cycles against
// tracker-sim and told to exit; and refused when the host's values are
// unusable.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/driver_sim.h"
#include "tests/hostlink_host.h"

using namespace hostlinktest;
using testsupport::Background;
using testsupport::binPath;
using testsupport::RunOptions;
using testsupport::RunResult;

namespace {

// The host's wait for the driver's data, with a time-out so that a driver
// that died or hangs fails the test instead of blocking it.
bool waitSema(int fd, int timeoutMs) { return platSemaWaitTimeout(fd, timeoutMs) == 1; }

RunOptions hostOptions(const TestHost& host, const testsupport::TempDir& dir) {
  RunOptions options;
  options.setEnv["OV_CHNL_ARENA_NAME"] = host.name();
  options.setEnv["CHNL_BUFFER_FILE"] = dir.file("buffer.dat");
  options.timeoutMs = 20000;
  return options;
}

TEST(HostLinkProcess, DriverRunsHostPacedCyclesAndExits) {
  drivertest::SimDevice sim = drivertest::startSim({});
  ASSERT_FALSE(sim.path.empty());
  testsupport::TempDir dir;
  TestHost host;
  ASSERT_NE(host.arena(), nullptr);
  for (int i = 0; i < 6; ++i) host.dof(i).type = DOF_INPUT;
  RunOptions options = hostOptions(host, dir);
  options.setEnv["OV_COM1"] = sim.path;
  Background driver({binPath("tracker"), "-OV_RUN"}, options);

  for (int cycle = 0; cycle < 5; ++cycle) {
    host.arena()->hostCommand = HOST_CMD_RUN;
    host.arena()->driverPoll[3] = 1;
    for (int i = 0; i < 6; ++i) host.dof(i).written = 0;
    post(host.hostSemaFd());
    ASSERT_TRUE(waitSema(host.driverSemaFd(), 10000)) << "cycle " << cycle << ": no data from the driver";
    EXPECT_EQ(host.arena()->driverPoll[3], 0) << "cycle " << cycle;
    for (int i = 0; i < 6; ++i) EXPECT_EQ(host.dof(i).written, 1) << "cycle " << cycle << " DOF " << i;
    EXPECT_EQ(host.arena()->driverIndex, 3);
  }
  EXPECT_EQ(host.arena()->magic, ARENA_MAGIC);
  EXPECT_EQ(host.arena()->version, ARENA_VERSION);
  EXPECT_STREQ(host.arena()->versionText, "3.8 (current)");
  EXPECT_EQ(host.arena()->driverPid, driver.pid());
  EXPECT_EQ(host.arena()->driverExited, 0);

  host.arena()->hostCommand = HOST_CMD_EXIT;
  post(host.hostSemaFd());
  EXPECT_TRUE(waitSema(host.driverSemaFd(), 10000)) << "the exit releases the driver semaphore";
  const RunResult result = driver.wait(10000);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(host.arena()->driverExited, 1);
  EXPECT_EQ(host.arena()->errorFlags, 0) << "code " << host.arena()->errorCode;
}

// A host that is killed never releases the driver again: the driver sees the
// process that made its arena end, says so and ends through its exit path.
// A sleeping child stands in for the host's process, so the test can end it.
TEST(HostLinkProcess, DriverStopsWhenTheProcessThatMadeItsArenaEnds) {
  for (const bool freeRun : {false, true}) {
    SCOPED_TRACE(freeRun ? "free run" : "host-paced");
    drivertest::SimDevice sim = drivertest::startSim({});
    ASSERT_FALSE(sim.path.empty());
    testsupport::TempDir dir;
    HostSetup setup;
    setup.freeRun = freeRun ? 1 : 0;
    TestHost host(setup);
    ASSERT_NE(host.arena(), nullptr);
    Background hostProcess({"/bin/sleep", "60"});
    reinterpret_cast<MappingPrefix*>(host.base())->creatorPid = hostProcess.pid();
    for (int i = 0; i < 6; ++i) host.dof(i).type = DOF_INPUT;
    RunOptions options = hostOptions(host, dir);
    options.setEnv["OV_COM1"] = sim.path;
    Background driver({binPath("tracker"), "-OV_RUN"}, options);

    host.arena()->hostCommand = HOST_CMD_RUN;
    if (freeRun) {
      // Once the driver is ready, hold the lock it takes at every step.
      for (int i = 0; i < 1000 && host.arena()->magic != ARENA_MAGIC; ++i) usleep(10000);
      ASSERT_EQ(host.arena()->magic, ARENA_MAGIC) << "the driver never got ready";
      ASSERT_TRUE(waitSema(host.driverSemaFd(), 10000)) << "the driver never gave the lock back";
    } else {
      // One whole cycle shows the driver attached; then it waits on the host.
      post(host.hostSemaFd());
      ASSERT_TRUE(waitSema(host.driverSemaFd(), 10000)) << "no data from the driver";
    }
    hostProcess.signal(SIGKILL);
    const RunResult result = driver.wait(10000);
    EXPECT_FALSE(result.timedOut) << "the driver kept waiting for a host that is gone";
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.err.find("DRIVER 3: the host (process " + std::to_string(hostProcess.pid()) +
                              ") has ended; the driver stops\n"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(host.arena()->driverExited, 1) << "ended through ZEV_driverExit";
    EXPECT_EQ(host.arena()->errorFlags, 0) << "a host that ended is no error to report, code "
                                           << host.arena()->errorCode;
  }
}

TEST(HostLinkProcess, DriverRefusesAnUnusableArenaAndLeavesItAlone) {
  testsupport::TempDir dir;
  HostSetup setup;
  setup.firstDof = 995;
  TestHost host(setup);
  ASSERT_NE(host.arena(), nullptr);
  const std::vector<char> before(host.base(), host.base() + MAPPING_SIZE);
  const RunResult result = testsupport::runProgram({binPath("tracker"), "-OV_RUN"}, hostOptions(host, dir));
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_NE(result.err.find("DRIVER 0 ZEV_driverInit: DOF range (first 995, count 6) does not fit the arena's "
                            "1000 DOFs\n"),
            std::string::npos)
      << result.err;
  EXPECT_EQ(std::vector<char>(host.base(), host.base() + MAPPING_SIZE), before);
}

TEST(HostLinkProcess, DriverWithoutAHostLeavesNoMappingBehind) {
  testsupport::TempDir dir;
  const std::string name = uniqueArenaName();
  RunOptions options;
  options.setEnv["OV_CHNL_ARENA_NAME"] = name;
  options.setEnv["CHNL_BUFFER_FILE"] = dir.file("buffer.dat");
  const RunResult result = testsupport::runProgram({binPath("tracker"), "-OV_RUN"}, options);
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_NE(result.err.find("DRIVER 0 ZEV_driverInit: no host created the arena \"" + name + "\"\n"),
            std::string::npos)
      << result.err;
  const int fd = shm_open(("/" + name).c_str(), O_RDONLY, 0);
  EXPECT_LT(fd, 0);
  if (fd >= 0) close(fd);
}

}  // namespace
