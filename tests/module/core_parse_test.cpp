// The option parser and start-up in-process: run modes and their arguments,
// -record paths, the environment flags, and the kit's DriverInfo after a
// start-up that stops at the attach.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ZEV/take/chn_take.h"
#include "ZEV/hostlink/attach.h"
#include "ZEV/hostlink/bufferfile.h"
#include "ZEV/hostlink/hostlink.h"
#include "ZEV/net/netlink.h"
#include "ZEV/core/optable.h"
#include "ZEV/core/processexit.h"
#include "ZEV/modes/runmodes.h"
#include "ZEV/net/remote.h"
#include "ZEV/net/listen.h"
#include "ZEV/net/broadcast.h"
#include "ZEV/core/ops_test.h"
#include "ZEV/modes/startup.h"
#include "platform/platform.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// The fixture unsets these on both sides of a parse, so neither the caller's shell nor an earlier
// case decides a flag. A flag variable that a new test sets belongs in this list too.
const char* const kFlagVariables[] = {"OV_DRIVER_REMOTE_DEBUG", "OV_DRIVER_REDIRECT_DISPLAY",
                                      "OV_DRIVER_ALLOW_LOCAL_SOCKETS", "OV_DRIVER_ALLOW_BROADCAST"};

// argv as the kit gets it, from a list of words.
class Args {
 public:
  // The pointers are taken from words_, the member, and not from the parameter, which is empty
  // after the move. They stay good only while words_ is unchanged and this object lives; a copied
  // Args would still point into the strings of the first one.
  explicit Args(std::vector<std::string> words) : words_(std::move(words)) {
    for (std::string& w : words_) pointers_.push_back(w.data());
    // The closing null is argv[argc]; argc() counts words_, so it leaves the null out.
    pointers_.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(words_.size()); }
  char** argv() { return pointers_.data(); }

 private:
  std::vector<std::string> words_;
  std::vector<char*> pointers_;
};

// A fresh take context for -record, and no environment flags.
class Parse : public ::testing::Test {
 protected:
  // Runs before each test through the framework and again by hand in the table loops, so it must
  // cope with a take left by the run before as well as with none.
  void SetUp() override {
    for (const char* name : kFlagVariables) unsetenv(name);
    std::free(take_);
    take_ = takeCreate("tracker");
    ASSERT_NE(take_, nullptr);
    takeState.takeContext = take_;
    // The parser writes into process-wide state, so what one case left there would otherwise pass
    // for the result of the next.
    driverInfo() = DriverInfo{};
    kit.runMode = STANDARD;
    // 5 is only a mark, no socket is opened here: it shows afterwards whether a parse touched the
    // link.
    netLink.dataSocket = 5;
  }
  void TearDown() override {
    // The global lets go of the take before it is freed, so it never points at freed memory.
    takeState.takeContext = nullptr;
    std::free(take_);
    take_ = nullptr;
    for (const char* name : kFlagVariables) unsetenv(name);
  }
  // Puts the program's own path in as argv[0], so callers list only the options. The argument
  // strings die with this call; results are read from kit, driverInfo() and the take.
  int parse(std::vector<std::string> words, int displayFlag = 0) {
    words.insert(words.begin(), "/opt/drivers/tracker");
    Args args(std::move(words));
    return driverParseArgs(args.argc(), args.argv(), displayFlag);
  }
  TakeContext* take_ = nullptr;
};

TEST_F(Parse, RunModesAndTheirArguments) {
  struct Case {
    std::vector<std::string> words;
    int result;
    int mode;
    std::string err;
    std::string args;
  };
  const std::string noMode = "Couldn't get driver mode\n";
  // Words after the mode's name are joined with a blank after each, so "x y" and an empty word
  // give "x y" and two blanks. Words before -mode are skipped, and an unknown mode still gets its
  // arguments. A blank -record path ends the option search: the path and all that follows, -mode
  // included, become mode arguments. A usable path lets -mode take effect.
  const Case cases[] = {
      {{"-OV_RUN"}, 1, STANDARD, "", ""},
      {{"-OV_RUN", "-mode", "test"}, 1, TEST, "General test mode\n", ""},
      {{"-OV_RUN", "-mode", "TeSt", "a"}, 1, TEST, "General test mode\n", "a "},
      {{"-OV_RUN", "-mode"}, 1, STANDARD, noMode, ""},
      {{"-OV_RUN", "-mode", "BOGUS", "1", "2"}, 1, STANDARD, noMode, "1 2 "},
      {{"-OV_RUN", "-mode", "", "x"}, 1, STANDARD, noMode, "x "},
      {{"-OV_RUN", "-mode", "standard", "x y", ""}, 1, STANDARD, "", "x y  "},
      {{"-OV_RUN", "word", "-unknown", "-mode", "TEST"}, 1, TEST, "General test mode\n", ""},
      {{"-OV_RUN", "-modeX", "TEST", "z"}, 1, TEST, "General test mode\n", "z "},
      {{"-OV_RUN", "-mode", "LISTEN", "host", "2000"}, 1, LISTEN,
       "-=-=-= Listen driver -=-=-\nListen to host on port 2000\n", "host 2000 "},
      {{"-OV_RUN", "-record"}, 1, STANDARD, "Invalid record arguments\n", ""},
      {{"-OV_RUN", "-record", "  ", "-mode", "TEST"}, 1, STANDARD, "Invalid record arguments\n",
       "   -mode TEST "},
      {{"-OV_RUN", "-record", "D:/t/s", "-mode", "TEST", "p"}, 1, TEST, "General test mode\n", "p "},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const std::string& w : c.words) joined += "[" + w + "]";
    SCOPED_TRACE(joined);
    // Each row starts from fresh state, set up before the capture so that only the parser's own
    // output is compared.
    SetUp();
    CaptureStderr();
    EXPECT_EQ(parse(c.words), c.result);
    EXPECT_EQ(GetCapturedStderr(), c.err);
    EXPECT_EQ(kit.runMode, c.mode);
    EXPECT_EQ(std::string(kit.modeArgs), c.args);
    // A network mode's set-up starts the network link afresh; start-up
    // itself leaves it alone.
    EXPECT_EQ(netLink.dataSocket, c.mode == LISTEN ? -1 : 5);
    netLink.dataSocket = -1;
    TearDown();
  }
}

TEST_F(Parse, ModeNamesIgnoreCaseAndOnlyTableNamesMatch) {
  struct Case {
    const char* name;
    int code;
  };
  // The codes are written as numbers, not by their constants, so renumbering the modes fails here.
  const Case cases[] = {{"STANDARD", 0},     {"local_server", 1}, {"Remote_Client", 2}, {"BROADCAST", 3},
                        {"listen", 4},       {"STANDALONE", 5},   {"TEST_SERVER", 6},   {"test", 7},
                        {"DEBUG", 8},        {"broad_local", 9}};
  for (const Case& c : cases) {
    CaptureStderr();
    EXPECT_EQ(driverModeFromName(c.name), c.code) << c.name;
    EXPECT_EQ(GetCapturedStderr(), "") << c.name;
  }
  // A prefix such as TES or BROAD and a longer word such as TESTX must both fail: the whole name
  // has to match. The cast gives the list one element type, which a bare nullptr beside string
  // literals would not.
  for (const char* bad : {static_cast<const char*>(nullptr), "", "TES", "TESTX", "BROAD"}) {
    CaptureStderr();
    // The fallback is itself a real mode, so only the message tells a bad name from STANDARD.
    EXPECT_EQ(driverModeFromName(bad), STANDARD);
    EXPECT_EQ(GetCapturedStderr(), "Couldn't get driver mode\n") << (bad != nullptr ? bad : "(none)");
  }
}

// The usage text is made from the run-mode table: every mode in service
// begins one line of it, in the table's place, and the ones not in service
// are left out.
TEST_F(Parse, TheUsageListsEveryModeInServiceOnce) {
  CaptureStderr();
  driverPrintModeUsage();
  const std::string text = GetCapturedStderr();
  for (const RunModeRow* row = runModeTable; row->code != RUN_MODE_END; ++row) {
    SCOPED_TRACE(row->name);
    const std::string line = std::string("\t") + row->name;
    size_t count = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
      const char after = text[at + line.size()];
      // Counts a name only where it opens a line and ends at a tab or blank. Without the second
      // check "\tTEST" would also be counted in the line of TEST_SERVER.
      if ((at == 0 || text[at - 1] == '\n') && (after == '\t' || after == ' ')) ++count;
    }
    // These two names still parse to their codes, as the test above shows; only the usage leaves
    // them out.
    const bool inService = row->code != STANDALONE && row->code != DEBUG;
    EXPECT_EQ(count, inService ? 1u : 0u) << text;
  }
  EXPECT_LT(text.find("\tLISTEN"), text.find("Standalone modes :\n"));
  // A missing TEST_SERVER would be found at npos and pass this comparison; the count in the loop
  // is what catches that.
  EXPECT_LT(text.find("Standalone modes :\n"), text.find("\tTEST_SERVER"));
}

TEST_F(Parse, RecordPathGivesTakeDirectoryAndName) {
  struct Case {
    std::string path;
    std::string directory;
    std::string name;
  };
  // The last separator of either kind splits directory from name, and slashes come out as
  // backslashes. With no separator the directory is "."; with only a leading one it is empty.
  const Case cases[] = {
      {"D:/takes/run.0003/scene", "D:\\takes\\run.0003", "scene"},
      {"scene", ".", "scene"},
      {"C:\\a\\b c", "C:\\a", "b"},  // the first word only
      {"  x/y", "x", "y"},
      {"/top", "", "top"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    SetUp();
    CaptureStderr();
    EXPECT_EQ(parse({"-OV_RUN", "-record", c.path}), 1);
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(std::string(driverInfo().takeDirectory), c.directory);
    EXPECT_EQ(take_->enabled, 1);
    // The option only enables the take; recording has not begun after the parse.
    EXPECT_EQ(take_->recording, 0);
    EXPECT_EQ(std::string(take_->sceneName), c.name);
    const std::string path(take_->takePath);
    EXPECT_EQ(path.substr(path.size() - c.name.size() - 1), "\\" + c.name) << path;
    TearDown();
  }
  SetUp();
  parse({"-OV_RUN", "-record", "D:/takes/run.0003/scene"});
  // The take path has run.0000 where run.0003 was given, while the directory in DriverInfo keeps
  // the number as typed.
  EXPECT_STREQ(take_->takePath, "D:\\takes\\run.0000\\scene");
}

TEST_F(Parse, LongRecordPathsAreCutToTheirFields) {
  // The name starts after 3 + 300 + 1 = 304 characters.
  const std::string path = "D:/" + std::string(300, 'd') + "/" + std::string(300, 'n');
  CaptureStderr();  // the recorder refuses a take path this long
  EXPECT_EQ(parse({"-OV_RUN", "-record", path}), 1);
  GetCapturedStderr();
  // The path is cut to 511 characters, then each part to 255.
  EXPECT_EQ(std::string(driverInfo().takeDirectory), "D:\\" + std::string(252, 'd'));
  // 511 - 304 leaves 207 characters of the name, below 255, so only the first cut shortens it.
  EXPECT_EQ(std::string(take_->sceneName), std::string(511 - 304, 'n'));
}

TEST_F(Parse, ModeArgumentsThatDoNotFitAreLeftOutWordByWord) {
  std::vector<std::string> words = {"-OV_RUN", "-mode", "TEST"};
  for (int i = 0; i < 150; ++i) words.push_back("arg" + std::to_string(100 + i) + "xx");  // 8 characters
  CaptureStderr();
  EXPECT_EQ(parse(words), 1);
  const std::string err = GetCapturedStderr();
  // 113 words of 8 characters and a blank fill 1017 of the 1023.
  std::string expected;
  // The words run from arg100xx to arg249xx. A 114th would need 114 * 9 = 1026 characters, so
  // arg213xx is the first one dropped.
  for (int i = 0; i < 113; ++i) expected += "arg" + std::to_string(100 + i) + "xx ";
  EXPECT_EQ(std::string(kit.modeArgs), expected);
  // The warning names the first word left out and comes before the mode's own message, since the
  // arguments are gathered before the mode is set up.
  EXPECT_EQ(err, "Mode arguments too long: \"arg213xx\" and the rest are left out\nGeneral test mode\n");
}

TEST_F(Parse, EnvironmentFlags) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    int displayFlag;
    int remoteDebug;
    int redirectDisplay;
    int allowLocalSockets;
    int allowBroadcast;
  };
  // Broadcast is on unless the variable says otherwise, and "yes" reads as 0. Local sockets keep
  // the number given, here 3. Redirection needs both the value 1 and a non-zero display flag.
  const Case cases[] = {
      {{}, 1, 0, 0, 0, 1},
      {{{"OV_DRIVER_ALLOW_BROADCAST", "0"}, {"OV_DRIVER_ALLOW_LOCAL_SOCKETS", "3"}}, 0, 0, 0, 3, 0},
      {{{"OV_DRIVER_REDIRECT_DISPLAY", "1"}}, 1, 0, 1, 0, 1},
      {{{"OV_DRIVER_REDIRECT_DISPLAY", "1"}}, 0, 0, 0, 0, 1},
      {{{"OV_DRIVER_REDIRECT_DISPLAY", "2"}}, 1, 0, 0, 0, 1},
      {{{"OV_DRIVER_ALLOW_BROADCAST", "yes"}}, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SetUp();
    for (const auto& [name, value] : c.env) setenv(name, value, 1);
    parse({"-OV_RUN"}, c.displayFlag);
    EXPECT_EQ(kit.remoteDebug, c.remoteDebug);
    EXPECT_EQ(kit.redirectDisplay, c.redirectDisplay);
    EXPECT_EQ(kit.allowLocalSockets, c.allowLocalSockets);
    EXPECT_EQ(kit.allowBroadcast, c.allowBroadcast);
    TearDown();
  }
  // The host name is still there from the last row's parse; TearDown does not clear kit.
  char host[LOCAL_HOST_NAME_SIZE];
  ASSERT_TRUE(platHostName(host, sizeof host));
  EXPECT_STREQ(kit.localHostName, host);
}

TEST_F(Parse, RemoteDebugDumpsTheArgumentsWhateverItsValue) {
  setenv("OV_DRIVER_REMOTE_DEBUG", "0", 1);
  CaptureStderr();
  parse({"-OV_RUN", "a b", "-mode", "TEST"});
  EXPECT_EQ(kit.remoteDebug, 1);
  // One word a line keeps "a b" recognizable as a single argument. The dump comes ahead of the
  // mode's message, so it shows the words even if the mode then fails.
  EXPECT_EQ(GetCapturedStderr(),
            "\n~~~~/opt/drivers/tracker (DEBUG):\n\t-OV_RUN\n\ta b\n\t-mode\n\tTEST\n~~~~ (DEBUG)\n"
            "General test mode\n");
}

// ZEV_driverInit itself, from the process's start.
class StartUp : public ::testing::Test {
 protected:
  // Start-up and exit leave process-wide state behind, so each test begins from the reset. These
  // tests have no TearDown and free the take context themselves at the end.
  void SetUp() override { processExitReset(); }
};

// Stopping where the host's arena is not named.
TEST_F(StartUp, WithoutAnArenaNameTheInfoHoldsWhatStartUpWrote) {
  unsetenv("OV_CHNL_ARENA_NAME");
  unsetenv("OV_LINKTAB_DEBUG");
  Args args({"/opt/drivers/tracker", "-OV_RUN"});
  CaptureStderr();
  // The result is 0, yet the fields checked below are filled in and the operation set is
  // installed.
  EXPECT_EQ(ZEV_driverInit(args.argc(), args.argv(), 0), 0);
  GetCapturedStderr();
  const DriverInfo& info = driverInfo();
  char host[256];
  ASSERT_TRUE(platHostName(host, 255));
  EXPECT_STREQ(info.kitVersion, "3.8 (current)");
  EXPECT_STREQ(info.hostMachine, host);
  EXPECT_STREQ(info.driverMachine, host);
  EXPECT_EQ(info.pacing, 0);
  EXPECT_EQ(info.pacingRate, 0.0f);
  EXPECT_EQ(info.nonStandardMode, 0);
  EXPECT_EQ(info.recordOption, 0);
  EXPECT_EQ(opSetInstalled, 1);
  EXPECT_EQ(opSetMode, STANDARD);
  EXPECT_EQ(ZEV_driverExit(), 0);
  EXPECT_TRUE(driverNetRunning()) << "nothing to end, so the network stays up";
  std::free(takeState.takeContext);
  takeState.takeContext = nullptr;
}

TEST_F(StartUp, AFailedModeSetUpStillInstallsTheLocalSet) {
  // A server whose remote half cannot be launched: its cus file is missing.
  Args args({"/opt/drivers/tracker", "-OV_RUN", "-mode", "TEST_SERVER", "127.0.0.1", "2000", "/nonexistent/cus", "tcp",
             "/bin/", "tracker"});
  CaptureStderr();
  EXPECT_EQ(ZEV_driverInit(args.argc(), args.argv(), 0), 0);
  EXPECT_EQ(GetCapturedStderr(), "Cannot read tmp cusfile /nonexistent/cus\nLaunch of remote half of driver failed\n");
  EXPECT_EQ(kit.runMode, STANDARD);
  EXPECT_EQ(opSetInstalled, 1);
  EXPECT_EQ(opSetMode, STANDARD);
  // Comparing one entry of the table shows that the local functions really are in place, not just
  // that the flags say so.
  EXPECT_EQ(driverOps.setDofValue, driverLocalSetDofValue);
  std::free(takeState.takeContext);
  takeState.takeContext = nullptr;
}

TEST_F(StartUp, TestModeRunsAsAServerWithoutHost) {
  Args args({"/opt/drivers/tracker", "-OV_RUN", "-mode", "TEST"});
  CaptureStderr();
  EXPECT_EQ(ZEV_driverInit(args.argc(), args.argv(), 0), 1);
  // TEST is carried out as TEST_SERVER, but the operation set remembers the mode that was asked
  // for.
  EXPECT_EQ(kit.runMode, TEST_SERVER);
  EXPECT_EQ(opSetMode, TEST);
  EXPECT_EQ(ZEV_driverGetOp(), DRIVER_OP_NONE);
  ZEV_driverSetDofValue(3, 1.5f);
  // Exit gives 1 after a start-up that succeeded and 0 after the failed one above; here it also
  // takes the network down.
  EXPECT_EQ(ZEV_driverExit(), 1);
  // The capture spans start-up to exit, so the text also fixes the order of the calls' reports.
  EXPECT_EQ(GetCapturedStderr(),
            "General test mode\nServer called ZEV_driverGetOp\nZEV_driverSetDofValue : (3, 1.5000)\n"
            "Server called ZEV_driverExit\n");
  EXPECT_FALSE(driverNetRunning());
  std::free(takeState.takeContext);
  takeState.takeContext = nullptr;
}

}  // namespace
