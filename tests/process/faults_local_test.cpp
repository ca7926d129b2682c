// Faults end to end, as real processes: the tracker under a host (this test
// as the host, or channel-host) on tracker-sim, and what must hold after
// each fault of the device, the host, the driver itself and the disk: no
// crash, no wait without an end, the driver's own lines and exit code, and
// the files left in a state that take-tool can read.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/pty.h"
#include "tests/driver_sim.h"
#include "tests/hostlink_host.h"
#include "tests/support/users.h"
#include "tests/taketool_files.h"

namespace {

using hostlinktest::HostSetup;
using hostlinktest::post;
using hostlinktest::TestHost;
using testsupport::Background;
using testsupport::binPath;
using testsupport::RunOptions;
using testsupport::RunResult;
using testsupport::makeFullDevice;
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

bool waitFor(const std::function<bool()>& condition) {
  const int64_t deadline = platMonotonicNs() + int64_t{kPatienceMs} * 1000000;
  while (!condition()) {
    if (platMonotonicNs() >= deadline) return false;
    platSleepMs(10);
  }
  return true;
}

// channel-host with the options, then the tracker with its arguments.
std::vector<std::string> hostWith(std::vector<std::string> args, const std::vector<std::string>& driverArgs = {}) {
  args.insert(args.begin(), binPath("channel-host"));
  args.push_back(binPath("tracker"));
  args.insert(args.end(), driverArgs.begin(), driverArgs.end());
  return args;
}

// The tracker started as a host starts it, with this test as its host: the
// test gives each command, lets the driver take it and waits for the
// hand-over, with a deadline, so that a driver that hangs fails the test.
class HostedTracker {
 public:
  // `driverArgs` and `env` may name files in dir(), given as "@/name".
  explicit HostedTracker(const std::vector<std::string>& simOptions, std::vector<std::string> driverArgs = {},
                         std::map<std::string, std::string> env = {})
      : HostedTracker(Device{}, drivertest::startSim(simOptions), std::move(driverArgs), std::move(env)) {}
  // On a device of the test's own at path (no simulator process).
  static std::unique_ptr<HostedTracker> onOwnDevice(const std::string& path) {
    return std::unique_ptr<HostedTracker>(new HostedTracker(Device{}, drivertest::SimDevice{nullptr, path}, {}, {}));
  }

 private:
  struct Device {};  // the device given, a simulator or the test's own
  HostedTracker(Device, drivertest::SimDevice device, std::vector<std::string> driverArgs,
                std::map<std::string, std::string> env)
      : sim_(std::move(device)), host_(setup_) {
    for (std::string& arg : driverArgs) arg = inDir(arg);
    for (auto& entry : env) entry.second = inDir(entry.second);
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

 public:

  bool started() const { return driver_ != nullptr; }
  ChannelArena& arena() const { return *host_.arena(); }
  // The driver's records by the range the host gave it, whatever the arena
  // says now.
  DofRecord& dof(int local) const { return host_.arena()->dofs[setup_.firstDof + local]; }
  int32_t& bufferFlag(int local) const { return host_.arena()->bufferFlags[setup_.firstDof + local]; }
  int32_t flushCount(int local) const { return host_.arena()->flushCounts[setup_.firstDof + local]; }
  // The driver's poll mark: set by the host, cleared by each command the driver takes.
  int16_t& pollMark() const { return host_.arena()->driverPoll[setup_.driverIndex]; }
  // The take the host asks for at its next take-start command.
  void requestTake(const char* name, int32_t number, int32_t fileType) const {
    TakeRequest& request = host_.arena()->takeRequest;
    std::snprintf(request.takeName, sizeof request.takeName, "%s", name);
    request.takeNumber = number;
    request.takeFileType = fileType;
  }
  const TempDir& dir() const { return dir_; }
  drivertest::SimDevice& sim() { return sim_; }

  // "@/name" is name in dir().
  std::string inDir(const std::string& text) const {
    return text.starts_with("@/") ? dir_.file(text.substr(2)) : text;
  }

  // One host-paced cycle under the command: true when the driver handed over.
  bool cycle(int command = HOST_CMD_RUN) {
    arena().hostCommand = command;
    pollMark() = 1;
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
  TempDir dir_;
  HostSetup setup_;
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

// An unplugged device: the sim takes its line away at the second poll and
// plugs a new one in at the link after its time away.
std::vector<std::string> unplugOptions(const std::string& link, int awayMs) {
  return {"--link", link, "--fault", "unplug@2", "--away", std::to_string(awayMs)};
}

// Cycles, a little apart, until the driver hands values over again or the
// time runs out; the number of cycles without values.
int cyclesUntilValues(HostedTracker& run, int64_t forMs) {
  int empty = 0;
  const int64_t deadline = platMonotonicNs() + forMs * 1000000;
  while (platMonotonicNs() < deadline) {
    if (!run.cycle()) {
      ADD_FAILURE() << "the host was left waiting";
      return empty;
    }
    if (run.written() == kDofs) return empty;
    ++empty;
    platSleepMs(10);
  }
  return empty;
}

// The driver closes the line its device hung up, opens the device again
// once it is back at its path, says so once, and values come again; every
// cycle in between is handed over and fails as a dead line does.
TEST(DeviceUnplugged, TheDriverOpensTheDeviceAgainWhenItComesBack) {
  TempDir links;
  const std::string link = links.file("tty");
  HostedTracker run(unplugOptions(link, 300));
  ASSERT_TRUE(run.started());
  ASSERT_EQ(run.sim().path, link) << "the device path of an unpluggable device is its link";
  ASSERT_TRUE(run.cycle());
  EXPECT_EQ(run.written(), kDofs);
  const int empty = cyclesUntilValues(run, kPatienceMs);
  ASSERT_EQ(run.written(), kDofs) << "values never came back";
  EXPECT_GT(empty, 1) << "the device was away for a while";
  ASSERT_TRUE(run.cycle());
  EXPECT_EQ(run.written(), kDofs);
  const RunResult result = run.exit();
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(countOf(result.out, "Reopened port " + link + "\n"), 1) << result.out;
  EXPECT_EQ(countOf(result.out, "Reopened"), 1) << result.out;
  EXPECT_EQ(countOf(result.out, kReadError), empty) << result.out;
  EXPECT_EQ(countOf(result.out, "baud = "), 1) << "the settings are applied again without a word\n" << result.out;
  EXPECT_EQ(run.arena().errorFlags, ERROR_FLAGS_SYSTEM);
  EXPECT_EQ(run.arena().errorCode, ERROR_COMM_READ) << "the first report: the read that met the hang-up";
}

// What the driver has sent to the test's device, after it sent `count`
// bytes or a time without any.
std::string bytesFromDriver(int32_t master, size_t count) {
  std::string bytes;
  while (bytes.size() < count) {
    char buffer[16];
    const int got = platPtyRead(master, buffer, count - bytes.size(), kPatienceMs);
    if (got <= 0) break;
    bytes.append(buffer, static_cast<size_t>(got));
  }
  return bytes;
}

// The device that comes back is started as at the driver's start, on a
// line with the start's settings: raw, 9600 bits a second.
TEST(DeviceUnplugged, TheDeviceBackGetsTheStartsSettingsAndCommands) {
  TempDir links;
  const std::string link = links.file("tty");
  PlatPty first{};
  ASSERT_TRUE(platPtyOpen(&first));
  ASSERT_TRUE(platPtyLink(first.slavePath, link.c_str()));
  const std::unique_ptr<HostedTracker> tracker = HostedTracker::onOwnDevice(link);
  HostedTracker& run = *tracker;
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.cycle());  // not answered: the device is the test, which stays silent
  EXPECT_EQ(bytesFromDriver(first.master, 4), "fcKP");
  platRemove(link.c_str());
  platPtyClose(&first);
  ASSERT_TRUE(run.cycle());
  PlatPty second{};
  ASSERT_TRUE(platPtyOpen(&second));
  termios before{};
  ASSERT_EQ(tcgetattr(second.master, &before), 0);
  ASSERT_EQ(cfsetospeed(&before, B38400), 0);
  ASSERT_EQ(tcsetattr(second.master, TCSANOW, &before), 0);
  ASSERT_TRUE(platPtyLink(second.slavePath, link.c_str()));
  const int64_t deadline = platMonotonicNs() + int64_t{kPatienceMs} * 1000000;
  pollfd sent{second.master, POLLIN, 0};
  while (poll(&sent, 1, 0) == 0 && platMonotonicNs() < deadline) {
    ASSERT_TRUE(run.cycle());
    platSleepMs(20);
  }
  EXPECT_EQ(bytesFromDriver(second.master, 4), "fcKP");
  termios now{};
  ASSERT_EQ(tcgetattr(second.master, &now), 0);
  EXPECT_EQ(cfgetospeed(&now), static_cast<speed_t>(B9600));
  EXPECT_EQ(now.c_lflag & (ICANON | ECHO | ISIG), 0u);
  const RunResult result = run.exit();
  platPtyClose(&second);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(countOf(result.out, "Reopened port " + link + "\n"), 1) << result.out;
}

// With the setting off, a line whose device went away stays dead, as it
// is: the device that comes back is not opened.
TEST(DeviceUnplugged, WithReopeningOffTheLineStaysDead) {
  TempDir links;
  const std::string link = links.file("tty");
  HostedTracker run(unplugOptions(link, 200), {}, {{"OV_DRIVER_REOPEN_PORT", "0"}});
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.cycle());
  ASSERT_TRUE(run.cycle());
  EXPECT_EQ(run.written(), 0);
  ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(link); })) << "the device never came back";
  // Cycles for longer than the driver's once-a-second retry would take.
  EXPECT_GT(cyclesUntilValues(run, 2500), 0);
  EXPECT_EQ(run.written(), 0) << "the line was opened again";
  const RunResult result = run.exit();
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(countOf(result.out, "Reopened"), 0) << result.out;
}

struct CsvCycle {
  long number;
  double time;  // of DOF 0's value, in seconds of the host's time base
  bool written;
};

// The rows of channel-host's CSV: cycle, command, then value, time and
// written for each DOF.
std::vector<CsvCycle> csvCycles(Background& host) {
  std::vector<CsvCycle> cycles;
  if (!host.readLine(kPatienceMs)) return cycles;  // the header
  while (const auto line = host.readLine(kPatienceMs)) {
    std::vector<std::string> fields;
    std::stringstream row(*line);
    for (std::string field; std::getline(row, field, ',');) fields.push_back(field);
    if (fields.size() < 5) break;
    cycles.push_back({std::atol(fields[0].c_str()), std::atof(fields[3].c_str()), fields[4] == "1"});
  }
  return cycles;
}

// Under channel-host the host's cycles go on at its rate while the device
// is away, each one handed over without values, and the values come back
// within a second of the device's return (the driver tries once a second).
TEST(DeviceUnplugged, TheHostsCyclesGoOnAndValuesResumeWithinASecondOfTheReturn) {
  TempDir dir;
  const std::string link = dir.file("tty");
  constexpr int kAwayMs = 1500;
  std::string sim = "--sim=--fault unplug@30 --away " + std::to_string(kAwayMs) + " --link " + link;
  RunOptions options;
  options.setEnv["TMPDIR"] = dir.path();
  Background host(hostWith({sim, "--csv", "--rate", "60", "--script", "run 5s; exit"}), options);
  const std::vector<CsvCycle> cycles = csvCycles(host);
  const RunResult result = host.wait(kPatienceMs);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  ASSERT_GE(cycles.size(), 30u) << result.err;
  for (size_t i = 0; i < cycles.size(); ++i) ASSERT_EQ(cycles[i].number, static_cast<long>(i + 1));
  const auto gapStart = std::find_if(cycles.begin(), cycles.end(), [](const CsvCycle& c) { return !c.written; });
  ASSERT_NE(gapStart, cycles.end()) << "the device never went away";
  ASSERT_NE(gapStart, cycles.begin());
  const auto gapEnd = std::find_if(gapStart, cycles.end(), [](const CsvCycle& c) { return c.written; });
  ASSERT_NE(gapEnd, cycles.end()) << "values never came back\n" << result.err;
  EXPECT_EQ(std::find_if(gapEnd, cycles.end(), [](const CsvCycle& c) { return !c.written; }), cycles.end())
      << "a second gap";
  EXPECT_EQ(gapStart - cycles.begin(), 29) << "the 30th poll unplugs the device";
  // The device was away for kAwayMs after the last value before the gap.
  const double back = (gapStart - 1)->time + kAwayMs / 1000.0;
  EXPECT_GE(gapEnd->time, back - 0.05) << "values while the device was away";
  EXPECT_LE(gapEnd->time, back + 1.5) << "the values came back late";
  // A driver that held the host's cycle while its device was away would
  // give a few cycles in the gap; at 60 a second the host gives about 90.
  const long gap = gapEnd - gapStart;
  EXPECT_GE(gap, 30) << "the host's cycle stood still";
  EXPECT_EQ(countOf(result.err, kReadError), gap) << result.err;
  EXPECT_EQ(countOf(result.err, "Reopened port " + link + "\n"), 1) << result.err;
}

// Two drivers on one device would each get every other record: the second
// one fails as for a port that cannot be opened, also as root, and the
// first one keeps every record.
TEST(DeviceShared, ASecondDriverCannotOpenADeviceInUse) {
  HostedTracker run({});
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.cycle());
  EXPECT_EQ(run.written(), kDofs);
  RunOptions options;
  options.setEnv["OV_COM1"] = run.sim().path;
  options.stdinText = std::string(8, '\n');
  const RunResult second = testsupport::runProgram({binPath("tracker"), "-OV_RUN", "-mode", "TEST"}, options);
  EXPECT_EQ(second.exitCode, 1) << second.err;
  EXPECT_EQ(second.out, "Before Init\nCouldn't open port\n");
  EXPECT_NE(second.err.find("can't open " + run.sim().path + "\n"), std::string::npos) << second.err;
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(run.cycle());
    EXPECT_EQ(run.written(), kDofs) << "cycle " << i;
  }
  const RunResult first = run.exit();
  EXPECT_EQ(first.exitCode, 0) << first.err;
  EXPECT_EQ(countOf(first.out, kReadError), 0) << first.out;
}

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
    EXPECT_EQ(run.pollMark(), 0) << "command " << command;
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
  run.pollMark() = 1;
  for (int i = 0; i < kDofs; ++i) run.dof(i).written = 0;
  run.release();  // in case the driver already waits for this cycle
  platSleepMs(300);  // the driver cycles on its own meanwhile
  EXPECT_EQ(run.written(), 0) << "nothing handed over while the host is gone";
  EXPECT_EQ(run.pollMark(), 1) << "no command taken while the host is gone";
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

// A take request whose name fills its field without an end and whose type
// is none of the four: the take is recorded all the same, as a text take
// named by what the field holds.
TEST(HostFaults, TakeRequestOutOfRangeStillGivesAWholeTake) {
  HostedTracker run({}, {"-record", "@/walk.0000/walk"});
  ASSERT_TRUE(run.started());
  std::filesystem::create_directory(run.dir().file("walk.0002"));
  TakeRequest& request = run.arena().takeRequest;
  std::memset(request.takeName, 'n', sizeof request.takeName);
  request.takeNumber = 2;
  request.takeFileType = 77;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(run.cycle(HOST_CMD_TAKE_START));
  ASSERT_TRUE(run.cycle(HOST_CMD_TAKE_STOP));
  const RunResult result = run.exit();
  EXPECT_EQ(result.exitCode, 0) << result.err;
  const std::string take = run.dir().file("walk.0002/walk");
  EXPECT_EQ(taketoolfiles::takeTool({"validate", take}).out, take + ": ok\n");
  const std::string content = testsupport::readFile(take);
  EXPECT_NE(content.find("\tFILE_TYPE   : OV_TAKE_FILE_ASCII\n"), std::string::npos) << content;
  EXPECT_NE(content.find("\tSCENE_NAME  : " + std::string(255, 'n') + "\n"), std::string::npos) << content;
}

// ---- the driver ends or is killed

// A take that is still running when the host's exit comes is closed by the
// driver's exit: whole, with every sample of every cycle.
TEST(DriverEnds, ATakeRunningAtTheExitIsClosedWhole) {
  HostedTracker run({}, {"-record", "@/walk.0000/walk"});
  ASSERT_TRUE(run.started());
  std::filesystem::create_directory(run.dir().file("walk.0001"));
  run.requestTake("walk", 1, OV_TAKE_FILE_BINARY);
  constexpr int kCycles = 10;
  for (int i = 0; i < kCycles; ++i) ASSERT_TRUE(run.cycle(HOST_CMD_TAKE_START)) << "cycle " << i;
  const RunResult result = run.exit();
  EXPECT_EQ(result.exitCode, 0) << result.err;
  const std::string take = run.dir().file("walk.0001/walk");
  const RunResult valid = taketoolfiles::takeTool({"validate", take});
  EXPECT_EQ(valid.exitCode, 0) << valid.err;
  EXPECT_EQ(valid.out, take + ": ok\n");
  const RunResult summary = taketoolfiles::takeTool({"summary", take});
  EXPECT_NE(summary.out.find("samples:     " + std::to_string(kCycles * kDofs) + "\n"), std::string::npos)
      << summary.out;
}

// The processes below the test: for each, its parent and its name.
struct ProcessEntry {
  int pid;
  int parent;
  std::string name;
};

std::vector<ProcessEntry> processes() {
  std::vector<ProcessEntry> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    // "pid (name) state parent ...": the name may hold blanks and parentheses.
    const size_t open = stat.find('(');
    const size_t close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) continue;
    found.push_back({std::atoi(name.c_str()), std::atoi(stat.c_str() + close + 4),
                     stat.substr(open + 1, close - open - 1)});
  }
  return found;
}

// The child of `parent` with that name, waited for; 0 when none came.
int childNamed(int parent, const std::string& name) {
  const int64_t deadline = platMonotonicNs() + int64_t{kPatienceMs} * 1000000;
  while (platMonotonicNs() < deadline) {
    for (const ProcessEntry& p : processes()) {
      if (p.parent == parent && p.name == name) return p.pid;
    }
    platSleepMs(10);
  }
  return 0;
}

bool arenaLeftBy(int hostPid) {
  const std::string prefix = "chnhost." + std::to_string(hostPid) + ".";
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm")) {
    if (entry.path().filename().string().starts_with(prefix)) return true;
  }
  return false;
}

// What a killed driver leaves: the host stand-in sees it die, says so and
// ends the run with code 1, its arena removed; the simulator ends with it.
// A take it was writing is left as it was: not valid, but recoverable.
struct DriverKill {
  const char* name;
  std::function<std::vector<std::string>(const TempDir&)> hostArgs;
  // True once the driver is where it is to be killed.
  std::function<bool(const TempDir&, int driver, Background& host)> ready;
  bool take;  // a take was running
};

void PrintTo(const DriverKill& kill, std::ostream* out) { *out << kill.name; }

// The driver waits in the open for writing of the existing pipe (never
// through a link), as /proc shows its system call: number, directory, path,
// flags.
bool inOpenForWriting(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  long number = -1;
  std::string directory;
  std::string path;
  unsigned long flags = 0;
  if (!(in >> number >> directory >> path >> std::hex >> flags)) return false;
  return number == SYS_openat && flags == static_cast<unsigned long>(O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
}

class DriverKilled : public testing::TestWithParam<DriverKill> {};

TEST_P(DriverKilled, TheHostNoticesAndTheRunEndsInAKnownState) {
  const DriverKill& kill = GetParam();
  TempDir dir;
  std::filesystem::create_directory(dir.file("walk.0001"));
  RunOptions options;
  options.setEnv["USER"] = "faults";
  options.setEnv["TMPDIR"] = dir.path();
  Background host(kill.hostArgs(dir), options);
  const int driver = childNamed(host.pid(), "tracker");
  ASSERT_GT(driver, 0) << "no driver started";
  ASSERT_TRUE(waitFor([&] { return kill.ready(dir, driver, host); })) << "the driver never got there";
  ::kill(driver, SIGKILL);
  const RunResult result = host.wait(kPatienceMs);
  EXPECT_FALSE(result.timedOut) << "the host kept waiting for a driver that is gone";
  EXPECT_EQ(result.exitCode, 1) << result.err;
  EXPECT_NE(result.err.find("channel-host: driver 0 (pid " + std::to_string(driver) + ") died: killed by signal 9"),
            std::string::npos)
      << result.err;
  EXPECT_FALSE(arenaLeftBy(host.pid()));
  if (!kill.take) return;
  const std::string take = dir.file("walk.0001/walk");
  const RunResult valid = taketoolfiles::takeTool({"validate", take});
  EXPECT_EQ(valid.exitCode, 1) << "a take cut off passes for a whole one";
  EXPECT_EQ(valid.err, take + ": line 12: MIN_TIME is still blank: the take was never closed\n");
  const std::string closed = dir.file("walk.closed");
  const RunResult recovered = taketoolfiles::takeTool({"recover", take, closed});
  EXPECT_EQ(recovered.exitCode, 0) << recovered.err;
  EXPECT_TRUE(recovered.out.starts_with(take + ": kept ")) << recovered.out;
  EXPECT_EQ(recovered.out.find(": kept 0 whole samples"), std::string::npos) << recovered.out;
  EXPECT_EQ(taketoolfiles::takeTool({"validate", closed}).out, closed + ": ok\n");
}

INSTANTIATE_TEST_SUITE_P(
    Tracker, DriverKilled,
    testing::Values(
        DriverKill{"mid_cycle",
                   [](const TempDir&) { return hostWith({"--sim", "--fast", "--jsonl"}); },
                   // Paced as fast as it answers, the driver is always in a
                   // cycle once the first is done.
                   [](const TempDir&, int, Background& host) { return host.readLine(kPatienceMs).has_value(); },
                   false},
        DriverKill{"mid_flush",
                   [](const TempDir& dir) {
                     // A buffer file that is a pipe nobody reads holds the
                     // driver inside its flush.
                     mkfifo(dir.file("buffer.fifo").c_str(), 0600);
                     return hostWith({"--sim", "--fast", "--quiet", "--timeout", "3600000", "--buffered", "all",
                                      "--buffer-file", dir.file("buffer.fifo"), "--script",
                                      "buffer 5; flush; run 1000000"});
                   },
                   [](const TempDir&, int driver, Background&) { return inOpenForWriting(driver); }, false},
        DriverKill{"mid_take",
                   [](const TempDir& dir) {
                     return hostWith({"--sim", "--fast", "--quiet", "--script", "run 2; take-start walk 1 ascii 1000000"},
                                     {"-record", dir.file("walk.0000/walk")});
                   },
                   // Some of the take is on disk.
                   [](const TempDir& dir, int, Background&) {
                     std::error_code ec;
                     return std::filesystem::file_size(dir.file("walk.0001/walk"), ec) > 0 && !ec;
                   },
                   true}),
    [](const testing::TestParamInfo<DriverKill>& param) { return std::string(param.param.name); });

// ---- the host is killed

// channel-host killed with SIGKILL cleans up nothing: its driver notices
// that the process that made its arena is gone, and its simulator that the
// process that started it is gone; both end by themselves, in order. This
// test takes them over as their parent, to see how they ended.
TEST(HostKilled, DriverAndSimulatorEndByThemselves) {
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  TempDir dir;
  RunOptions options;
  options.setEnv["TMPDIR"] = dir.path();
  Background host(hostWith({"--sim", "--jsonl"}), options);
  ASSERT_TRUE(host.readLine(kPatienceMs).has_value()) << "no cycle was run";
  const int driver = childNamed(host.pid(), "tracker");
  const int sim = childNamed(host.pid(), "tracker-sim");
  ASSERT_GT(driver, 0);
  ASSERT_GT(sim, 0);
  host.signal(SIGKILL);
  // Both hold the host's output streams: these close when both have ended.
  const RunResult result = host.wait(kPatienceMs);
  EXPECT_FALSE(result.timedOut) << "the driver or the simulator outlived their host";
  EXPECT_EQ(result.signal, SIGKILL);
  EXPECT_NE(result.err.find("DRIVER 0: the host (process " + std::to_string(host.pid()) +
                            ") has ended; the driver stops\n"),
            std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find("tracker-sim: "), std::string::npos) << "the simulator's end\n" << result.err;
  for (const auto& [what, pid] : {std::pair{"driver", driver}, std::pair{"simulator", sim}}) {
    int status = -1;
    // Its streams close a moment before it can be reaped.
    ASSERT_TRUE(waitFor([&, child = pid] { return waitpid(child, &status, WNOHANG) == child; }))
        << "the " << what << " still runs";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the " << what << ": status " << status;
  }
  // The arena of a killed host is left; the next run of channel-host is to
  // remove it. Here the test does.
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm")) {
    if (entry.path().filename().string().starts_with("chnhost." + std::to_string(host.pid()) + ".")) {
      std::filesystem::remove(entry.path());
    }
  }
}

// ---- the disk

// A buffer file or a take that cannot be written: the driver says so, the
// flush counts nothing, the host's cycles go on and its exit ends the run.
struct DiskFault {
  const char* name;
  std::vector<std::string> driverArgs;
  std::map<std::string, std::string> env;
  std::vector<int> commands;
  std::string message;  // on the driver's stderr; "@/" is the test folder, "@\\" the same in NT form
};

void PrintTo(const DiskFault& fault, std::ostream* out) { *out << fault.name; }

class DiskFaults : public testing::TestWithParam<DiskFault> {};

std::string backslashed(std::string path) {
  for (char& c : path) c = c == '/' ? '\\' : c;
  return path;
}

TEST_P(DiskFaults, TheDriverSaysSoAndTheRunEndsInOrder) {
  const DiskFault& fault = GetParam();
  HostedTracker run({}, fault.driverArgs, fault.env);
  ASSERT_TRUE(run.started());
  std::filesystem::create_directory(run.dir().file("walk.0001"));
  if (!makeFullDevice(run.dir().file("walk.0001/full"))) GTEST_SKIP() << "a full device cannot be made here (needs root)";
  run.requestTake("walk", 1, OV_TAKE_FILE_ASCII);
  for (int i = 0; i < kDofs; ++i) run.bufferFlag(i) = 1;
  for (int command : fault.commands) ASSERT_TRUE(run.cycle(command)) << "command " << command;
  const RunResult result = run.exit();
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(run.arena().driverExited, 1);
  std::string message = fault.message;
  for (const auto& [mark, folder] : {std::pair{"@/", run.dir().path() + "/"}, std::pair{"@\\", backslashed(run.dir().path() + "/")}}) {
    for (size_t at = message.find(mark); at != std::string::npos; at = message.find(mark)) message.replace(at, 2, folder);
  }
  EXPECT_NE(result.err.find(message), std::string::npos) << result.err;
  for (int i = 0; i < kDofs; ++i) EXPECT_EQ(run.flushCount(i), 0) << "DOF " << i;
}

const std::vector<int> kBufferAndFlush = {HOST_CMD_BUFFER, HOST_CMD_BUFFER, HOST_CMD_FLUSH, HOST_CMD_RUN};
const std::vector<int> kTakeStartAndStop = {HOST_CMD_TAKE_START, HOST_CMD_TAKE_START, HOST_CMD_TAKE_STOP,
                                            HOST_CMD_RUN};

INSTANTIATE_TEST_SUITE_P(
    Tracker, DiskFaults,
    testing::Values(
        DiskFault{"buffer_file_on_a_full_device", {}, {{"CHNL_BUFFER_FILE", "/dev/full"}}, kBufferAndFlush,
                  "driver: Error writing buffered data to '/dev/full': No space left on device\n"},
        DiskFault{"buffer_file_in_a_missing_folder", {}, {{"CHNL_BUFFER_FILE", "@/missing/buffer.dat"}},
                  kBufferAndFlush, "driver: Error opening file '@/missing/buffer.dat' for buffered data: No such file or directory\n"},
        DiskFault{"take_on_a_full_device", {"-record", "@/walk.0000/full"}, {}, kTakeStartAndStop,
                  "Error writing take file '@\\walk.0001\\full': No space left on device: the take is incomplete\n"},
        DiskFault{"take_in_a_missing_folder", {"-record", "@/missing.0000/walk"}, {}, kTakeStartAndStop,
                  "Could not write to take file @\\missing.0001\\walk: No such file or directory\nTake file write failed\n"}),
    [](const testing::TestParamInfo<DiskFault>& param) { return std::string(param.param.name); });

}  // namespace
