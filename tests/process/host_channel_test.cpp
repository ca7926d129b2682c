// channel-host against real drivers: a small kit driver (this very program,
// started again with HOSTTEST_DRIVER set) and the tracker with its simulator.
#include <fcntl.h>
#include <netdb.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <regex>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include "ZEV/hostlink/attach.h"
#include "ZEV/hostlink/bufferfile.h"
#include "ZEV/hostlink/hostlink.h"
#include "ZEV/zev.h"
#include "platform/pty.h"
#include "tests/support/process.h"

namespace {

// ---- the kit driver this program becomes when channel-host starts it

int envInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::atoi(v) : fallback;
}


// The descriptors this process holds besides 0, 1 and 2, in order.
std::vector<int> inheritedDescriptors() {
  std::vector<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    if (fd > 2) fds.push_back(fd);
  }
  // The listing's own descriptor is closed again by now.
  std::erase_if(fds, [](int fd) { return fcntl(fd, F_GETFD) < 0; });
  std::sort(fds.begin(), fds.end());
  return fds;
}

std::string listed(const std::vector<int>& fds) {
  std::string text;
  for (int fd : fds) {
    if (!text.empty()) text += ' ';
    text += std::to_string(fd);
  }
  return "[" + text + "]";
}

// Started as the simulator (--sim-program this, --sim=--hosttest-sim): its
// "device path" is the list of descriptors it inherited.
struct TestSimHook {
  TestSimHook() {
    const std::vector<std::string> args = testsupport::ownArguments();
    if (args.size() < 2 || args[1] != "--hosttest-sim") return;
    std::printf("%s\n", listed(inheritedDescriptors()).c_str());
    std::fflush(stdout);
    pause();
    _exit(0);
  }
} testSimHook;

// Mode "fds": what was inherited, the kit's two semaphores with the status
// stream the host named for this driver, and what the simulator inherited
// (in OV_COM1), one line, then it runs as "echo".
const std::string startDescriptors = listed(inheritedDescriptors());

void reportDescriptors() {
  std::vector<int> own{hostLink.driverSema, hostLink.hostSema};
  if (const char* status = std::getenv("OV_DRIVER_STATUS_FD")) own.push_back(std::atoi(status));
  std::sort(own.begin(), own.end());
  const char* sim = std::getenv("OV_COM1");
  std::printf("testdriver: descriptors %s own %s simulator %s\n", startDescriptors.c_str(), listed(own).c_str(),
              sim != nullptr ? sim : "none");
}

// Each cycle: DOF 0 = the result of GetOp, DOF 1 = the cycle number, DOF 2 =
// the host's value of DOF HOSTTEST_OUTPUT when it came new, else -1, DOF i
// (i > 2) = i + 0.5, or with HOSTTEST_NONFINITE NaN, +inf, -inf in turn;
// HOSTTEST_SET DOFs are set; the setting OV_HOSTTEST_NOTE is printed at the
// start. HOSTTEST_DRIVER picks a
// misbehaviour: "fail" or "slow" (start-up), "die" or "hang" at cycle
// HOSTTEST_AT, or "talk", which says why it waits and then hangs there.
int runTestDriver(const std::string& mode) {
  if (mode == "fail") {
    std::fprintf(stderr, "testdriver: no device here\n");
    return 3;
  }
  if (mode == "slow") {  // never gets ready; HOSTTEST_MARK gets its pid
    std::ofstream(std::getenv("HOSTTEST_MARK")) << getpid() << '\n';
    for (;;) pause();
  }
  std::vector<std::string> args = testsupport::ownArguments();
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (ZEV_driverInit(static_cast<int>(args.size()), argv.data(), 0) == 0) return 1;
  const int set = envInt("HOSTTEST_SET", 3);
  const int output = envInt("HOSTTEST_OUTPUT", -1);
  const int at = envInt("HOSTTEST_AT", -1);
  const bool nonFinite = std::getenv("HOSTTEST_NONFINITE") != nullptr;
  const float nonFiniteValues[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                                   -std::numeric_limits<float>::infinity()};
  if (mode == "fds") reportDescriptors();
  if (const char* note = std::getenv("OV_HOSTTEST_NOTE")) std::printf("testdriver: OV_HOSTTEST_NOTE %s\n", note);
  ZEV_driverReady();
  long cycles = 0;
  long sendsRefused = 0;
  int op = 0;
  while ((op = ZEV_driverGetOp()) != DRIVER_OP_EXIT) {
    ++cycles;
    if (cycles == at && mode == "die") raise(SIGKILL);
    if (cycles == at && mode == "hang") pause();
    if (cycles == at && mode == "talk") {
      std::fprintf(stderr, "testdriver: waiting on the network\n");
      pause();
    }
    float outputValue = -1.0f;
    float read = 0.0f;
    if (output >= 0 && ZEV_driverGetDofValue(output, &read) == 2) outputValue = read;
    for (int i = 0; i < set; ++i) {
      const float value = i == 0 ? static_cast<float>(op)
                          : i == 1 ? static_cast<float>(cycles)
                          : i == 2 ? outputValue
                          : nonFinite ? nonFiniteValues[(i - 3) % 3]
                                      : static_cast<float>(i) + 0.5f;
      ZEV_driverSetDofValue(i, value);
    }
    if (ZEV_driverSendData() == 0) ++sendsRefused;
  }
  ZEV_driverExit();
  std::printf("testdriver: exit after %ld cycles, %ld sends refused\n", cycles, sendsRefused);
  return 0;
}

struct TestDriverHook {
  TestDriverHook() {
    const char* mode = std::getenv("HOSTTEST_DRIVER");
    if (mode == nullptr) return;
    const int code = runTestDriver(mode);
    std::fflush(nullptr);
    _exit(code);
  }
} testDriverHook;

// ---- helpers

std::string selfPath() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

std::string host() { return testsupport::binPath("channel-host"); }

// A terminal nobody uses, open on our side for the whole test program.
const std::string& freeTerminal() {
  static const std::string path = [] {
    static PlatPty pty{};
    return platPtyOpen(&pty) ? std::string(pty.slavePath) : std::string("/dev/null");
  }();
  return path;
}

testsupport::RunOptions driverEnv(const std::string& mode, std::map<std::string, std::string> more = {}) {
  testsupport::RunOptions options;
  options.setEnv = std::move(more);
  options.setEnv["HOSTTEST_DRIVER"] = mode;
  // The test driver opens no device; naming a free terminal keeps
  // channel-host's notes about the driver's device out of the streams these
  // tests compare.
  options.setEnv.emplace("OV_COM1", freeTerminal());
  return options;
}

struct Dof {
  int driver;
  int dof;
  float value;
  float time;
  int written;
};

struct Cycle {
  long number = 0;
  std::string command;
  std::vector<Dof> dofs;
  std::string errors;  // the raw "errors" part, empty when none
};

// Reads the number after "key": from position pos on.
double numberAfter(const std::string& line, const std::string& key, size_t from, size_t* end) {
  const size_t at = line.find("\"" + key + "\":", from);
  if (at == std::string::npos) throw std::runtime_error("no " + key + " in " + line);
  const size_t start = at + key.size() + 3;
  char* stop = nullptr;
  const double value = std::strtod(line.c_str() + start, &stop);
  *end = static_cast<size_t>(stop - line.c_str());
  return value;
}

Cycle parseCycle(const std::string& line) {
  Cycle c;
  size_t pos = 0;
  c.number = static_cast<long>(numberAfter(line, "cycle", 0, &pos));
  const size_t cmd = line.find("\"command\":\"") + 11;
  c.command = line.substr(cmd, line.find('"', cmd) - cmd);
  const size_t errors = line.find("\"errors\":");
  // The DOFs end where the devices' status (or else the errors) begins.
  const size_t devices = line.find("\"devices\":");
  const size_t dofsEnd = std::min({devices, errors, line.size()});
  pos = line.find("\"dofs\":[");
  while (true) {
    const size_t next = line.find("{\"driver\":", pos);
    if (next == std::string::npos || next >= dofsEnd) break;
    Dof d{};
    d.driver = static_cast<int>(numberAfter(line, "driver", next, &pos));
    d.dof = static_cast<int>(numberAfter(line, "dof", pos, &pos));
    const size_t valueAt = line.find("\"value\":", pos) + 8;
    d.value = std::strtof(line.c_str() + valueAt, nullptr);
    const size_t timeAt = line.find("\"time\":", pos) + 7;
    d.time = std::strtof(line.c_str() + timeAt, nullptr);
    d.written = static_cast<int>(numberAfter(line, "written", pos, &pos));
    c.dofs.push_back(d);
  }
  if (errors != std::string::npos) c.errors = line.substr(errors);
  return c;
}

std::vector<Cycle> parseCycles(const std::string& out) {
  std::vector<Cycle> cycles;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("{\"cycle\":", 0) == 0) cycles.push_back(parseCycle(line));
  }
  return cycles;
}

std::vector<int> opsSeen(const std::vector<Cycle>& cycles) {
  std::vector<int> ops;
  for (const Cycle& c : cycles) ops.push_back(static_cast<int>(c.dofs.at(0).value));
  return ops;
}

// The path of a host's first arena ("chnhost.<pid>.0.<random>"), or "".
std::string arenaPath(int hostPid) {
  const std::string prefix = "chnhost." + std::to_string(hostPid) + ".0.";
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm")) {
    if (entry.path().filename().string().starts_with(prefix)) return entry.path().string();
  }
  return "";
}

bool shmExists(int hostPid) { return !arenaPath(hostPid).empty(); }

// ---- tests

TEST(HostCommands, EachCommandReachesTheDriverAsItsResult) {
  struct Case {
    const char* name;
    std::vector<std::string> driverArgs;
    std::string script;
    std::vector<int> ops;
    std::vector<std::string> commands;
    int exitCode;  // a take asked for without -record is a failed recording
  };
  testsupport::TempDir dir;
  const std::vector<Case> cases = {
      {"plain", {}, "run 2; idle 1; stop 1; buffer 2; flush 1; take-stop 1; none 1; take-start t 1 ascii 1; exit",
       {1, 1, 0, 3, 2, 2, 3, 3, 0, 2},
       {"run", "run", "idle", "stop", "buffer", "buffer", "flush", "take-stop", "none", "take-start"}, 5},
      {"record", {"-record", dir.file("takes")}, "run 2; idle 1; run 1; quit", {3, 3, 0, 3},
       {"run", "run", "idle", "run"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv{host(), "--fast", "--jsonl", "--script", c.script, selfPath()};
    argv.insert(argv.end(), c.driverArgs.begin(), c.driverArgs.end());
    const testsupport::RunResult r = testsupport::runProgram(argv, driverEnv("echo"));
    ASSERT_EQ(r.exitCode, c.exitCode) << r.err;
    const std::vector<Cycle> cycles = parseCycles(r.out);
    EXPECT_EQ(opsSeen(cycles), c.ops);
    std::vector<std::string> commands;
    for (size_t i = 0; i < cycles.size(); ++i) {
      commands.push_back(cycles[i].command);
      EXPECT_EQ(cycles[i].number, static_cast<long>(i + 1));
      EXPECT_EQ(cycles[i].dofs.at(1).value, static_cast<float>(i + 1));  // one driver cycle per host cycle
    }
    EXPECT_EQ(commands, c.commands);
    // EXIT and QUIT both end the driver through its own exit.
    EXPECT_NE(r.err.find("testdriver: exit after " + std::to_string(c.ops.size()) + " cycles, 0 sends refused"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("exited with code 0"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("channel-host summary\n  cycles            : " + std::to_string(c.ops.size()) + "\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("  hand-over latency : median "), std::string::npos) << r.err;
  }
}

TEST(HostValues, TimeStampingFollowsTheHostsFlag) {
  for (bool stamping : {true, false}) {
    SCOPED_TRACE(stamping);
    std::vector<std::string> argv{host(), "--rate", "100", "--jsonl", "--script", "run 5; exit", selfPath()};
    if (!stamping) argv.insert(argv.begin() + 1, "--no-stamp");
    const testsupport::RunResult r = testsupport::runProgram(argv, driverEnv("echo"));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::vector<Cycle> cycles = parseCycles(r.out);
    ASSERT_EQ(cycles.size(), 5u);
    float last = 0.0f;
    for (const Cycle& c : cycles) {
      for (const Dof& d : c.dofs) {
        if (stamping && d.written == 1) {  // the driver sets DOFs 0 to 2
          EXPECT_GE(d.time, last);  // host time: seconds since the host's time base
          EXPECT_LT(d.time, 60.0f);
        } else if (!stamping) {
          EXPECT_EQ(d.time, 0.0f);
        }
      }
      last = c.dofs.at(0).time;
    }
    if (stamping) {
      EXPECT_GT(cycles.back().dofs.at(0).time, cycles.front().dofs.at(0).time);
    }
  }
}

TEST(HostCommands, DeadMakesTheDriverReturnAtOnceAndTheRunGoesOnAfterwards) {
  const testsupport::RunResult r = testsupport::runProgram(
      {host(), "--rate", "100", "--jsonl", "--script", "run 2; dead 0.3s; run 3; exit", selfPath()},
      driverEnv("echo"));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::vector<Cycle> cycles = parseCycles(r.out);
  std::vector<Cycle> after;
  for (const Cycle& c : cycles) {
    if (c.command == "run" && c.number > 2) after.push_back(c);
  }
  ASSERT_EQ(after.size(), 3u);
  // While dead the driver spun without waiting and its sends were refused;
  // afterwards it runs one cycle per host cycle again.
  const float before = after[0].dofs.at(1).value;
  EXPECT_EQ(after[1].dofs.at(1).value, before + 1.0f);
  EXPECT_EQ(after[2].dofs.at(1).value, before + 2.0f);
  EXPECT_GT(before, 5.0f);
  const size_t at = r.err.find("testdriver: exit after ");
  ASSERT_NE(at, std::string::npos) << r.err;
  const long refused = std::strtol(r.err.c_str() + r.err.find("cycles, ", at) + 8, nullptr, 10);
  EXPECT_GT(refused, 5) << r.err;
}

TEST(HostValues, OutputsArriveAsNewAndRefusedCallsAreReportedOnceTaken) {
  const testsupport::RunResult r = testsupport::runProgram(
      {host(), "--fast", "--jsonl", "--dofs", "3", "--output", "2=2.5", "--script", "run 4; exit", selfPath()},
      driverEnv("echo", {{"HOSTTEST_SET", "5"}, {"HOSTTEST_OUTPUT", "2"}}));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::vector<Cycle> cycles = parseCycles(r.out);
  ASSERT_EQ(cycles.size(), 4u);
  for (const Cycle& c : cycles) {
    ASSERT_EQ(c.dofs.size(), 3u);
    EXPECT_EQ(c.dofs[0].written, 1);
    EXPECT_EQ(c.dofs[1].written, 1);
    // DOF 2 is the host's: the driver read 2.5 as new; its own write to it is not handed over.
    EXPECT_EQ(c.dofs[2].value, 2.5f);
    EXPECT_NE(c.errors.find("\"code\":1,\"flags\":5"), std::string::npos) << c.errors;
  }
  EXPECT_NE(r.err.find("channel-host: driver 0: error 1 (flags 5): DOF index out of range\n"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("error reports     : 4"), std::string::npos) << r.err;
}

// JSON has no NaN or infinity: such values are null there, while the CSV
// row keeps them as they are.
TEST(HostOutput, NonFiniteValuesAreNullInJsonAndKeptInCsv) {
  struct Case {
    const char* form;
    std::string expected;
  };
  const std::string dofs = "{\"driver\":0,\"dof\":0,\"value\":1,\"time\":0,\"written\":1},"
                           "{\"driver\":0,\"dof\":1,\"value\":1,\"time\":0,\"written\":1},"
                           "{\"driver\":0,\"dof\":2,\"value\":-1,\"time\":0,\"written\":1},"
                           "{\"driver\":0,\"dof\":3,\"value\":null,\"time\":0,\"written\":1},"
                           "{\"driver\":0,\"dof\":4,\"value\":null,\"time\":0,\"written\":1},"
                           "{\"driver\":0,\"dof\":5,\"value\":null,\"time\":0,\"written\":1}";
  const Case cases[] = {
      {"--jsonl", "{\"cycle\":1,\"command\":\"run\",\"dofs\":[" + dofs +
                      "],\"devices\":[{\"driver\":0,\"state\":\"answering\",\"msSinceNew\":N,\"silentSince\":null}]}\n"},
      {"--csv",
       "cycle,command,dof0_value,dof0_time,dof0_written,dof1_value,dof1_time,dof1_written,dof2_value,dof2_time,"
       "dof2_written,dof3_value,dof3_time,dof3_written,dof4_value,dof4_time,dof4_written,dof5_value,dof5_time,"
       "dof5_written\n"
       "1,run,1,0,1,1,0,1,-1,0,1,nan,0,1,inf,0,1,-inf,0,1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    const testsupport::RunResult r =
        testsupport::runProgram({host(), "--fast", "--no-stamp", c.form, "--script", "run 1; exit", selfPath()},
                                driverEnv("echo", {{"HOSTTEST_SET", "6"}, {"HOSTTEST_NONFINITE", "1"}}));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The time since the new value is the host's clock, which a busy machine moves on.
    EXPECT_EQ(std::regex_replace(r.out, std::regex("\"msSinceNew\":[0-9]+"), "\"msSinceNew\":N"), c.expected);
  }
}

TEST(HostValues, SeveralDriversShareOneArenaEachInItsOwnRange) {
  const testsupport::RunResult r = testsupport::runProgram(
      {host(), "--fast", "--jsonl", "--drivers", "3", "--dofs", "2", "--first-dof", "10", "--script",
       "run 3; stop 2; exit", selfPath()},
      driverEnv("echo", {{"HOSTTEST_SET", "2"}}));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::vector<Cycle> cycles = parseCycles(r.out);
  ASSERT_EQ(cycles.size(), 5u);
  for (size_t i = 0; i < cycles.size(); ++i) {
    ASSERT_EQ(cycles[i].dofs.size(), 6u);
    for (size_t k = 0; k < 6; ++k) {
      const Dof& d = cycles[i].dofs[k];
      EXPECT_EQ(d.driver, static_cast<int>(k / 2));
      EXPECT_EQ(d.dof, 10 + static_cast<int>(k));
      EXPECT_EQ(d.value, k % 2 == 0 ? (i < 3 ? 1.0f : 3.0f) : static_cast<float>(i + 1));
    }
  }
  for (int k = 0; k < 3; ++k) {
    EXPECT_NE(r.err.find("driver " + std::to_string(k) + "   pid"), std::string::npos) << r.err;
  }
}

// Every driver's semaphores exist before the first driver starts; each
// driver still holds only its own two and its own status stream, and a
// simulator none of them.
TEST(HostProcesses, EachDriverInheritsOnlyItsOwnSemaphores) {
  const testsupport::RunResult r = testsupport::runProgram({host(), "--drivers", "3", "--sim=--hosttest-sim",
                                                            "--sim-program", selfPath(), "--quiet", "--script",
                                                            "run 2; exit", selfPath()},
                                                           driverEnv("fds"));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::istringstream err(r.err);
  std::string line;
  std::vector<std::string> owns;
  const std::string start = "testdriver: descriptors ";
  while (std::getline(err, line)) {
    if (line.rfind(start, 0) != 0) continue;
    const size_t own = line.find(" own ");
    const size_t sim = line.find(" simulator ");
    ASSERT_TRUE(own != std::string::npos && sim != std::string::npos) << line;
    const std::string inherited = line.substr(start.size(), own - start.size());
    const std::string semaphores = line.substr(own + 5, sim - own - 5);
    EXPECT_EQ(inherited, semaphores) << line;
    EXPECT_EQ(std::count(semaphores.begin(), semaphores.end(), ' '), 2) << line;
    EXPECT_EQ(line.substr(sim + 11), "[]") << line;
    owns.push_back(semaphores);
  }
  ASSERT_EQ(owns.size(), 3u) << r.err;
  std::sort(owns.begin(), owns.end());
  EXPECT_EQ(std::unique(owns.begin(), owns.end()), owns.end()) << r.err;
}

TEST(HostValues, FreeRunningDriverIsSampledUnderItsLock) {
  // At its own speed the driver holds its lock most of the time, also while
  // the host goes dead and back.
  const std::vector<std::pair<std::string, std::string>> cases = {{"200", "run 10; exit"},
                                                                   {"0", "run 4; dead 3; run 2; dead 1; exit"}};
  for (const auto& [rate, script] : cases) {
    SCOPED_TRACE(script);
    const testsupport::RunResult r = testsupport::runProgram(
        {host(), "--free-run", rate, "--rate", "50", "--jsonl", "--script", script, selfPath()}, driverEnv("echo"));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::vector<Cycle> cycles = parseCycles(r.out);
    ASSERT_EQ(cycles.size(), 10u);
    float last = 0.0f;
    for (const Cycle& c : cycles) {
      EXPECT_GE(c.dofs.at(1).value, last);
      last = c.dofs.at(1).value;
    }
    EXPECT_GT(last, 0.0f);
    EXPECT_NE(r.err.find("exited with code 0"), std::string::npos) << r.err;
  }
}

TEST(HostFailures, DriverKilledMidCycleIsNoticedWithItsStatus) {
  testsupport::Background b({host(), "--fast", "--jsonl", selfPath()},
                            driverEnv("die", {{"HOSTTEST_AT", "5"}}));
  const testsupport::RunResult r = b.wait(20000);
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_NE(r.err.find("channel-host: driver 0 (pid "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(") died: killed by signal 9"), std::string::npos) << r.err;
  EXPECT_EQ(parseCycles(r.out).size(), 4u);
  EXPECT_FALSE(shmExists(b.pid()));
}

// A driver that dies before its first value fails the run as a driver; its
// device gets no verdict of its own.
TEST(HostFailures, ADriverThatDiesBeforeAValueGetsNoNeverAnsweredVerdict) {
  const testsupport::RunResult r =
      testsupport::runProgram({host(), "--fast", "--quiet", selfPath()}, driverEnv("die", {{"HOSTTEST_AT", "1"}}));
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_NE(r.err.find(") died: killed by signal 9"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("  values, driver 0  : 0 of 0 cycles had new values; the driver failed before a value came\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("never answered"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("never answered"), std::string::npos) << r.err;
}

TEST(HostFailures, DriverThatStopsAnsweringIsEndedAfterTheTimeOut) {
  testsupport::Background b({host(), "--fast", "--quiet", "--timeout", "300", selfPath()},
                            driverEnv("hang", {{"HOSTTEST_AT", "3"}}));
  const testsupport::RunResult r = b.wait(20000);
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_NE(r.err.find(" did not hand over within 300 ms; killed by signal 15"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("cycles            : 2\n"), std::string::npos) << r.out;
  EXPECT_FALSE(shmExists(b.pid()));
}

TEST(HostFailures, DriverStartUpFailureIsPassedThrough) {
  const testsupport::RunResult r =
      testsupport::runProgram({host(), "--script", "run 3; exit", selfPath()}, driverEnv("fail"));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("testdriver: no device here\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("channel-host: driver 0 (" + selfPath() + ") failed start-up: exited with code 3\n"),
            std::string::npos)
      << r.err;
  const testsupport::RunResult missing = testsupport::runProgram({host(), "/nonexistent/driver"});
  EXPECT_EQ(missing.exitCode, 3);
  EXPECT_NE(missing.err.find("channel-host: cannot start driver /nonexistent/driver: "), std::string::npos)
      << missing.err;
}

// A simulator that cannot be started or gives no device is a set-up
// failure: the driver is never started, nothing waits for it, and the
// arena is removed.
TEST(HostFailures, SimulatorFailureEndsTheRunAtOnceAsASetUpFailure) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/nonexistent/sim", "channel-host: cannot start /nonexistent/sim: No such file or directory\n"},
      {"/bin/false", "channel-host: /bin/false gave no device path (exited with code 1)\n"},
  };
  for (const auto& [program, message] : cases) {
    SCOPED_TRACE(program);
    testsupport::Background b({host(), "--sim", "--sim-program", program, selfPath()}, driverEnv("echo"));
    const testsupport::RunResult r = b.wait(20000);
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(r.err, message);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(shmExists(b.pid()));
  }
}

// Ctrl+C while a driver starts ends it at once instead of after the
// start-up time-out.
TEST(HostSignals, InterruptDuringStartUpEndsTheStartingDriver) {
  testsupport::TempDir dir;
  const std::string mark = dir.file("pid");
  testsupport::Background b({host(), selfPath()}, driverEnv("slow", {{"HOSTTEST_MARK", mark}}));
  std::string pid;
  for (int i = 0; i < 2000 && pid.empty(); ++i) {  // watchdog: 10 s
    std::ifstream(mark) >> pid;
    if (pid.empty()) usleep(5000);
  }
  ASSERT_FALSE(pid.empty()) << "the driver never started";
  b.signal(SIGINT);
  const testsupport::RunResult r = b.wait(8000);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 3) << r.err;
  EXPECT_EQ(r.err, "channel-host: interrupted while driver 0 was starting; killed by signal 15 (Terminated)\n");
  EXPECT_NE(kill(std::stoi(pid), 0), 0);
  EXPECT_FALSE(shmExists(b.pid()));
}

TEST(HostSignals, InterruptOrTerminateEndsTheDriverAndRemovesTheArena) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    testsupport::Background b({host(), "--rate", "200", "--jsonl", selfPath()}, driverEnv("echo"));
    ASSERT_TRUE(b.readLine(10000).has_value());
    EXPECT_TRUE(shmExists(b.pid()));
    b.signal(sig);
    const testsupport::RunResult r = b.wait(20000);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("testdriver: exit after "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("channel-host summary\n"), std::string::npos) << r.err;
    EXPECT_FALSE(shmExists(b.pid()));
  }
}

// A run that was killed leaves its arena and buffer file; the next run
// removes them, by the dead process's id in their names, and leaves those
// of a run that is still going alone.
TEST(HostLeftovers, ArenasAndBufferFilesOfKilledRunsAreRemoved) {
  const testsupport::RunResult gone = testsupport::runProgram({"/bin/sh", "-c", "echo $$"});
  ASSERT_EQ(gone.exitCode, 0);
  const std::string dead = std::to_string(std::stoi(gone.out));  // a process that has ended
  const std::string alive = std::to_string(getpid());
  testsupport::TempDir tmp;
  const std::vector<std::string> leftovers = {"/dev/shm/chnhost." + dead + ".0",
                                              tmp.file("chnhost." + dead + ".buffer.Ab12Cd")};
  const std::vector<std::string> kept = {"/dev/shm/chnhost." + alive + ".7",
                                         tmp.file("chnhost." + alive + ".buffer.Xy34Zw"),
                                         tmp.file("chnhost.notapid.buffer.Qq11Rr")};
  for (const std::string& path : leftovers) testsupport::writeFile(path, "x");
  for (const std::string& path : kept) testsupport::writeFile(path, "x");
  testsupport::RunOptions options = driverEnv("echo");
  options.setEnv["TMPDIR"] = tmp.path();
  const testsupport::RunResult r = testsupport::runProgram({host(), "--script", "run 2; exit", selfPath()}, options);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  for (const std::string& path : leftovers) EXPECT_FALSE(std::filesystem::exists(path)) << path;
  for (const std::string& path : kept) EXPECT_TRUE(std::filesystem::exists(path)) << path;
  std::filesystem::remove(kept[0]);
  // The run's own buffer file carries its id and is gone at its end.
  for (const auto& entry : std::filesystem::directory_iterator(tmp.path())) {
    EXPECT_TRUE(entry.path().filename().string().starts_with("chnhost." + alive) ||
                entry.path().filename().string().starts_with("chnhost.notapid"))
        << entry.path();
  }
}

// What the host shares with its drivers is the user's own: the arena and
// the buffer file are readable and writable by the user alone, whatever the
// umask.
TEST(HostSecurity, TheArenaAndTheBufferFileArePrivateToTheUser) {
  testsupport::TempDir tmp;
  testsupport::RunOptions options = driverEnv("echo");
  options.setEnv["TMPDIR"] = tmp.path();
  testsupport::Background b({"/bin/sh", "-c", "umask 000; exec \"$0\" \"$@\"", host(), "--rate", "200", "--jsonl",
                             selfPath()},
                            options);
  ASSERT_TRUE(b.readLine(10000).has_value());
  struct stat info {};
  ASSERT_EQ(stat(arenaPath(b.pid()).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u) << "the arena";
  int buffers = 0;
  for (const auto& entry : std::filesystem::directory_iterator(tmp.path())) {
    ASSERT_EQ(stat(entry.path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << entry.path();
    ++buffers;
  }
  EXPECT_EQ(buffers, 1) << "one buffer file for the one driver";
  b.signal(SIGINT);
  EXPECT_EQ(b.wait(20000).exitCode, 0);
}

// A reader that goes away (head) ends the run in order like Ctrl+C; a
// stdout that cannot take the values (a full disk) ends it with code 4.
TEST(HostOutput, ClosedPipeEndsTheRunAndAFullDiskIsAnError) {
  struct Case {
    std::string shell;  // runs the host as "$0" "$@"
    int exitCode;
    std::string message;
  };
  const Case cases[] = {
      {"\"$0\" \"$@\" | head -c 1 >/dev/null; exit ${PIPESTATUS[0]}", 0, ""},
      {"exec \"$0\" \"$@\" >/dev/full", 4, "channel-host: cannot write the standard output: No space left on device\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shell);
    const testsupport::RunResult r =
        testsupport::runProgram({"/bin/bash", "-c", c.shell, host(), "--jsonl", selfPath()}, driverEnv("echo"));
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_NE(r.err.find("testdriver: exit after "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("driver 0   pid"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("channel-host summary\n"), std::string::npos) << r.err;
    if (c.message.empty()) {
      EXPECT_EQ(r.err.find("channel-host: "), std::string::npos) << r.err;
    } else {
      EXPECT_TRUE(r.err.ends_with(c.message)) << r.err;
    }
  }
}

// A device that never answers (a terminal nobody speaks on) and a stdout
// that takes nothing: the output's failure is the code.
TEST(HostOutput, AFullStdoutIsCodeFourEvenWhenTheDeviceNeverAnswered) {
  const int terminal = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  ASSERT_EQ(grantpt(terminal), 0);
  ASSERT_EQ(unlockpt(terminal), 0);
  testsupport::RunOptions options;
  options.setEnv["OV_COM1"] = ptsname(terminal);
  const testsupport::RunResult r = testsupport::runProgram(
      {"/bin/bash", "-c", "exec \"$0\" \"$@\" >/dev/full", host(), "--script", "run 3; exit",
       testsupport::binPath("tracker")},
      options);
  close(terminal);
  EXPECT_EQ(r.exitCode, 4) << r.err;
  EXPECT_NE(r.err.find(" (the device never answered)\n"), std::string::npos) << r.err;
  EXPECT_TRUE(r.err.ends_with("channel-host: cannot write the standard output: No space left on device\n")) << r.err;
}

TEST(HostUsage, BadOptionsGiveOneLineWithTheFormAndExitTwo) {
  const std::string driverForm = "; use channel-host [options] [--] DRIVER [DRIVER-ARGS...]";
  const std::string dofsForm = "; use --dofs N, N a whole number from 1 to 1000";
  const std::string step = "bad script step ";
  const std::vector<std::pair<std::vector<std::string>, std::string>> bad = {
      {{}, "no driver program given" + driverForm},
      {{"--bogus", "drv"}, "unknown option --bogus"},
      {{"--dofs", "x", "drv"}, "bad value for --dofs: \"x\"" + dofsForm},
      {{"--dofs"}, "option --dofs needs a value" + dofsForm},
      {{"--rate", "0", "drv"}, "bad value for --rate: \"0\"; use --rate HZ, HZ a number above 0 and at most 100000"},
      {{"--drivers", "0", "drv"}, "bad value for --drivers: \"0\"; use --drivers N, N a whole number from 1 to 100"},
      {{"--dofs", "600", "--drivers", "2", "drv"}, "--first-dof, --dofs and --drivers ask for more than 1000 DOFs"},
      {{"--output", "6", "drv"}, "--output 6 is outside the driver's 6 DOFs"},
      {{"--output", "x=1", "drv"}, "bad value for --output: \"x=1\"; use --output D[=V], D a DOF from 0 to 999 and V a number"},
      {{"--buffered", "6", "drv"}, "--buffered 6 is outside the driver's 6 DOFs"},
      {{"--buffered", "some", "drv"}, "bad value for --buffered: \"some\"; use --buffered D|all, D a DOF from 0 to 999"},
      {{"--names", "a,seventeen-letters", "drv"},
       "--names: \"seventeen-letters\" is longer than 16 characters; use --names A,B,..., each name at most 16 characters"},
      {{"--script", "jump 3", "drv"},
       step + "\"jump 3\": no command \"jump\" (run, idle, buffer, stop, flush, none, dead, take-start, take-stop, recentre, exit, quit)"},
      {{"--script", "recentre sideways", "drv"},
       step + "\"recentre sideways\": the duration \"sideways\" is not N cycles or Ns seconds"},
      {{"--script", "recentre off 2 3", "drv"}, step + "\"recentre off 2 3\": \"3\" follows the duration; a step ends there"},
      {{"--script", "take-start x 1 jpeg", "drv"},
       step + "\"take-start x 1 jpeg\": the take type \"jpeg\" is not one of ascii, binary, compress1, compress2"},
      {{"--script", "take-start x", "drv"},
       step + "\"take-start x\": take-start needs NAME NUMBER ascii|binary|compress1|compress2"},
      {{"--script", "take-start x one ascii", "drv"},
       step + "\"take-start x one ascii\": the take number \"one\" is not a whole number from -2147483648 to 2147483647"},
      {{"--script", "run 3x", "drv"}, step + "\"run 3x\": the duration \"3x\" is not N cycles or Ns seconds"},
      {{"--script", "run 3 4", "drv"}, step + "\"run 3 4\": \"4\" follows the duration; a step ends there"},
      {{"--script", "exit 2", "drv"}, step + "\"exit 2\": exit ends the script and takes nothing after it"},
      {{"--csv", "--jsonl", "drv"}, "choose one of --csv, --jsonl and --quiet"},
      {{"--arena-offset", "65000", "drv"}, "--arena-offset 65000 leaves no room for the arena"},
      {{"--arena-offset", "66", "drv"}, "--arena-offset 66 is not a multiple of 4"},
      {{"--script-file", "/nonexistent/script", "drv"},
       "cannot read script file \"/nonexistent/script\"; use --script-file FILE, a readable file of steps"},
      {{"--script-file", "/", "drv"}, "cannot read script file \"/\"; use --script-file FILE, a readable file of steps"},
      {{"--script", "", "drv"}, "the script has no steps"},
      {{"--script", " ;; \n# only a comment\n;", "drv"}, "the script has no steps"},
      {{"--dofs", "0", "drv"}, "--dofs 0: a driver needs at least one DOF"},
      {{"--dofs", "5000", "drv"}, "value for --dofs too large: \"5000\"" + dofsForm},
      {{"--drivers", "101", "drv"}, "value for --drivers too large: \"101\"; use --drivers N, N a whole number from 1 to 100"},
      {{"--timeout", "99999999999999999999", "drv"},
       "value for --timeout too large: \"99999999999999999999\"; use --timeout MS, MS a whole number from 1 to 3600000"},
      {{"--rate", "1e6", "drv"}, "value for --rate too large: \"1e6\"; use --rate HZ, HZ a number above 0 and at most 100000"},
      {{"--free-run", "2e9", "drv"},
       "value for --free-run too large: \"2e9\"; use --free-run HZ, HZ a number from 0 to 1000000000"},
      {{"--sample-offset", "1e39", "drv"},
       "value for --sample-offset too large: \"1e39\"; use --sample-offset S, S a number from -3.40282e+38 to 3.40282e+38"},
      {{"--timeout", "-5", "drv"}, "bad value for --timeout: \"-5\"; use --timeout MS, MS a whole number from 1 to 3600000"},
      {{"--silent-after", "0", "drv"},
       "bad value for --silent-after: \"0\"; use --silent-after S, S a number of seconds above 0 and at most 3600"},
      {{"--silent-after", "4000", "drv"},
       "value for --silent-after too large: \"4000\"; use --silent-after S, S a number of seconds above 0 and at most "
       "3600"},
  };
  for (const auto& [args, message] : bad) {
    SCOPED_TRACE(message);
    std::vector<std::string> argv{host()};
    argv.insert(argv.end(), args.begin(), args.end());
    const testsupport::RunResult r = testsupport::runProgram(argv);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, "channel-host: " + message + "; see --help\n");
    EXPECT_EQ(r.out, "");
  }
  const testsupport::RunResult help = testsupport::runProgram({host(), "--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_EQ(help.out.rfind("usage: channel-host [options] [--] DRIVER [DRIVER-ARGS...]\n", 0), 0u);
  EXPECT_EQ(help.err, "");
}

// The help's option lines, laid out from the options' table: a short form
// with its help beside it, a long one on a line of its own, the help's
// further lines in its column, two options on one line.
TEST(HostUsage, HelpListsEveryOptionInItsColumn) {
  const testsupport::RunResult help = testsupport::runProgram({host(), "-h"});
  EXPECT_EQ(help.exitCode, 0);
  for (const char* lines : {
           "\n  --dofs N             DOFs per driver (default 6)\n",
           "\n  --osc HOST:PORT[,FORMAT][,OPTION...]\n                       send each cycle's values and pose over OSC to HOST\n",
           // A row's own lines after its help: the live outputs' options after --recentre.
           "\n  --recentre           the first cycle's pose is the live outputs' centre\n"
           "Each OPTION of --osc and --udp, after the address and commas between them:\n"
           "  headtrack            the head-tracking receiver's axes and signs, cm, yaw and\n",
           "\n  --make-take-folders  make the numbered folder (DIR.NNNN) of each take the\n"
           "                       script starts, for the driver's -record DIR/NAME\n",
           "\n  --csv | --jsonl      one machine-readable line per cycle on stdout\n  --quiet              no",
           "\n  --profile FILE       read a run's options and the driver's OV_ settings from\n"
           "                       FILE, one per line (see below); the command line wins\n",
           "\n  --list-devices       list the serial devices here and what stands in a\n",
           "\n  --probe DEVICE       send the tracker's start commands and a poll to DEVICE\n",
           "\n  -h, --help           show this text\n",
       }) {
    EXPECT_NE(help.out.find(lines), std::string::npos) << lines;
  }
  // Every option the parser takes has its line.
  for (const char* option : {"--first-dof", "--output", "--buffered", "--no-stamp", "--sample-offset", "--sync",
                             "--rate", "--fast", "--free-run", "--drivers", "--sim[=ARGS]", "--sim-program",
                             "--timeout", "--script", "--script-file", "--buffer-file", "--names", "--silent-after",
                             "--web", "--web-host", "--udp", "--scale", "--debug-dump", "--arena-offset", "--version"}) {
    EXPECT_NE(help.out.find(std::string("\n  ") + option + " "), std::string::npos) << option;
  }
}

// ---- the serial devices here

// channel-host --list-devices in a mount namespace of its own whose /dev
// holds what setUp makes; skipped where no such namespace can be had.
testsupport::RunResult listDevicesIn(const std::string& setUp) {
  const std::string script = "mount -t tmpfs none /dev && cd /dev && " + setUp + " && exec " + host() +
                             " --list-devices";
  return testsupport::runProgram({"/usr/bin/unshare", "--mount", "--propagation", "private", "sh", "-c", script});
}

// By-id names first, in order; then each family's devices by number, a
// device a by-id name leads to not again; each with what stands in a
// driver's way there.
TEST(HostDevices, ListNamesEachDeviceOnceWithItsVerdict) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace with a /dev of its own";
  if (!std::filesystem::exists("/usr/bin/unshare")) GTEST_SKIP() << "no /usr/bin/unshare for a mount namespace";
  const testsupport::RunResult r = listDevicesIn(
      "mkdir -p serial/by-id && mknod ttyUSB1 c 1 3 && ln -s ../../ttyUSB1 serial/by-id/usb-Maker_Tracker-if00 && "
      "ln -s ../../ttyUSB7 serial/by-id/usb-Maker_Gone-if00 && touch ttyS10 ttyS3 ttyUSBx && mkdir ttyACM0");
  if (r.exitCode != 0 && r.err.starts_with("unshare")) GTEST_SKIP() << "no mount namespace: " << r.err;
  const std::string setDevice = "set OV_COM1 to the tracker's serial device (e.g. OV_COM1=/dev/ttyUSB0)";
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out,
            "/dev/serial/by-id/usb-Maker_Gone-if00: does not exist: connect the tracker and " + setDevice +
                ", or run with --sim\n"
                "/dev/serial/by-id/usb-Maker_Tracker-if00: is not a terminal, so no serial device: " + setDevice + "\n"
                "/dev/ttyACM0: is a folder, not a serial device: " + setDevice + "\n"
                "/dev/ttyS3: is a plain file, not a serial device: " + setDevice + "\n"
                "/dev/ttyS10: is a plain file, not a serial device: " + setDevice + "\n");
  EXPECT_EQ(r.err, "");
  const testsupport::RunResult none = listDevicesIn("true");
  EXPECT_EQ(none.exitCode, 0) << none.err;
  EXPECT_EQ(none.out, "no serial devices here: connect the tracker, or run with --sim\n");
}

// --probe asks a device as the driver does; a simulated tracker answers
// with its record, a silent one does not, one that answers short is told
// apart, and what is no serial device gets the pre-check's verdict.
TEST(HostDevices, ProbeSaysWhetherATrackerAnswersAndWithWhat) {
  testsupport::TempDir dir;
  const std::string asked = " after the start commands f, c and K and a poll P at 9600 baud";
  struct Case {
    std::vector<std::string> simArgs;
    int exitCode;
    std::string said;  // a pattern, after "LINK: "
  };
  const Case cases[] = {
      {{}, 0,
       "a tracker answers: a record of 17 bytes came back" + asked +
           "\n  x -?[0-9]+\\.[0-9]{6}, y -?[0-9]+\\.[0-9]{6}, z -?[0-9]+\\.[0-9]{6}, angle1 -?[0-9]+\\.[0-9]{6}, "
           "angle2 -?[0-9]+\\.[0-9]{6}, angle3 -?[0-9]+\\.[0-9]{6}\n"},
      {{"--fault", "none"}, 6,
       "no answer within 1000 ms" + asked + ": check that the tracker is on and connected here, and its line settings\n"},
      {{"--fault", "short-word"}, 6,
       "only [0-9]+ of a record's 17 bytes came back" + asked + ": the device answers, but not as the tracker does\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.simArgs));
    const std::string link = dir.file("tty");
    std::vector<std::string> sim = {testsupport::binPath("tracker-sim"), "--link", link};
    sim.insert(sim.end(), c.simArgs.begin(), c.simArgs.end());
    testsupport::Background device(sim);
    ASSERT_TRUE(device.readLine(10000).has_value());
    const testsupport::RunResult r = testsupport::runProgram({host(), "--probe", link});
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    EXPECT_TRUE(std::regex_match(r.out, std::regex(link + ": " + c.said))) << r.out;
    EXPECT_EQ(r.err, "");
    device.signal(SIGTERM);
    device.wait(10000);
  }
  const testsupport::RunResult none = testsupport::runProgram({host(), "--probe", "/dev/null"});
  EXPECT_EQ(none.exitCode, 3);
  EXPECT_EQ(none.out, "/dev/null: is not a terminal, so no serial device: set OV_COM1 to the tracker's serial device "
                      "(e.g. OV_COM1=/dev/ttyUSB0)\n");
  const testsupport::RunResult bare = testsupport::runProgram({host(), "--probe"});
  EXPECT_EQ(bare.exitCode, 2);
  EXPECT_EQ(bare.err, "channel-host: option --probe needs a value; use --probe DEVICE, a serial device's path; see --help\n");
}

// ---- a run's set-up in a file

struct ProfileFolder {
  std::filesystem::path path;
  ProfileFolder() {
    char name[] = "/tmp/hostprofile.XXXXXX";
    path = mkdtemp(name);
  }
  ~ProfileFolder() { std::filesystem::remove_all(path); }
  std::string write(const std::string& name, const std::string& text) const {
    std::ofstream(path / name) << text;
    return (path / name).string();
  }
};

size_t countOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The profile gives the options, the driver and its settings; its paths are
// from its own folder; the command line replaces what it names, an option
// of the same kind included (--script over script-file), and the
// environment's setting stands over the profile's.
TEST(HostProfile, OptionsDriverAndSettingsComeFromTheFileTheCommandLineWinning) {
  const ProfileFolder folder;
  folder.write("steps.txt", "run 2\n# the end\nexit\n");
  const std::string profile = folder.write(
      "stage.profile", "# two drivers of four DOFs\n\ndofs 4\ndrivers 2   \njsonl\nfast\nscript-file steps.txt\n"
                       "OV_HOSTTEST_NOTE from the profile\ndriver " + selfPath() + "\n");
  testsupport::RunOptions env = driverEnv("echo");
  env.workDir = "/";
  env.unsetEnv.push_back("OV_HOSTTEST_NOTE");
  const testsupport::RunResult fromFile = testsupport::runProgram({host(), "--profile", profile}, env);
  ASSERT_EQ(fromFile.exitCode, 0) << fromFile.err;
  std::vector<Cycle> cycles = parseCycles(fromFile.out);
  ASSERT_EQ(cycles.size(), 2u) << fromFile.out;
  EXPECT_EQ(cycles[0].dofs.size(), 8u);
  EXPECT_EQ(countOf(fromFile.err, "testdriver: OV_HOSTTEST_NOTE from the profile\n"), 2u) << fromFile.err;

  env.setEnv["OV_HOSTTEST_NOTE"] = "from the environment";
  env.unsetEnv.clear();
  const testsupport::RunResult overridden = testsupport::runProgram(
      {host(), "--drivers", "1", "--profile", profile, "--script", "run 3; exit", selfPath()}, env);
  ASSERT_EQ(overridden.exitCode, 0) << overridden.err;
  cycles = parseCycles(overridden.out);
  ASSERT_EQ(cycles.size(), 3u) << overridden.out;
  EXPECT_EQ(cycles[0].dofs.size(), 4u);
  EXPECT_EQ(countOf(overridden.err, "testdriver: OV_HOSTTEST_NOTE from the environment\n"), 1u) << overridden.err;
  EXPECT_EQ(overridden.err.find("from the profile"), std::string::npos) << overridden.err;
}

TEST(HostProfile, AFaultyProfileGivesOneLineNamingItsLine) {
  const ProfileFolder folder;
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"bogus 1", "\"bogus\" is not an option a profile may hold"},
      {"fast\nhelp", "\"help\" is not an option a profile may hold"},
      {"profile other", "\"profile\" is not an option a profile may hold"},
      {"# stage\ndofs", "option --dofs needs a value; use --dofs N, N a whole number from 1 to 1000"},
      {"\n\ndofs x", "bad value for --dofs: \"x\"; use --dofs N, N a whole number from 1 to 1000"},
      {"fast yes", "--fast takes no value"},
      {"names a,seventeen-letters",
       "--names: \"seventeen-letters\" is longer than 16 characters; use --names A,B,..., each name at most 16 "
       "characters"},
      {"csv\njsonl", "choose one of --csv, --jsonl and --quiet"},
  };
  for (const auto& [text, message] : bad) {
    SCOPED_TRACE(text);
    const std::string profile = folder.write("bad.profile", text + "\n");
    const size_t line = static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    const testsupport::RunResult r = testsupport::runProgram({host(), "--profile", profile, "drv"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, "channel-host: profile \"" + profile + "\" line " + std::to_string(line) + ": " + message +
                         "; see --help\n");
    EXPECT_EQ(r.out, "");
  }
  const testsupport::RunResult missing = testsupport::runProgram({host(), "--profile", "/nonexistent/stage", "drv"});
  EXPECT_EQ(missing.exitCode, 2);
  EXPECT_EQ(missing.err,
            "channel-host: cannot read profile \"/nonexistent/stage\"; use --profile FILE, a readable file of options; "
            "see --help\n");
  const testsupport::RunResult bare = testsupport::runProgram({host(), "--profile"});
  EXPECT_EQ(bare.err, "channel-host: option --profile needs a value; use --profile FILE, a readable file of options; "
                      "see --help\n");
  // Without a driver in the profile or on the command line the usual line.
  const std::string noDriver = folder.write("nodriver.profile", "fast\n");
  const testsupport::RunResult none = testsupport::runProgram({host(), "--profile", noDriver});
  EXPECT_EQ(none.err,
            "channel-host: no driver program given; use channel-host [options] [--] DRIVER [DRIVER-ARGS...]; see "
            "--help\n");
}

// channel-host with its stdout on a pseudo-terminal (stderr to /dev/null):
// everything it drew there, and its exit status.
struct TerminalRun {
  std::string screen;
  bool ended = false;
  int exitCode = -1;
  size_t interruptedAt = std::string::npos;  // how much of the screen had come by the interrupt
};

// rows: the window's height (0 leaves it unset); interrupt: SIGINT once
// the screen holds that text.
TerminalRun runOnTerminal(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                          unsigned short rows = 0, const std::string& interrupt = "") {
  TerminalRun run;
  PlatPty pty{};
  if (!platPtyOpen(&pty)) return run;
  if (rows > 0) {
    winsize size{};
    size.ws_row = rows;
    size.ws_col = 100;
    ioctl(pty.master, TIOCSWINSZ, &size);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, pty.slavePath, O_RDWR | O_NOCTTY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> all{host()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, all[0].c_str(), &actions, nullptr, argv.data(), environ);
  for (const auto& [name, value] : env) unsetenv(name.c_str());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    platPtyClose(&pty);
    return run;
  }
  char buffer[4096];
  bool interrupted = false;
  // Watchdog: the whole run gets 30 s.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    const int n = platPtyRead(pty.master, buffer, sizeof buffer, 100);
    if (n > 0) run.screen.append(buffer, static_cast<size_t>(n));
    if (!interrupted && !interrupt.empty() && run.screen.find(interrupt) != std::string::npos) {
      kill(pid, SIGINT);
      run.interruptedAt = run.screen.size();
      interrupted = true;
    }
    if (!run.ended && waitpid(pid, &status, WNOHANG) == pid) run.ended = true;
    if (run.ended && n <= 0) break;
  }
  if (!run.ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  platPtyClose(&pty);
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST(HostDisplay, TerminalGetsATableRedrawnInPlace) {
  const TerminalRun run =
      runOnTerminal({"--fast", "--dofs", "3", "--script", "run 30; exit", selfPath()}, {{"HOSTTEST_DRIVER", "echo"}});
  const std::string& screen = run.screen;
  ASSERT_TRUE(run.ended) << screen;
  EXPECT_EQ(run.exitCode, 0);
  // The first table, then the last one drawn over it: from the line's start
  // eight lines up, each line cleared and the screen below the table too; what the driver said at its end stands above the last.
  // The table is drawn without line wrap, so a narrow terminal cuts its lines.
  EXPECT_EQ(screen.rfind("\x1b[?7lcycle 1 ", 0), 0u) << screen;
  EXPECT_NE(screen.find("\x1b[J\x1b[?7h\r\x1b[8A[driver 0] testdriver: exit after 30 cycles, 0 sends refused\x1b[K\n"
                        "\x1b[?7lcycle 30         command run       \x1b[K\n"),
            std::string::npos)
      << screen;
  // The time column is the host's clock, which a busy machine moves on.
  EXPECT_TRUE(std::regex_search(
      screen, std::regex("\n     0     1     30\\.000000 +[0-9]+\\.[0-9]{6}        1  input\x1b\\[K\n")))
      << screen;
  EXPECT_NE(screen.find("channel-host summary\n  cycles            : 30\n"), std::string::npos) << screen;
}

// Eight drivers' rows of DOFs do not fit a window of 24 lines: the table
// gives each driver a row, and every driver stays in sight.
TEST(HostDisplay, DriversGetARowEachWhenTheirDofsDoNotFitTheWindow) {
  const TerminalRun run = runOnTerminal({"--fast", "--drivers", "8", "--script", "run 20; exit", selfPath()},
                                        {{"HOSTTEST_DRIVER", "echo"}}, 24);
  ASSERT_TRUE(run.ended) << run.screen;
  EXPECT_EQ(run.exitCode, 0) << run.screen;
  const size_t last = run.screen.rfind("\x1b[?7lcycle ");
  ASSERT_NE(last, std::string::npos) << run.screen;
  const std::string table = run.screen.substr(last, run.screen.find("\x1b[?7h", last) - last);
  EXPECT_NE(table.find("\ndriver  DOFs       values\x1b[K\n"), std::string::npos) << table;
  for (int k = 0; k < 8; ++k) {
    char row[32];
    std::snprintf(row, sizeof row, "\n%6d  %4d-%-4d ", k, 6 * k, 6 * k + 5);
    EXPECT_NE(table.find(row), std::string::npos) << row << table;
  }
  EXPECT_EQ(table.find("more lines"), std::string::npos) << table;
}

// Under a simulator that answers short now and then, every table drawn is
// whole, every line the driver and the simulator wrote stands above one
// with its writer, and the table names the DOFs and the take it records.
TEST(HostDisplay, LiveTableStaysWholeWithEveryChildLineAboveIt) {
  testsupport::TempDir dir;
  std::filesystem::create_directories(dir.file("walk.0001"));
  const TerminalRun run = runOnTerminal(
      {"--fast", "--names", "x,y,z,a,b,c", "--sim=--fault short-word@3", "--script",
       "run 8; take-start walk 1 ascii 12; take-stop 1; exit", testsupport::binPath("tracker"), "-record",
       dir.file("walk.0000/walk")},
      {{"OV_COM1", "/dev/null"}});
  const std::string& screen = run.screen;
  ASSERT_TRUE(run.ended) << screen;
  EXPECT_EQ(run.exitCode, 0) << screen;
  const std::string summaryMark = "channel-host summary\n";
  const size_t summaryAt = screen.find(summaryMark);
  ASSERT_NE(summaryAt, std::string::npos) << screen;
  // Each drawing: from a cursor-up (or the start) to the next one.
  const std::string row = " +0 +[0-5] +-?[0-9]+\\.[0-9]{6} +[0-9]+\\.[0-9]{6} +[01]  input   [xyzabc]\x1b\\[K\n";
  std::string rows;
  for (int i = 0; i < 6; ++i) rows += row;
  const std::regex drawing(
      "((\\[(driver 0|tracker-sim 0)\\] [^\x1b\n]*\x1b\\[K\n)*)"
      "\x1b\\[\\?7lcycle [0-9]+ +command [a-z-]+ *\x1b\\[K\n"
      "rate (-|[0-9]+\\.[0-9]{2} cycles/s)   error reports [0-9]+   "
      "(no take recording|take walk 1 (recording|stopped), [0-9]+ DOF values)\x1b\\[K\n"
      "driver 0 device: (answering, last new value [0-9]+ ms ago|waiting for a first value)\x1b\\[K\n"
      "driver   DOF         value          time  written  type    name\x1b\\[K\n" +
      rows + "(Ctrl\\+C ends the run|the run has ended)\x1b\\[K\n\x1b\\[J\x1b\\[\\?7h\r?");
  const std::string drawn = screen.substr(0, summaryAt);
  std::vector<std::string> drawings;
  for (size_t at = 0; at < drawn.size();) {
    const size_t next = drawn.find("\x1b[11A", at);
    drawings.push_back(drawn.substr(at, next == std::string::npos ? std::string::npos : next - at));
    at = next == std::string::npos ? drawn.size() : next + 5;
  }
  ASSERT_GE(drawings.size(), 1u);
  std::string notes;
  for (const std::string& d : drawings) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(d, m, drawing)) << "a broken drawing:\n" << d;
    if (!m.empty()) notes += m[1].str();
  }
  EXPECT_NE(notes.find("[driver 0] Before Init\x1b[K\n"), std::string::npos) << notes;
  EXPECT_NE(notes.find("[driver 0] Error Reading port\x1b[K\n"), std::string::npos) << notes;
  EXPECT_TRUE(std::regex_search(notes, std::regex("\\[tracker-sim 0\\] tracker-sim: [0-9]+ records in ")))
      << notes;
  // The last drawing counts the take's samples as the file holds them.
  EXPECT_NE(drawings.back().find("take walk 1 stopped, 72 DOF values"), std::string::npos) << drawings.back();
  EXPECT_NE(screen.find("  take walk 1       : " + dir.file("walk.0001/walk") + ": 72 DOF values\n"), std::string::npos)
      << screen;
}

// A line the driver repeats every cycle is written above the table once
// and counted in the table; a line that means a fault stays in the table,
// marked, for the rest of the run.
TEST(HostDisplay, RepeatedDriverLinesAreCountedAndFaultsStayInTheTable) {
  testsupport::TempDir dir;
  const TerminalRun run = runOnTerminal(
      {"--rate", "100", "--sim=--count 20", "--script", "run 10; take-start walk 1 ascii 1.2s; take-stop 1; exit",
       testsupport::binPath("tracker"), "-record", dir.file("walk.0000/walk")},
      {});
  const std::string& screen = run.screen;
  ASSERT_TRUE(run.ended) << screen;
  EXPECT_EQ(run.exitCode, 5) << screen;
  auto count = [&](const std::string& text) {
    size_t n = 0;
    for (size_t at = screen.find(text); at != std::string::npos; at = screen.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("[driver 0] Error Reading port\x1b[K\n"), 1u) << screen;
  // The recorder names its source line; which one it is does not matter here.
  const std::regex nullPointer("\\[driver 0\\] chn_take\\.cpp\\([0-9]+\\): NULL take file pointer\x1b\\[K\n");
  EXPECT_EQ(std::distance(std::sregex_iterator(screen.begin(), screen.end(), nullPointer), std::sregex_iterator()), 1)
      << screen;
  // The README's troubleshooting quotes the line as the recorder prints it.
  std::smatch quoted;
  const std::string readme = testsupport::readFile(std::string(ZEV_SOURCE_DIR) + "/README.md");
  ASSERT_TRUE(std::regex_search(readme, quoted, std::regex("`(chn_take\\.cpp\\([0-9]+\\): NULL take file pointer)`")));
  EXPECT_NE(screen.find("[driver 0] " + quoted[1].str() + "\x1b[K\n"), std::string::npos) << quoted[1] << "\n" << screen;
  const size_t last = screen.rfind("\x1b[?7lcycle ");
  ASSERT_NE(last, std::string::npos);
  const std::string table = screen.substr(last, screen.find("\x1b[?7h", last) - last);
  EXPECT_NE(table.find("take walk 1 stopped, NOT RECORDED (the folder " + dir.file("walk.0001") + " does not exist)"),
            std::string::npos)
      << table;
  EXPECT_NE(table.find("! [driver 0] Could not write to take file "), std::string::npos) << table;
  // The driver says it once per take, and at the stop how often it would have.
  EXPECT_TRUE(std::regex_search(screen, std::regex("\\[driver 0\\] chn_take\\.cpp\\([0-9]+\\): NULL take file pointer: "
                                                   "[1-9][0-9]* more times\x1b\\[K\n")))
      << screen;
  // A span is whole seconds of wall time: the errors fill the 1.2 s take,
  // so at least 1 s, and more on a slow run.
  EXPECT_TRUE(std::regex_search(table, std::regex("\n\\[driver 0\\] Error Reading port x[1-9][0-9]+ in [1-9][0-9]* s\x1b\\[K\n")))
      << table;
  // The device stopped with the simulator: the DOFs are marked.
  EXPECT_NE(table.find("driver 0 device: silent since "), std::string::npos) << table;
  EXPECT_NE(table.find("  input  stale\x1b[K\n"), std::string::npos) << table;
}

// The screen of a program run in a tmux window of 100 by 30: what a user
// sees, not the bytes drawn.
constexpr const char* kTmux = "/usr/bin/tmux";
class TmuxWindow {
 public:
  explicit TmuxWindow(const std::vector<std::string>& command) : socket_("chtest" + std::to_string(getpid())) {
    // The program's exit code is written by the shell that waits for it, in
    // the pane: tmux can mark a pane dead when its terminal closes and learn
    // the exit status only later.
    std::vector<std::string> argv{kTmux,   "-L", socket_, "-f", "/dev/null", "new-session", "-d", "-x", "100", "-y",
                                  "30",    "bash", "-c", "\"$@\"; echo $? > \"$0.tmp\" && mv \"$0.tmp\" \"$0\"",
                                  exitFile_};
    argv.insert(argv.end(), command.begin(), command.end());
    // The window stays when the program ends, with what it showed.
    argv.insert(argv.end(), {";", "set-option", "-g", "remain-on-exit", "on"});
    started_ = testsupport::runProgram(argv).exitCode == 0;
  }
  ~TmuxWindow() { (void)testsupport::runProgram({kTmux, "-L", socket_, "kill-server"}); }
  TmuxWindow(const TmuxWindow&) = delete;
  TmuxWindow& operator=(const TmuxWindow&) = delete;
  bool started() const { return started_; }
  // The window's lines with those scrolled off above it.
  std::string screen() const {
    return testsupport::runProgram({kTmux, "-L", socket_, "capture-pane", "-p", "-S", "-"}).out;
  }
  // The screen once it shows every text (within 20 s), or as it is then.
  std::string waitFor(const std::vector<std::string>& texts) const {
    std::string now;
    for (int i = 0; i < 200; ++i) {
      now = screen();
      if (std::all_of(texts.begin(), texts.end(), [&](const std::string& t) { return now.find(t) != std::string::npos; })) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return now;
  }
  // The program's exit code once it has ended (within 20 s), or -1.
  int exitCode() const {
    for (int i = 0; i < 200; ++i) {
      std::ifstream file(exitFile_);
      int code = -1;
      if (file >> code) return code;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return -1;
  }
  void keys(const std::string& keys) const { (void)testsupport::runProgram({kTmux, "-L", socket_, "send-keys", keys}); }

 private:
  std::string socket_;
  testsupport::TempDir dir_;
  std::string exitFile_ = dir_.file("exit-code");
  bool started_ = false;
};

// A driver that prints a line and then keeps the host waiting for its
// hand-over: the line shows above the table while the host waits, and the
// table, drawn again below it, stays whole.
TEST(HostDisplay, ALineOfADriverSlowToHandOverShowsAboveTheTableAtOnce) {
  if (access(kTmux, X_OK) != 0) GTEST_SKIP() << "tmux is not installed (make deps-test installs it)";
  const TmuxWindow window({"env", "HOSTTEST_DRIVER=talk", "HOSTTEST_AT=5", "OV_COM1=" + freeTerminal(), host(), "--rate",
                           "100", "--timeout", "20000", selfPath()});
  ASSERT_TRUE(window.started());
  const std::string line = "[driver 0] testdriver: waiting on the network";
  const std::string screen = window.waitFor({line, "Ctrl+C ends the run\n\n"});
  window.keys("C-c");
  const size_t said = screen.find(line);
  ASSERT_NE(said, std::string::npos) << screen;
  const size_t table = screen.find("\ncycle ", said);
  ASSERT_NE(table, std::string::npos) << "the table is below the line: " << screen;
  EXPECT_TRUE(std::regex_search(screen.substr(table + 1),
                                std::regex("^cycle [45] +command run *\n[\\s\\S]*\ndriver   DOF  [^\n]*\n"
                                           "(  +0 +[0-5] [^\n]*\n){6}[^\n]*Ctrl\\+C ends the run\n")))
      << screen;
  // Ctrl+C ends the run for all the driver's wait, and the line is still
  // there, above the last table.
  EXPECT_EQ(window.exitCode(), 1);
  const std::string ended = window.screen();
  const size_t kept = ended.find(line);
  ASSERT_NE(kept, std::string::npos) << ended;
  EXPECT_NE(ended.find("\ncycle ", kept), std::string::npos) << ended;
  EXPECT_NE(ended.find("channel-host summary"), std::string::npos) << ended;
}

// A table taller than the window shows its head, how many lines it leaves
// out and its last line, so the redraw always finds its top; after Ctrl+C
// the last redraw starts from the line's start (where the echoed ^C moved
// the cursor on) and clears what is below it.
TEST(HostDisplay, ATableTallerThanTheWindowIsCutAndTheLastRedrawAfterCtrlCIsWhole) {
  const TerminalRun run = runOnTerminal({"--rate", "100", "--dofs", "30", selfPath()},
                                        {{"HOSTTEST_DRIVER", "echo"}, {"HOSTTEST_SET", "30"}}, 12, "cycle 3");
  const std::string& screen = run.screen;
  ASSERT_TRUE(run.ended) << screen;
  ASSERT_NE(run.interruptedAt, std::string::npos) << screen;
  EXPECT_EQ(run.exitCode, 0) << screen;
  const size_t summaryAt = screen.find("channel-host summary\n");
  ASSERT_NE(summaryAt, std::string::npos) << screen;
  // Every drawing: eleven lines, the head of the table (nine), how many of its
  // 35 it leaves out, its last line.
  const std::regex drawing("\x1b\\[\\?7l((?:[^\n]*\n){11})\x1b\\[J\x1b\\[\\?7h");
  const std::string drawn = screen.substr(0, summaryAt);
  size_t drawings = 0;
  std::string last;
  for (auto it = std::sregex_iterator(drawn.begin(), drawn.end(), drawing); it != std::sregex_iterator(); ++it) {
    ++drawings;
    last = (*it)[1].str();
    EXPECT_NE(last.find("\n... 25 more lines: the window is too low for the table\x1b[K\n"), std::string::npos) << last;
  }
  EXPECT_GE(drawings, 2u) << drawn;
  EXPECT_EQ(drawn.find("\x1b[?7l", 0), 0u) << "nothing but drawings: " << drawn;
  EXPECT_NE(last.rfind("the run has ended\x1b[K\n"), std::string::npos) << last;
  // The last drawing goes back up from the line's start.
  const size_t lastUp = drawn.rfind("\r\x1b[11A");
  ASSERT_NE(lastUp, std::string::npos) << drawn;
  EXPECT_GT(lastUp, run.interruptedAt > 0 ? run.interruptedAt - 1 : 0);
}

// ---- the tracker with its simulator

float scaled(int16_t word, uint32_t factorBits) {
  return static_cast<float>(static_cast<double>(word) * static_cast<double>(std::bit_cast<float>(factorBits)));
}

TEST(HostTracker, ValuesArriveExactlyAsTheSimulatorsWordsScaled) {
  testsupport::TempDir dir;
  const std::vector<std::vector<int16_t>> rows = {
      {0, 1, -1, 100, 200, 300}, {32767, -32768, 12345, -32768, 32767, -1}, {-2, 7, 99, 5, -5, 16384}};
  std::string replay = "# words\n";
  for (const auto& row : rows) {
    for (int16_t w : row) replay += std::to_string(w) + " ";
    replay += "\n";
  }
  testsupport::writeFile(dir.file("words.txt"), replay);
  const testsupport::RunResult r = testsupport::runProgram(
      {host(), "--fast", "--jsonl", "--sim=--replay " + dir.file("words.txt"), "--script", "run 7; exit",
       testsupport::binPath("tracker")});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::vector<Cycle> cycles = parseCycles(r.out);
  ASSERT_EQ(cycles.size(), 7u);
  constexpr uint32_t kPosition = 0x3B02F6C9;
  constexpr uint32_t kAngle = 0x3BE52FDE;
  for (size_t i = 0; i < cycles.size(); ++i) {
    const std::vector<int16_t>& w = rows[i % rows.size()];
    const std::vector<float> expected = {scaled(w[0], kPosition), scaled(w[1], kPosition), scaled(w[2], kPosition),
                                         scaled(w[4], kAngle),    scaled(w[3], kAngle),    scaled(w[5], kAngle)};
    ASSERT_EQ(cycles[i].dofs.size(), 6u);
    for (size_t d = 0; d < 6; ++d) {
      EXPECT_EQ(cycles[i].dofs[d].value, expected[d]) << "cycle " << i + 1 << " dof " << d;
      EXPECT_EQ(cycles[i].dofs[d].written, 1);
    }
  }
  EXPECT_NE(r.err.find("driver 0   pid"), std::string::npos);
  EXPECT_NE(r.err.find("exited with code 0"), std::string::npos) << r.err;
}

TEST(HostTracker, BufferedDofsReachTheBufferFileOnFlush) {
  // Two buffering periods, a stop between them, then a flush: each buffered
  // DOF holds both markers and the values of the five buffering cycles.
  testsupport::TempDir dir;
  const std::vector<std::vector<int16_t>> rows = {
      {10, 0, 0, 1000, 0, 0}, {20, 0, 0, 2000, 0, 0}, {30, 0, 0, 3000, 0, 0}};
  std::string replay;
  for (const auto& row : rows) {
    for (int16_t w : row) replay += std::to_string(w) + " ";
    replay += "\n";
  }
  testsupport::writeFile(dir.file("words.txt"), replay);
  const std::string bufferFile = dir.file("buffered.txt");
  const testsupport::RunResult r = testsupport::runProgram(
      {host(), "--fast", "--quiet", "--buffered", "0", "--buffered", "4", "--buffer-file", bufferFile,
       "--sim=--replay " + dir.file("words.txt"), "--script", "run 2; buffer 3; stop 1; buffer 2; flush 1; exit",
       testsupport::binPath("tracker")});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Cycle i (from 0) carries row i % 3; buffering runs in cycles 2-4 and 6-7.
  auto block = [&](int dof, uint32_t factorBits, size_t word) {
    std::string text = "DOF " + std::to_string(dof) + " 7\n";
    for (int cycle : {-1, 2, 3, 4, -1, 6, 7}) {
      if (cycle < 0) {
        text += "-123.456 -123.456\n";
        continue;
      }
      char value[64];
      std::snprintf(value, sizeof value, "%g ", static_cast<double>(scaled(rows[static_cast<size_t>(cycle) % 3][word], factorBits)));
      text += value;
      text += "T\n";
    }
    return text;
  };
  // Times are the host's clock: compare them by shape, the rest to the byte.
  std::string got = testsupport::readFile(bufferFile);
  std::string shaped;
  for (size_t at = 0; at < got.size();) {
    const size_t nl = got.find('\n', at);
    std::string line = got.substr(at, nl - at);
    const size_t blank = line.find(' ');
    if (line.rfind("DOF ", 0) != 0 && blank != std::string::npos && line.substr(blank + 1) != "-123.456") {
      const std::string time = line.substr(blank + 1);
      EXPECT_EQ(time.find_first_not_of("0123456789.e-"), std::string::npos) << line;
      line = line.substr(0, blank + 1) + "T";
    }
    shaped += line + "\n";
    at = nl + 1;
  }
  EXPECT_EQ(shaped, "2\n" + block(0, 0x3B02F6C9, 0) + block(4, 0x3BE52FDE, 3));
}

TEST(HostTracker, TrackerWithoutItsDeviceFailsStartUp) {
  testsupport::RunOptions options;
  options.setEnv["OV_COM1"] = "/nonexistent/tty";
  const testsupport::RunResult r =
      testsupport::runProgram({host(), "--script", "run 3; exit", testsupport::binPath("tracker")}, options);
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_NE(r.err.find("failed start-up: exited with code 1\n"), std::string::npos) << r.err;
}

// ---- what a run recorded, and why a start-up failed

// Every take and flush asked for is read back; one whose file is missing
// makes the run fail with code 5 and says why, a present one counts its
// samples (ten cycles of six DOFs).
TEST(HostRecordings, EachTakeAndFlushAskedForIsReadBackAndAMissingOneFailsTheRun) {
  testsupport::TempDir dir;
  std::filesystem::create_directories(dir.file("walk.0001"));
  const std::string take1 = dir.file("walk.0001/walk");
  const std::string take2 = dir.file("walk.0002/walk");
  struct Case {
    std::vector<std::string> options;
    int exitCode;
    std::vector<std::string> summaryLines;
    std::string errorLine;  // the run's last line on stderr, when it fails
  };
  const std::string missingBuffer = dir.file("none/buffered.txt");
  const Case cases[] = {
      {{"--script", "run 2; take-start walk 1 ascii 10; take-stop 1; exit"},
       0,
       {"  take walk 1       : " + take1 + ": 60 DOF values\n"},
       ""},
      {{"--script", "run 2; take-start walk 1 binary 10; take-stop 1; take-start walk 2 ascii 3; take-stop 1; exit"},
       5,
       {"  take walk 1       : " + take1 + ": 60 DOF values\n",
        "  take walk 2       : " + take2 + ": not written (the folder " + dir.file("walk.0002") + " does not exist)\n"},
       "channel-host: take walk 2: " + take2 + ": not written (the folder " + dir.file("walk.0002") +
           " does not exist)\n"},
      {{"--buffered", "all", "--buffer-file", missingBuffer, "--script", "run 2; buffer 3; flush; exit"},
       5,
       {"  flush, driver 0   : " + missingBuffer + ": not written (the folder " + dir.file("none") +
        " does not exist)\n"},
       "channel-host: flush, driver 0: " + missingBuffer + ": not written (the folder " + dir.file("none") +
           " does not exist)\n"},
      {{"--buffered", "0", "--buffer-file", dir.file("buffered.txt"), "--script", "run 2; buffer 3; flush; exit"},
       0,
       {"  flush, driver 0   : " + dir.file("buffered.txt") + ": 3 DOF values\n"},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options.back());
    std::vector<std::string> argv{host(), "--fast", "--sim", "--quiet"};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    for (const std::string& a : {testsupport::binPath("tracker"), std::string("-record"), dir.file("walk.0000/walk")}) {
      argv.push_back(a);
    }
    const testsupport::RunResult r = testsupport::runProgram(argv);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    for (const std::string& line : c.summaryLines) EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
    if (!c.errorLine.empty()) {
      EXPECT_NE(r.err.find(c.errorLine), std::string::npos) << r.err;
    }
    EXPECT_EQ(r.err.find("channel-host: take walk 1"), std::string::npos) << r.err;
  }
}

// A driver that fails start-up left its report in the arena: channel-host
// shows it with its meaning and what to do.
TEST(HostFailures, StartUpFailureShowsTheDriversReportAndWhatToDo) {
  struct Case {
    std::string description;  // tracker.drv beside the copy; none when empty
    std::string report;
    std::string hint;
  };
  const Case cases[] = {
      {"", "error 15 (flags 7): the description file is not readable", "tracker.drv must stand beside the program"},
      {"no keyword here\n", "error 17 (flags 5): the \"CHANNEL_DRIVER\" keyword was not found",
       "tracker.drv beside the program must begin with CHANNEL_DRIVER and a version number"},
      {"CHANNEL_DRIVER\n", "error 18 (flags 5): the number after the keyword could not be read",
       "tracker.drv beside the program must begin with CHANNEL_DRIVER and a version number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.report);
    testsupport::TempDir dir;
    const std::string tracker = dir.file("tracker");
    std::filesystem::copy_file(testsupport::binPath("tracker"), tracker);
    if (!c.description.empty()) testsupport::writeFile(dir.file("tracker.drv"), c.description);
    testsupport::RunOptions options;
    // The start-up fails before the port: the device is never opened.
    options.setEnv["OV_COM1"] = freeTerminal();
    const testsupport::RunResult r = testsupport::runProgram({host(), "--script", "run 3; exit", tracker}, options);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "Before Init\nchannel-host: driver 0 (" + tracker + ") failed start-up: exited with code 1\n" +
                         "channel-host: driver 0: " + c.report + "\nchannel-host: " + c.hint + "\n");
  }
}

// Without --sim and OV_COM1 the driver opens the machine's first serial
// line: channel-host says so before it starts the driver.
TEST(HostFailures, WithoutSimOrDeviceTheDefaultDeviceIsNamedFirst) {
  testsupport::RunOptions options = driverEnv("echo");
  options.setEnv.erase("OV_COM1");
  options.unsetEnv.push_back("OV_COM1");
  const testsupport::RunResult r =
      testsupport::runProgram({host(), "--quiet", "--script", "run 1; exit", selfPath()}, options);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err.rfind("channel-host: neither --sim nor OV_COM1 given: the driver's COM1 is /dev/ttyS0\n", 0), 0u)
      << r.err;
  const testsupport::RunResult named =
      testsupport::runProgram({host(), "--quiet", "--script", "run 1; exit", selfPath()}, driverEnv("echo"));
  EXPECT_EQ(named.err.find("neither --sim nor OV_COM1"), std::string::npos) << named.err;
}

// Before a driver that opens its port starts, channel-host says what is
// wrong with the device COM1 names; a driver in a mode that opens no port
// here gets no word about COM1.
TEST(HostDevice, WhatIsWrongWithTheDriversDeviceIsSaidBeforeItStarts) {
  testsupport::TempDir dir;
  const std::string plain = dir.file("plain");
  testsupport::writeFile(plain, "");
  const std::string said = "channel-host: the driver's COM1, " + plain +
                           ", is a plain file, not a serial device: set OV_COM1 to the tracker's serial device "
                           "(e.g. OV_COM1=/dev/ttyUSB0)\n";
  struct Case {
    std::vector<std::string> driverArgs;
    bool opensPort;
    std::string starting;  // what the run says while the driver starts
  };
  const Case cases[] = {
      {{}, true, ""},
      {{"-mode", "BROADCAST", "26100"}, true, ""},
      {{"-mode", "listen", "stage", "26100"}, false, ""},
      {{"-mode", "LOCAL_SERVER", "stage", "0", "cus", "tcp", "/opt/", "tracker"}, false,
       "channel-host: driver 0 starting: waiting for the remote half on stage\n"},
      {{"-mode", "TEST_SERVER", "stage", "0", "cus", "tcp", "/opt/", "tracker"}, false, ""},
      {{"-OV_MENU"}, false, ""},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  // This machine's own name: the driver runs here, without a remote half;
  // localhost is another machine to the driver and goes through the remote shell.
  char self[256] = {};
  addrinfo* found = nullptr;
  if (gethostname(self, sizeof self - 1) == 0 && getaddrinfo(self, nullptr, nullptr, &found) == 0) {
    freeaddrinfo(found);
    all.push_back({{"-mode", "LOCAL_SERVER", self, "0", "cus", "tcp", "/opt/", "tracker"}, false,
                   std::string("channel-host: driver 0 starting: ") + self +
                       " is this machine, so the driver runs here without a remote half\n"});
  }
  all.push_back({{"-mode", "LOCAL_SERVER", "localhost", "0", "cus", "tcp", "/opt/", "tracker"}, false,
                 "channel-host: driver 0 starting: waiting for the remote half on localhost\n"});
  for (const Case& c : all) {
    std::vector<std::string> argv = {host(), "--quiet", selfPath()};
    argv.insert(argv.end(), c.driverArgs.begin(), c.driverArgs.end());
    SCOPED_TRACE(testing::PrintToString(c.driverArgs));
    const testsupport::RunResult r = testsupport::runProgram(argv, driverEnv("fail", {{"OV_COM1", plain}}));
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(r.err.rfind((c.opensPort ? said : "") + c.starting + "testdriver: no device here\n", 0), 0u) << r.err;
    testsupport::RunOptions unset = driverEnv("fail");
    unset.setEnv.erase("OV_COM1");
    unset.unsetEnv.push_back("OV_COM1");
    const testsupport::RunResult none = testsupport::runProgram(argv, unset);
    EXPECT_EQ(none.err.find("neither --sim nor OV_COM1") != std::string::npos, c.opensPort) << none.err;
    if (!c.opensPort) {
      EXPECT_EQ(none.err.find("COM1"), std::string::npos) << none.err;
    }
  }
}

// Two drivers of one run on one device: channel-host says the device is in
// use before the second starts, and the second fails as for a port that
// cannot be opened.
TEST(HostDevice, SecondDriverOnADeviceInUseIsToldAndFails) {
  PlatPty pty{};
  ASSERT_TRUE(platPtyOpen(&pty));
  const std::string device = pty.slavePath;
  testsupport::RunOptions options;
  options.setEnv["OV_COM1"] = device;
  const testsupport::RunResult r = testsupport::runProgram(
      {host(), "--quiet", "--drivers", "2", "--script", "run 1; exit", testsupport::binPath("tracker")}, options);
  platPtyClose(&pty);
  EXPECT_EQ(r.exitCode, 1) << r.err;
  const std::string inUse = "channel-host: the driver's COM1, " + device +
                            ", is in use by another program (another driver?): end it first; fuser -v " + device +
                            " names it\n";
  const size_t said = r.err.find(inUse);
  ASSERT_NE(said, std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("channel-host: the driver's COM1, "), said) << "driver 0 found the device free\n" << r.err;
  const size_t failed = r.err.find("can't open " + device + "\n", said);
  EXPECT_NE(failed, std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Couldn't open port\nchannel-host: driver 1 (" + testsupport::binPath("tracker") +
                       ") failed start-up: exited with code 1\n", failed),
            std::string::npos)
      << r.err;
}

// Each value is printed in the shortest form that reads back as the same
// float, in CSV as in JSON.
TEST(HostOutput, NumbersAreInTheirShortestRoundTripForm) {
  testsupport::TempDir dir;
  testsupport::writeFile(dir.file("words.txt"), "3 -7 12345 1 -32768 32767\n");
  const std::vector<int16_t> w = {3, -7, 12345, 1, -32768, 32767};
  constexpr uint32_t kPosition = 0x3B02F6C9;
  constexpr uint32_t kAngle = 0x3BE52FDE;
  const std::vector<float> expected = {scaled(w[0], kPosition), scaled(w[1], kPosition), scaled(w[2], kPosition),
                                       scaled(w[4], kAngle),    scaled(w[3], kAngle),    scaled(w[5], kAngle)};
  auto shortest = [](float v) {
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, v);
    return std::string(text, result.ptr);
  };
  for (const std::string kind : {"--csv", "--jsonl"}) {
    SCOPED_TRACE(kind);
    const testsupport::RunResult r =
        testsupport::runProgram({host(), "--fast", kind, "--sim=--replay " + dir.file("words.txt"), "--script",
                                 "run 2; exit", testsupport::binPath("tracker")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    for (size_t d = 0; d < expected.size(); ++d) {
      const std::string text = shortest(expected[d]);
      const std::string field = kind == "--csv" ? "," + text + "," : "\"value\":" + text + ",";
      EXPECT_NE(r.out.find(field), std::string::npos) << "dof " << d << " " << text << "\n" << r.out;
    }
  }
  EXPECT_EQ(shortest(0.006f), "0.006");
}

}  // namespace
