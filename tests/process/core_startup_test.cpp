// Start-up of the real tracker program: the notice without the marker, the
// usage text, -OV_MENU, the modes out of service, the argument dump, and
// Ctrl+Break in a running TEST-mode driver. Exit codes and standard error
// are compared byte for byte.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "tests/driver_sim.h"
#include "tests/support/process.h"

namespace {

using testsupport::binPath;
using testsupport::RunOptions;
using testsupport::RunResult;

// How long a start or an end may take on a busy machine before a test gives up.
constexpr int kPatienceMs = 30000;

RunOptions quietOptions() {
  RunOptions options;
  options.unsetEnv = {"OV_DRIVER_REMOTE_DEBUG", "OV_LINKTAB_DEBUG", "OV_CHNL_ARENA_NAME", "OV_LOCATION"};
  options.timeoutMs = kPatienceMs;
  return options;
}

RunResult runTracker(std::vector<std::string> args, const RunOptions& options = quietOptions()) {
  args.insert(args.begin(), binPath("tracker"));
  return testsupport::runProgram(args, options);
}

std::string words(const std::vector<std::string>& args) {
  std::string joined;
  for (const std::string& a : args) joined += "[" + a + "]";
  return joined;
}

int currentYear() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local.tm_year + 1900;
}

std::string bannerAndNotice(const std::string& program) {
  return "\n" + program + " 3.8 (current) - Channel Driver\n" + "Copyright (1990-" +
         std::to_string(currentYear()) +
         ") the channel driver kit developers. All rights reserved.\n"
         "This executable cannot normally be run as a standalone program.  It is\n"
         "a channel driver and should be executed from within ORVANTIS 3D.\n\n"
         "The channel utility of ORVANTIS connects outside processes and devices\n"
         "to ORVANTIS, so that animation can be recorded in real time from motion,\n"
         "voice, music or any other signal.  Each connection is made by a channel\n"
         "driver.  An input channel driver acquires animation from a process and\n"
         "sends it to ORVANTIS; an output channel driver acquires data from\n"
         "ORVANTIS and uses it in any manner, for example to control an outside\n"
         "device; an input/output channel driver does both.  ORVANTIS starts its\n"
         "drivers itself, with the arguments they need.\n"
         "\n"
         "The ORVANTIS documentation tells more about the channel utility and\n"
         "about each of the individual channel drivers.\n";
}

std::string usage(const std::string& program) {
  return "Usage : " + program +
         " -OV_RUN [-mode (one of..) ]\n"
         "\tSTANDARD\t\t(the normal - no args)\n\n"
         "\tLOCAL_SERVER <remote_mach> <suggest_port>\n"
         "\t\t<config_file> <protocol[udp|tcp]>\n"
         "\t\t<driver_dir> <driver_name>\n\n"
         "\tREMOTE_CLIENT\t<server_mach> <port>\n"
         "\t\t<protocol[udp|tcp]>\n\n"
         "\tBROAD_LOCAL\t <port>\n\n"
         "\tLISTEN\t <machine_name> <port>\n\n"
         "Standalone modes :\n"
         "\tTEST_SERVER (same args as LOCAL_SERVER\n"
         "\t( This does the same as the LOCAL_SERVER,\n"
         "\t  but does NO comms with orva at all    ).\n\n"
         "\tBROADCAST\t <port>\n\n"
         "\tTEST - standalone test\n\n"
         "Example of usage :\n\t" +
         program + " -mode BROADCAST 2000\n";
}

struct Case {
  std::vector<std::string> args;
  int exitCode;
  std::string err;
};

void expectRuns(const std::vector<Case>& cases, const RunOptions& options = quietOptions()) {
  for (const Case& c : cases) {
    SCOPED_TRACE(words(c.args));
    const RunResult r = runTracker(c.args, options);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(r.out, "Before Init\n");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(TrackerStartUp, WithoutTheMarkerSecondThePublicNoticeAndCodeOne) {
  const std::string notice = bannerAndNotice(binPath("tracker"));
  expectRuns({
      {{}, 1, notice},
      {{"-ov_run"}, 1, notice},
      {{"-OV_RUNX"}, 1, notice},
      {{"-mode", "-OV_RUN", "TEST"}, 1, notice},
      {{"x", "-OV_RUN", "-mode", "TEST"}, 1, notice},
  });
}

TEST(TrackerStartUp, HelpPrintsTheUsageAndEndsWithCodeZero) {
  const std::string text = usage(binPath("tracker"));
  expectRuns({
      {{"-OV_RUN", "-h"}, 0, text},
      {{"-OV_RUN", "-help"}, 0, text},
      {{"-OV_RUN", "word", "-hx", "-mode", "STANDALONE"}, 0, text},
  });
}

TEST(TrackerStartUp, MenuEndsWithCodeZeroBeforeTheModeIsLookedAt) {
  expectRuns({
      {{"-OV_RUN", "-OV_MENU", "-mode", "TEST"}, 0, ""},
      {{"-OV_RUN", "-OV_MENU", "-mode", "STANDALONE"}, 0, ""},
      {{"-OV_RUN", "-OV_MENU", "-h"}, 0, ""},
  });
}

TEST(TrackerStartUp, ModesNotInServiceEndWithCodeTwenty) {
  const std::string standalone = "-=-=-= Standalone driver -=-=-\n     NOT YET IN SERVICE\n";
  const std::string debug = "-=-=-= Debugging driver -=-=-\n     NOT YET IN SERVICE\n";
  expectRuns({
      {{"-OV_RUN", "-mode", "STANDALONE"}, 20, standalone},
      {{"-OV_RUN", "-mode", "standalone", "1"}, 20, standalone},
      {{"-OV_RUN", "-mode", "DEBUG"}, 20, debug},
  });
}

TEST(TrackerStartUp, RemoteDebugDumpsTheArgumentsEvenWhenZero) {
  RunOptions options = quietOptions();
  options.setEnv["OV_DRIVER_REMOTE_DEBUG"] = "0";
  expectRuns({{{"-OV_RUN", "-mode", "DEBUG", "a b"}, 20,
               "\n~~~~" + binPath("tracker") +
                   " (DEBUG):\n\t-OV_RUN\n\t-mode\n\tDEBUG\n\ta b\n~~~~ (DEBUG)\n"
                   "-=-=-= Debugging driver -=-=-\n     NOT YET IN SERVICE\n"}},
             options);
}

// A TEST-mode tracker on a simulated device, its stderr going to a file so
// that the test sees how far it got before it sends Ctrl+Break (SIGQUIT).
class CtrlBreak : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = drivertest::startSim({});
    ASSERT_FALSE(sim_.path.empty());
    ASSERT_EQ(mkfifo(input_.c_str(), 0600), 0);
  }

  // stdinRedirect: how the driver's stdin is set up, in sh syntax.
  void start(const std::string& stdinRedirect, const std::string& stdinText) {
    RunOptions options = quietOptions();
    options.setEnv["OV_COM1"] = sim_.path;
    options.stdinText = stdinText;
    driver_ = std::make_unique<testsupport::Background>(
        std::vector<std::string>{"/bin/sh", "-c", "exec \"$0\" -OV_RUN -mode TEST " + stdinRedirect + " 2>\"$1\"",
                                 binPath("tracker"), errors_},
        options);
  }

  std::string errors() const { return testsupport::readFile(errors_); }

  // Polls until the condition holds, for a time that a busy machine does not
  // run out of; false when it never did.
  template <typename Condition>
  static bool eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
    while (std::chrono::steady_clock::now() < deadline) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
  }

  // The main thread of the driver is asleep (here: in a read).
  bool mainThreadSleeps() const {
    const std::string pid = std::to_string(driver_->pid());
    const std::string stat = testsupport::readFile("/proc/" + pid + "/task/" + pid + "/stat");
    const size_t end = stat.rfind(") ");
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'S';
  }

  void expectCtrlBreakEndsWithCodeZero() {
    driver_->signal(SIGQUIT);
    const RunResult r = driver_->wait(kPatienceMs);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(errors().rfind(kPrompt, 0), 0u) << errors().substr(0, 200);
    EXPECT_EQ(errors().find("Server called ZEV_driverExit"), std::string::npos);
  }

  static constexpr const char* kPrompt = "General test mode\nZEV_driverReady :  hit return\n";
  drivertest::SimDevice sim_;
  testsupport::TempDir dir_;
  const std::string input_ = dir_.file("in");
  const std::string errors_ = dir_.file("err");
  std::unique_ptr<testsupport::Background> driver_;
};

// A driver in its loop ends with code 0 and no exit call.
TEST_F(CtrlBreak, EndsARunningDriverWithCodeZero) {
  start("", std::string(8, '\n'));
  ASSERT_EQ(driver_->readLine(kPatienceMs), std::optional<std::string>("Before Init"));
  ASSERT_TRUE(eventually([this] { return errors().find("Server called ZEV_driverGetOp\n") != std::string::npos; }))
      << errors();
  expectCtrlBreakEndsWithCodeZero();
}

// While TEST mode waits for the user to hit return, the main thread holds
// standard input; Ctrl+Break must still end the process.
TEST_F(CtrlBreak, EndsADriverWaitingForTheUser) {
  // Opened for reading and writing, the pipe never ends and never delivers.
  start("0<>\"" + input_ + "\"", "");
  ASSERT_EQ(driver_->readLine(kPatienceMs), std::optional<std::string>("Before Init"));
  ASSERT_TRUE(eventually([this] { return errors() == kPrompt && mainThreadSleeps(); })) << errors();
  expectCtrlBreakEndsWithCodeZero();
  EXPECT_EQ(errors(), kPrompt);
}

}  // namespace
