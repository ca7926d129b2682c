// Faults end to end, as real processes: the tracker under a host (this test
// as the host, or channel-host) on tracker-sim, and what must hold after
// each fault of the device, the host, the driver itself and the disk: no
// crash, no wait without an end, the driver's own lines and exit code, and
// the files left in a state that take-tool can read.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/driver_sim.h"
#include "tests/hostlink_host.h"
#include "tests/taketool_files.h"

namespace {

using hostlinktest::HostSetup;
using hostlinktest::post;
using hostlinktest::TestHost;
using testsupport::Background;
using testsupport::binPath;
using testsupport::RunOptions;
using testsupport::RunResult;
using testsupport::TempDir;

// How long a start, a cycle or an end may take on a busy machine.
constexpr int kPatienceMs = 20000;
constexpr int kDofs = 6;
constexpr const char* kReadError = "Error Reading port\n";

int countOf(const std::string& text, const std::string& part) {
  int count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// The tracker started as a host starts it, with this test as its host: the
// test gives each command, lets the driver take it and waits for the
// hand-over, with a deadline, so that a driver that hangs fails the test.
class HostedTracker {
 public:
  explicit HostedTracker(const std::vector<std::string>& simOptions, const std::vector<std::string>& driverArgs = {},
                         const std::map<std::string, std::string>& env = {})
      : sim_(drivertest::startSim(simOptions)), host_(setup_) {
    if (sim_.path.empty() || host_.arena() == nullptr) return;
    for (int i = 0; i < kDofs; ++i) dof(i).type = DOF_INPUT;
    RunOptions options;
    options.setEnv["OV_CHNL_ARENA_NAME"] = host_.name();
    options.setEnv["CHNL_BUFFER_FILE"] = dir_.file("buffer.dat");
    options.setEnv["OV_COM1"] = sim_.path;
    options.setEnv["USER"] = "faults";
    for (const auto& [name, value] : env) options.setEnv[name] = value;
    options.timeoutMs = 3 * kPatienceMs;
    std::vector<std::string> argv = {binPath("tracker"), "-OV_RUN"};
    argv.insert(argv.end(), driverArgs.begin(), driverArgs.end());
    driver_ = std::make_unique<Background>(argv, options);
  }

  bool started() const { return driver_ != nullptr; }
  ChannelArena& arena() const { return *host_.arena(); }
  // The driver's records by the range the host gave it, whatever the arena
  // says now.
  DofRecord& dof(int local) const { return host_.arena()->dofs[setup_.firstDof + local]; }
  const TempDir& dir() const { return dir_; }
  drivertest::SimDevice& sim() { return sim_; }
  Background& driver() { return *driver_; }

  // One host-paced cycle under the command: true when the driver handed over.
  bool cycle(int command = HOST_CMD_RUN) {
    arena().hostCommand = command;
    arena().driverPoll[setup_.driverIndex] = 1;
    for (int i = 0; i < kDofs; ++i) dof(i).written = 0;
    post(host_.hostSemaFd());
    return platSemaWaitTimeout(host_.driverSemaFd(), kPatienceMs) == 1;
  }
  // Lets the driver take one command without waiting for its hand-over.
  void release() { post(host_.hostSemaFd()); }
  // The DOFs the last hand-over carried as written.
  int written() const {
    int count = 0;
    for (int i = 0; i < kDofs; ++i) count += dof(i).written;
    return count;
  }
  // The host's exit command; the driver's end, with what it printed.
  RunResult exit() {
    arena().hostCommand = HOST_CMD_EXIT;
    post(host_.hostSemaFd());
    EXPECT_EQ(platSemaWaitTimeout(host_.driverSemaFd(), kPatienceMs), 1) << "the exit gives the semaphore back";
    return driver_->wait(kPatienceMs);
  }

 private:
  HostSetup setup_;
  TempDir dir_;
  drivertest::SimDevice sim_;
  TestHost host_;
  std::unique_ptr<Background> driver_;
};

// ---- the device

struct DeviceFault {
  const char* name;
  std::vector<std::string> simOptions;
  bool pulled;                // the simulator is killed after the first cycle
  std::vector<int> written;   // per cycle, the DOFs handed over as written
  int errorCode;              // the report left for the host, -1 for none
};

void PrintTo(const DeviceFault& fault, std::ostream* out) { *out << fault.name; }

class DeviceFaults : public testing::TestWithParam<DeviceFault> {};

// Every cycle is handed over, also the ones whose record did not come whole:
// the host is never left waiting. Only a line that is gone is reported, and
// a host's exit still ends the driver in order.
TEST_P(DeviceFaults, EveryCycleIsHandedOverAndTheExitIsInOrder) {
  const DeviceFault& fault = GetParam();
  HostedTracker run(fault.simOptions);
  ASSERT_TRUE(run.started());
  for (size_t i = 0; i < fault.written.size(); ++i) {
    ASSERT_TRUE(run.cycle()) << "cycle " << i + 1 << ": the host was left waiting";
    EXPECT_EQ(run.written(), fault.written[i]) << "cycle " << i + 1;
    if (i == 0 && fault.pulled) {
      run.sim().process->signal(SIGKILL);
      EXPECT_EQ(run.sim().process->wait(kPatienceMs).signal, SIGKILL);
    }
  }
  const RunResult result = run.exit();
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  int failed = 0;
  for (int count : fault.written) failed += count == 0 ? 1 : 0;
  EXPECT_EQ(countOf(result.out, kReadError), failed) << result.out;
  EXPECT_EQ(run.arena().driverExited, 1);
  if (fault.errorCode < 0) {
    EXPECT_EQ(run.arena().errorFlags, 0) << "code " << run.arena().errorCode;
  } else {
    EXPECT_EQ(run.arena().errorFlags, ERROR_FLAGS_SYSTEM);
    EXPECT_EQ(run.arena().errorCode, fault.errorCode);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Tracker, DeviceFaults,
    testing::Values(DeviceFault{"silent", {"--fault", "none"}, false, {0, 0}, -1},
                    DeviceFault{"one record missing", {"--fault", "none@2"}, false, {6, 0, 6}, -1},
                    DeviceFault{"short header", {"--fault", "short-header@2"}, false, {6, 0, 6}, -1},
                    DeviceFault{"short word", {"--fault", "short-word@2"}, false, {6, 0, 6}, -1},
                    DeviceFault{"garbage", {"--fault", "garbage@2"}, false, {6, 0, 6}, -1},
                    DeviceFault{"hang-up", {"--fault", "hangup@2"}, false, {6, 0, 0}, 11},
                    DeviceFault{"pulled", {}, true, {6, 0, 0}, 12}),
    [](const testing::TestParamInfo<DeviceFault>& param) {
      std::string name = param.param.name;
      for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '_';
      return name;
    });

// ---- the host

// Commands the table does not know are no command: the cycle goes on as
// usual. Fields the driver read once at attach may change afterwards without
// effect: it keeps to its own index, range and semaphores.
TEST(HostFaults, UnknownCommandsAndFieldsChangedAfterAttachLeaveTheCycleAsItIs) {
  HostedTracker run({});
  ASSERT_TRUE(run.started());
  for (int command : {-1, 9, 13, 16, 99, INT_MIN, INT_MAX}) {
    ASSERT_TRUE(run.cycle(command)) << "command " << command;
    EXPECT_EQ(run.written(), kDofs) << "command " << command;
    EXPECT_EQ(run.arena().driverPoll[3], 0) << "command " << command;
  }
  run.arena().driverIndex = -7;
  run.arena().firstDof = 5000;
  run.arena().dofCount = -3;
  run.arena().driverSema = 1000;
  run.arena().hostSema = -1;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(run.cycle());
    EXPECT_EQ(run.written(), kDofs);
    EXPECT_EQ(run.arena().driverIndex, 3) << "the driver writes its own index back";
  }
  const RunResult result = run.exit();
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(countOf(result.out, kReadError), 0) << result.out;
  EXPECT_EQ(run.arena().errorFlags, 0) << "code " << run.arena().errorCode;
}

// A host that says it is gone: the driver takes no semaphore and hands
// nothing over, but goes on reading its device; a later exit still ends it
// in order, with nothing reported.
TEST(HostFaults, DeadHostIsNotWaitedForAndTheExitStillEndsTheDriver) {
  HostedTracker run({});
  ASSERT_TRUE(run.started());
  constexpr int kCycles = 2;
  for (int i = 0; i < kCycles; ++i) ASSERT_TRUE(run.cycle());
  run.arena().hostCommand = HOST_CMD_DEAD;
  run.arena().driverPoll[3] = 1;
  for (int i = 0; i < kDofs; ++i) run.dof(i).written = 0;
  run.release();  // in case the driver already waits for this cycle
  platSleepMs(300);  // the driver cycles on its own meanwhile
  EXPECT_EQ(run.written(), 0) << "nothing handed over while the host is gone";
  EXPECT_EQ(run.arena().driverPoll[3], 1) << "no command taken while the host is gone";
  const RunResult result = run.exit();
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(run.arena().errorFlags, 0) << "code " << run.arena().errorCode;
  EXPECT_EQ(countOf(result.out, kReadError), 0) << result.out;
  const RunResult sim = run.sim().process->wait(kPatienceMs);
  const size_t at = sim.err.find("tracker-sim: ");
  ASSERT_NE(at, std::string::npos) << sim.err;
  EXPECT_GT(std::atoi(sim.err.c_str() + at + std::strlen("tracker-sim: ")), kCycles)
      << "the device was read while the host was gone: " << sim.err;
}

}  // namespace
