// channel-host against the simulated tracker: a device that answers, falls
// silent or never answers says so in the table, the JSON lines and the
// summary, and a run whose device delivered nothing at its end fails.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace {

std::string host() { return testsupport::binPath("channel-host"); }

testsupport::RunResult runTracker(const std::vector<std::string>& options) {
  std::vector<std::string> argv{host()};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(testsupport::binPath("tracker"));
  return testsupport::runProgram(argv);
}

// The summary's line for driver 0's values, without its end.
std::string valuesLine(const std::string& summary) {
  const std::string mark = "  values, driver 0  : ";
  const size_t at = summary.find(mark);
  if (at == std::string::npos) return "";
  return summary.substr(at, summary.find('\n', at) - at);
}

TEST(HostDeviceStatus, ARunWhoseDeviceDeliveredNothingAtItsEndFailsWithCodeSix) {
  struct Case {
    const char* what;
    std::vector<std::string> options;
    int exitCode;
    std::string values;     // the summary's line, as a pattern
    std::string errorLine;  // on stderr when the run fails, as a pattern
  };
  const Case cases[] = {
      {"a device that answers", {"--sim", "--rate", "100", "--quiet", "--script", "run 40; exit"}, 0,
       "  values, driver 0  : 40 of 40 cycles had new values", ""},
      {"a device that never answers", {"--sim=--fault none", "--quiet", "--script", "run 2s; exit"}, 6,
       "  values, driver 0  : 0 of [0-9]+ cycles had new values; the device never answered",
       "channel-host: driver 0: no new value in [0-9]+ cycles \\(the device never answered\\)\n"},
      {"a device that stops after 20 records",
       {"--sim=--count 20", "--rate", "100", "--quiet", "--script", "run 2s; exit"}, 6,
       "  values, driver 0  : 20 of [0-9]+ cycles had new values; they stopped at 0\\.[0-9]{3} s",
       "channel-host: driver 0: no new value since 0\\.[0-9]{3} s \\(the device stopped answering\\)\n"},
      {"stopped, but not for longer than --silent-after",
       {"--sim=--count 20", "--rate", "100", "--silent-after", "30", "--quiet", "--script", "run 1s; exit"}, 0,
       "  values, driver 0  : 20 of [0-9]+ cycles had new values", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const testsupport::RunResult r = runTracker(c.options);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_TRUE(std::regex_match(valuesLine(r.out), std::regex(c.values))) << r.out;
    if (c.errorLine.empty()) {
      EXPECT_EQ(r.err.find("no new value"), std::string::npos) << r.err;
    } else {
      EXPECT_TRUE(std::regex_search(r.err, std::regex(c.errorLine))) << r.err;
    }
  }
}

// Each JSON line carries the device's state and the time since its last
// new value; once the simulator stops, the state turns silent at the
// setting and says since when.
TEST(HostDeviceStatus, JsonLinesCarryTheDeviceStateAndTheTimeSinceTheLastNewValue) {
  const testsupport::RunResult r =
      runTracker({"--sim=--count 30", "--rate", "100", "--silent-after", "0.3", "--jsonl", "--script", "run 1s; exit"});
  EXPECT_EQ(r.exitCode, 6) << r.err;
  const std::regex device("\"devices\":\\[\\{\"driver\":0,\"state\":\"(answering|silent)\",\"msSinceNew\":([0-9]+),"
                          "\"silentSince\":(null|[0-9]+\\.[0-9]{3})\\}\\]");
  int answering = 0;
  int silent = 0;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, device)) << line;
    const long since = std::stol(m[2].str());
    if (m[1] == "answering") {
      ++answering;
      EXPECT_LE(since, 300) << line;
      EXPECT_EQ(m[3], "null") << line;
    } else {
      ++silent;
      // Silent past 300 ms, shown in whole milliseconds: 300.4 ms shows as 300.
      EXPECT_GE(since, 300) << line;
      EXPECT_NE(m[3], "null") << line;
    }
  }
  EXPECT_GE(answering, 30) << r.out;
  EXPECT_GT(silent, 0) << r.out;
}

// ---- takes: whether the driver writes the file is known within a cycle

struct TakeCase {
  const char* what;
  std::vector<std::string> options;  // before the driver
  std::vector<std::string> driverArgs;
  int exitCode;
  std::vector<std::string> outLines;  // each found in stdout (the tables, then the summary)
  std::vector<std::string> errLines;  // each found in stderr
};

TEST(HostTakeStatus, ATakeThatIsNotBeingWrittenSaysSoAtOnceAndFailsTheRun) {
  testsupport::TempDir dir;
  const std::string record = dir.file("walk.0000/walk");
  const std::string folder1 = dir.file("walk.0001");
  // The table is printed once a second while the take runs, and at the end.
  const std::string script = "run 2; take-start walk 1 ascii 1.5s; take-stop 1; exit";
  const TakeCase cases[] = {
      {"no -record",
       {"--sim", "--rate", "100", "--script", script},
       {},
       5,
       {"take walk 1 NOT RECORDED (the driver was not given -record)\n",
        "take walk 1 stopped, NOT RECORDED (the driver was not given -record)\n",
        "  take walk 1       : not recorded: the driver was not given -record\n"},
       {"channel-host: take walk 1 NOT RECORDED: the driver was not given -record\n",
        "channel-host: take walk 1: not recorded: the driver was not given -record\n"}},
      {"its folder missing",
       {"--sim", "--rate", "100", "--script", script},
       {"-record", record},
       5,
       {"take walk 1 NOT RECORDED (the folder " + folder1 + " does not exist)\n",
        "take walk 1 stopped, NOT RECORDED (the folder " + folder1 + " does not exist)\n"},
       {"channel-host: take walk 1 NOT RECORDED: the folder " + folder1 + " does not exist\n"}},
      {"its folder made by --make-take-folders",
       {"--sim", "--rate", "100", "--make-take-folders", "--script",
        "run 2; take-start walk 1 ascii 3; take-stop 1; take-start walk 3 binary 2; take-stop 1; exit"},
       {"-record", record},
       0,
       {"take walk 3 stopped, 12 DOF values\n", "  take walk 1       : " + dir.file("walk.0001/walk") + ": 18 DOF values\n",
        "  take walk 3       : " + dir.file("walk.0003/walk") + ": 12 DOF values\n"},
       {"channel-host: made the take folder " + folder1 + "\n",
        "channel-host: made the take folder " + dir.file("walk.0003") + "\n"}},
  };
  for (const TakeCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(folder1);
    std::vector<std::string> argv{host()};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    argv.push_back(testsupport::binPath("tracker"));
    argv.insert(argv.end(), c.driverArgs.begin(), c.driverArgs.end());
    const testsupport::RunResult r = testsupport::runProgram(argv);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    for (const std::string& line : c.outLines) EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
    for (const std::string& line : c.errLines) EXPECT_NE(r.err.find(line), std::string::npos) << line << r.err;
    if (c.exitCode == 0) {
      EXPECT_EQ(r.out.find("NOT RECORDED"), std::string::npos) << r.out;
    }
  }
}

// ---- starting

// Whether process pid still runs (a zombie has ended).
bool running(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Ctrl+C while a remote driver's host half waits for its device half: the
// run ends at once, and the remote shell it started (here one that never
// starts the device half) ends with it instead of holding the driver's
// output pipe open for its life.
TEST(HostStarting, CtrlCWhileARemoteDriverStartsEndsItsWholeProcessGroupAtOnce) {
  testsupport::TempDir dir;
  const std::string rsh = dir.file("rsh");
  testsupport::writeFile(rsh, "#!/bin/sh\necho $$ > " + dir.file("rsh.pid") + "\nexec sleep 60\n");
  std::filesystem::permissions(rsh, std::filesystem::perms::owner_all);
  testsupport::RunOptions options;
  options.setEnv["OV_DRIVER_RSH"] = rsh;
  options.timeoutMs = 60000;
  // --web: the drivers' lines are read through a pipe the remote shell inherits.
  testsupport::Background run({host(), "--sim", "--quiet", "--web", "0", testsupport::binPath("tracker"), "-mode",
                               "LOCAL_SERVER", "localhost", "2000", "DRIVER_NO_CUS_FILE", "tcp", "/bin/", "tracker"},
                              options);
  int shell = 0;
  for (int i = 0; i < 200 && shell == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ifstream(dir.file("rsh.pid")) >> shell;
  }
  ASSERT_GT(shell, 0) << "the remote shell was not started";
  run.signal(SIGINT);
  // Well before the device half's 10 s or the shell's 60 s: a hang fails here.
  const testsupport::RunResult r = run.wait(5000);
  ASSERT_FALSE(r.timedOut) << r.err;
  EXPECT_EQ(r.exitCode, 3) << r.err;
  EXPECT_NE(r.err.find("channel-host: driver 0 starting: waiting for the remote half on localhost\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("channel-host: interrupted while driver 0 was starting; "), std::string::npos) << r.err;
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = !running(shell);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone) << "the remote shell " << shell << " outlived the run";
  if (!gone) kill(shell, SIGKILL);
}

}  // namespace
