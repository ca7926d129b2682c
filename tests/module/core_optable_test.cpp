// The operation table in-process: its load-time content and warning, the
// set each run mode installs, the test operations' trace lines and fixed
// results, and the shared exit of the hostless modes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ZEV/take/chn_take.h"
#include "ZEV/hostlink/attach.h"
#include "ZEV/hostlink/bufferfile.h"
#include "ZEV/hostlink/hostlink.h"
#include "ZEV/take/libfastq.h"
#include "ZEV/net/broadcast.h"
#include "ZEV/core/optable.h"
#include "ZEV/core/processexit.h"
#include "ZEV/core/ops_test.h"
#include "ZEV/modes/runmodes.h"
#include "ZEV/modes/testmodes.h"
#include "ZEV/net/listen.h"
#include "ZEV/net/remote.h"
#include "ZEV/net/transport.h"
#include "ZEV/modes/startup.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Taken before main, so before any test could install a set.
const DriverOperationTable kLoadTime = driverOps;

using Slots = std::array<void (*)(), DRIVER_OP_SLOTS>;
// Flattens a table into one array, so that whole sets compare with a single ==. The order here
// fixes the indexes the tests use: 2 is getOp, 7 and 8 the two writes, 11 sendData, 12 exit. The
// cast to one pointer type serves comparing only; nothing may be called through it.
Slots slotsOf(const DriverOperationTable& t) {
  return {reinterpret_cast<void (*)()>(t.getInfo),      reinterpret_cast<void (*)()>(t.ready),
          reinterpret_cast<void (*)()>(t.getOp),        reinterpret_cast<void (*)()>(t.getDofType),
          reinterpret_cast<void (*)()>(t.getDofActive), reinterpret_cast<void (*)()>(t.getDofValue),
          reinterpret_cast<void (*)()>(t.getDofTime),   reinterpret_cast<void (*)()>(t.setDofValue),
          reinterpret_cast<void (*)()>(t.setDofTime),   reinterpret_cast<void (*)()>(t.initTime),
          reinterpret_cast<void (*)()>(t.getTime),      reinterpret_cast<void (*)()>(t.sendData),
          reinterpret_cast<void (*)()>(t.exit),         reinterpret_cast<void (*)()>(t.buffer),
          reinterpret_cast<void (*)()>(t.commSetError)};
}

// Puts a text on file descriptor 0 and makes stdin read it from the start.
void feedStdin(const std::string& text) {
  // The ASSERTs in this helper return from the helper alone; the calling test is marked failed but
  // runs on.
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), file), text.size());
  // The text must leave the stream's buffer before stdin reads the same file through descriptor 0.
  std::fflush(file);
  // Drops what stdin had buffered first: a seek that lands inside its old
  // buffer would otherwise hand out the previous text's bytes.
  std::fflush(stdin);
  // The duplicate shares the file's offset, which stands behind the written text; without the seek
  // further down stdin would meet the end of the file at once.
  ASSERT_EQ(dup2(fileno(file), 0), 0);
  // Closes only the stream's own descriptor. The temporary file loses its name, but descriptor 0
  // keeps its content readable.
  std::fclose(file);
  ASSERT_EQ(std::fseek(stdin, 0, SEEK_SET), 0);
  std::clearerr(stdin);
}

// Gives each test the load-time table and flags, whatever an earlier test installed. The state is
// put back by hand and not with driverOpsReset, which is itself under test here.
class KitTable : public ::testing::Test {
 protected:
  void SetUp() override {
    driverOps = kLoadTime;
    opSetInstalled = 0;
    opSetMode = STANDARD;
    kit.runMode = STANDARD;
  }
  // Leaves the load-time state behind for tests that do not use this fixture. The call is virtual,
  // so a derived fixture's SetUp runs a second time here and must bear that.
  void TearDown() override { SetUp(); }
};

// One call of an operation, as the driver makes it: its result as a number.
struct OpCall {
  // Also the text expected in the warning and in the trace, so it must match what the operation
  // prints, letter for letter.
  const char* name;
  // Double holds the int and float results alike; an operation without a result is wrapped to
  // return 0.
  std::function<double()> call;
  std::string arguments;  // the trace's argument text
  double result;
};

// The calls shared by the warning test and the trace test. GetOp and exit are left out, because
// installation replaces them with the shared ones, which do not belong to the test set. The record
// and the value are static, so the lambdas can use them without a capture and after this function
// has returned.
const std::vector<OpCall>& opCalls() {
  static DriverInfo info;
  static float value;
  static const std::vector<OpCall> calls = {
      {"ZEV_driverGetInfo", [] { return ZEV_driverGetInfo(&info); }, "", 1},
      {"ZEV_driverReady", [] { return ZEV_driverReady(); }, " hit return\n", 1},
      {"ZEV_driverGetDofType", [] { return ZEV_driverGetDofType(4); }, "(4)", 1},
      {"ZEV_driverGetDofActive", [] { return ZEV_driverGetDofActive(-2); }, "(-2)", 1},
      {"ZEV_driverGetDofValue", [] { return ZEV_driverGetDofValue(1, &value); }, "(1, <value>)", 2},
      {"ZEV_driverGetDofTime", [] { return ZEV_driverGetDofTime(2, &value); }, "(2, <doftime>)", 2},
      {"ZEV_driverSetDofValue", [] { return ZEV_driverSetDofValue(3, 1.5f); }, "(3, 1.5000)", 1},
      {"ZEV_driverSetDofTime", [] { return ZEV_driverSetDofTime(5, -0.25f); }, "(5, -0.2500)", 1},
      {"ZEV_driverInitTime", [] { ZEV_driverInitTime(12.34567f); return 0.0; }, "(12.3457)", 0},
      {"ZEV_driverGetTime", [] { return ZEV_driverGetTime(); }, "", 0},
      {"ZEV_driverSendData", [] { return ZEV_driverSendData(); }, "", 1},
      {"ZEV_driverBuffer", [] { return ZEV_driverBuffer(0); }, "(0)", 1},
      {"ov_commSetError", [] { return ov_commSetError(11, 7); }, "(11, 7)", 1},
  };
  return calls;
}

TEST_F(KitTable, LoadTimeContentIsTheTestSetWithASilentExit) {
  EXPECT_EQ(opSetInstalled, 0);
  EXPECT_EQ(opSetMode, STANDARD);
  // The named test set has null in slots 2 and 12, so the two load-time functions are filled in
  // before comparing.
  Slots expected = slotsOf(driverTestOps);
  expected[2] = reinterpret_cast<void (*)()>(driverTestGetOp);
  expected[12] = reinterpret_cast<void (*)()>(driverExitBeforeInstall);
  EXPECT_EQ(slotsOf(kLoadTime), expected);
  // Nothing is attached or started before installation: nothing to end,
  // no warning, and the network is left as it was.
  processExitReset();
  // Started first, so that an exit that wrongly stopped the network would show below.
  driverNetStart();
  CaptureStderr();
  EXPECT_EQ(ZEV_driverExit(), 0);
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_TRUE(driverNetRunning());
  processExitReset();
}

TEST_F(KitTable, EveryOperationBeforeInstallationWarnsAndStillWorks) {
  // A copy, since GetOp can be added only here: before installation its slot still holds the test
  // operation, which answers 0.
  std::vector<OpCall> calls = opCalls();
  calls.push_back({"ZEV_driverGetOp", [] { return ZEV_driverGetOp(); }, "", 0});
  for (const OpCall& op : calls) {
    SCOPED_TRACE(op.name);
    feedStdin("ab");
    CaptureStderr();
    EXPECT_EQ(op.call(), op.result);
    EXPECT_EQ(GetCapturedStderr(),
              std::string("Warning : Function ") + op.name + " called before initialisation !\n");
    EXPECT_EQ(std::getchar(), 'a') << "no trace, so nothing is read outside the test modes";
  }
}

// One capture spans both calls, so the expected text also proves the order: the warning from the
// call before installation, with no trace, then the trace with no warning.
TEST_F(KitTable, AfterInstallationForTestOnlyTheTraceLineIsPrinted) {
  CaptureStderr();
  EXPECT_EQ(ZEV_driverSetDofValue(0, 1.0f), 1);
  driverInstallOps(TEST);
  EXPECT_EQ(ZEV_driverSetDofValue(0, 1.0f), 1);
  EXPECT_EQ(GetCapturedStderr(),
            "Warning : Function ZEV_driverSetDofValue called before initialisation !\n"
            "ZEV_driverSetDofValue : (0, 1.0000)\n");
}

TEST_F(KitTable, EachRunModeInstallsItsSetWithTheSharedGetOpAndExit) {
  struct Case {
    int mode;
    const DriverOperationTable* set;
  };
  // The bare numbers 10, -1 and 12345 get the local set like STANDARD, yet opSetMode must keep the
  // number as it was given.
  const Case cases[] = {
      {STANDARD, &driverLocalOps},       {LOCAL_SERVER, &driverLocalOps},  {REMOTE_CLIENT, &driverClientOps},
      {BROADCAST, &driverBroadcastOps},  {LISTEN, &driverLocalOps},        {STANDALONE, &driverLocalOps},
      {TEST_SERVER, &driverTestServerOps}, {TEST, &driverTestOps},           {DEBUG, &driverLocalOps},
      {BROAD_LOCAL, &driverBroadLocalOps}, {10, &driverLocalOps},          {-1, &driverLocalOps},
      {12345, &driverLocalOps},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // Back to the load-time state, so that each installation is judged alone and not on top of the
    // previous mode's set.
    SetUp();
    driverInstallOps(c.mode);
    Slots expected = slotsOf(*c.set);
    expected[2] = reinterpret_cast<void (*)()>(driverSharedGetOp);
    expected[12] = reinterpret_cast<void (*)()>(driverSharedExit);
    EXPECT_EQ(slotsOf(driverOps), expected);
    EXPECT_EQ(opSetMode, c.mode);
    EXPECT_EQ(opSetInstalled, 1);
  }
  // No set names the two slots the installer fills.
  for (const RunModeRow* row = runModeTable; row->code != RUN_MODE_END; ++row) {
    SCOPED_TRACE(row->name);
    EXPECT_EQ(row->ops->getOp, nullptr);
    EXPECT_EQ(row->ops->exit, nullptr);
  }
  // Broadcasting replaces the writes and the hand-over only.
  EXPECT_EQ(driverBroadLocalOps.getDofValue, driverLocalGetDofValue);
  // Compared directly with the functions, because the loop above takes its expectation from the
  // sets themselves and would not notice a wrong entry in them.
  EXPECT_EQ(driverBroadLocalOps.setDofValue, driverBroadLocalSetDofValue);
  EXPECT_EQ(driverBroadLocalOps.setDofTime, driverBroadLocalSetDofTime);
  EXPECT_EQ(driverBroadLocalOps.sendData, driverBroadLocalSendData);
  EXPECT_EQ(driverBroadcastOps.getDofValue, driverTestGetDofValue);
  EXPECT_EQ(driverBroadcastOps.setDofValue, driverBroadcastSetDofValue);
  EXPECT_EQ(driverBroadcastOps.setDofTime, driverBroadcastSetDofTime);
  EXPECT_EQ(driverBroadcastOps.sendData, driverBroadcastSendData);
}

TEST_F(KitTable, TheResetGivesBackTheLoadTimeTable) {
  // BROADCAST differs from the load-time state in the table, the flag and the mode, so a reset
  // that forgot one of them fails below.
  driverInstallOps(BROADCAST);
  driverOpsReset();
  EXPECT_EQ(slotsOf(driverOps), slotsOf(kLoadTime));
  EXPECT_EQ(opSetInstalled, 0);
  EXPECT_EQ(opSetMode, STANDARD);
}

// Every slot of every set, by its name: a set written with a slot out of
// place does not compile, and one with the wrong operation fails here.
TEST_F(KitTable, EverySlotOfEverySetHoldsItsOperation) {
  auto fn = [](auto f) { return reinterpret_cast<void (*)()>(f); };
  // The expected arrays are written out in the slot order of slotsOf, with null in slots 2 and 12,
  // which the installer fills.
  const Slots test = {fn(driverTestGetInfo),      fn(driverTestReady),       nullptr, fn(driverTestGetDofType),
                      fn(driverTestGetDofActive), fn(driverTestGetDofValue), fn(driverTestGetDofTime),    fn(driverTestSetDofValue),
                      fn(driverTestSetDofTime),   fn(driverTestInitTime),    fn(driverTestGetTime),       fn(driverTestSendData),
                      nullptr, fn(driverTestBuffer),      fn(driverTestCommSetError)};
  const Slots local = {fn(driverLocalGetInfo),      fn(driverLocalReady),       nullptr, fn(driverLocalGetDofType),
                       fn(driverLocalGetDofActive), fn(driverLocalGetDofValue), fn(driverLocalGetDofTime),   fn(driverLocalSetDofValue),
                       fn(driverLocalSetDofTime),   fn(driverLocalInitTime),    fn(driverLocalGetTime),      fn(driverLocalSendData),
                       nullptr,  fn(driverLocalBuffer),      fn(driverLocalCommSetError)};
  const Slots broadcast = {fn(driverTestGetInfo),         fn(driverTestReady),        nullptr,
                           fn(driverTestGetDofType),      fn(driverTestGetDofActive), fn(driverTestGetDofValue),
                           fn(driverTestGetDofTime),      fn(driverBroadcastSetDofValue), fn(driverBroadcastSetDofTime),
                           fn(driverTestInitTime),        fn(driverTestGetTime),      fn(driverBroadcastSendData),
                           nullptr,    fn(driverTestBuffer),       fn(driverTestCommSetError)};
  const Slots broadLocal = {fn(driverLocalGetInfo),          fn(driverLocalReady),           nullptr,
                            fn(driverLocalGetDofType),       fn(driverLocalGetDofActive),    fn(driverLocalGetDofValue),
                            fn(driverLocalGetDofTime),       fn(driverBroadLocalSetDofValue), fn(driverBroadLocalSetDofTime),
                            fn(driverLocalInitTime),         fn(driverLocalGetTime),         fn(driverBroadLocalSendData),
                            nullptr,      fn(driverLocalBuffer),          fn(driverLocalCommSetError)};
  Slots loadTime = test;
  loadTime[2] = fn(driverTestGetOp);
  loadTime[12] = fn(driverExitBeforeInstall);
  // The server's test set numbers a running take's samples at SendData.
  Slots testServer = slotsOf(driverTestServerOps);
  // SendData is the one slot where the server's set may differ. It is checked by itself, then
  // overwritten with the plain test operation, so that one comparison covers the other fourteen.
  EXPECT_NE(testServer[11], nullptr);
  EXPECT_NE(testServer[11], test[11]);
  testServer[11] = test[11];
  EXPECT_EQ(testServer, test);
  EXPECT_EQ(slotsOf(kLoadTime), loadTime);
  EXPECT_EQ(slotsOf(driverTestOps), test);
  EXPECT_EQ(slotsOf(driverLocalOps), local);
  EXPECT_EQ(slotsOf(driverBroadcastOps), broadcast);
  EXPECT_EQ(slotsOf(driverBroadLocalOps), broadLocal);
  // The client's own operations are its module's; its writes are the
  // network link's batches and its shared slots the installer's.
  const Slots client = slotsOf(driverClientOps);
  EXPECT_EQ(client[2], nullptr);
  EXPECT_EQ(client[7], fn(driverQueueDofValue));
  EXPECT_EQ(client[8], fn(driverQueueDofTime));
  EXPECT_EQ(client[12], nullptr);
  // The eleven slots not checked by name. Each must be filled, and with neither the test nor the
  // local operation, which catches an entry copied from another set.
  for (int slot : {0, 1, 3, 4, 5, 6, 9, 10, 11, 13, 14}) {
    SCOPED_TRACE(driverOpNames[slot]);
    EXPECT_NE(client[slot], nullptr);
    EXPECT_NE(client[slot], test[slot]);
    EXPECT_NE(client[slot], local[slot]);
  }
}

TEST_F(KitTable, TestOperationsTraceEveryCallWithTheirArguments) {
  struct Mode {
    int mode;
    std::string prefix;
  };
  for (const Mode& m : {Mode{TEST, ""}, Mode{TEST_SERVER, "SERVER "}}) {
    driverInstallOps(m.mode);
    for (const OpCall& op : opCalls()) {
      SCOPED_TRACE(std::string(op.name) + " in mode " + std::to_string(m.mode));
      // Two different letters show how much was read: 'a' comes next if the operation read
      // nothing, 'b' if it took exactly one character.
      feedStdin("ab");
      CaptureStderr();
      EXPECT_EQ(op.call(), op.result);
      // In TEST_SERVER, for example, "SERVER ZEV_driverSetDofValue : (3, 1.5000)" and a newline.
      // The text for ZEV_driverReady carries a newline of its own, so its trace ends in two.
      EXPECT_EQ(GetCapturedStderr(), m.prefix + op.name + " : " + op.arguments + "\n");
      const bool waits = std::strcmp(op.name, "ZEV_driverReady") == 0 || std::strcmp(op.name, "ZEV_driverSendData") == 0;
      EXPECT_EQ(std::getchar(), waits ? 'b' : 'a') << "exactly one character read by the waiting ones";
    }
  }
}

TEST_F(KitTable, TestValueAndTimeAreTheFixedSinglePrecisionNumbers) {
  driverInstallOps(TEST);
  CaptureStderr();
  float value = 0.0f;
  float time = 0.0f;
  EXPECT_EQ(ZEV_driverGetDofValue(0, &value), 2);
  EXPECT_EQ(ZEV_driverGetDofTime(0, &time), 2);
  // The text is not looked at, but the capture has to be ended: googletest allows one stderr
  // capture at a time.
  GetCapturedStderr();
  // The bits of 99.9f, and below those of 0.123f. Comparing bits leaves no room for a value that
  // is merely close.
  EXPECT_EQ(std::bit_cast<uint32_t>(value), 0x42C7CCCDu);
  EXPECT_EQ(std::bit_cast<uint32_t>(time), 0x3DFBE76Du);
}

// The broadcast set borrows these operations from the test set, but in this mode they neither
// trace nor wait for a key; the results stay the same.
TEST_F(KitTable, InBroadcastTheTestOperationsAreSilentButForTheErrorLine) {
  driverInstallOps(BROADCAST);
  feedStdin("ab");
  CaptureStderr();
  float value = 0.0f;
  EXPECT_EQ(ZEV_driverGetDofValue(7, &value), 2);
  EXPECT_EQ(value, 99.9f);
  EXPECT_EQ(ZEV_driverReady(), 1);
  EXPECT_EQ(ZEV_driverSendData(), 1);
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_EQ(std::getchar(), 'a') << "nobody is asked to hit return";
  CaptureStderr();
  EXPECT_EQ(ov_commSetError(11, 7), 1);
  EXPECT_EQ(GetCapturedStderr(), "[ Broadcaster encountered above error ]\n");
}

TEST_F(KitTable, TestGetInfoGivesTheDefaultRecord) {
  driverInstallOps(TEST);
  DriverInfo info;
  // A non-zero fill, so that a field the operation leaves untouched fails the checks for zero or
  // for a terminated text.
  std::memset(&info, 0x5A, sizeof info);
  CaptureStderr();
  EXPECT_EQ(ZEV_driverGetInfo(&info), 1);
  EXPECT_EQ(ZEV_driverGetInfo(nullptr), 1) << "the test operation takes a null record";
  EXPECT_EQ(GetCapturedStderr(), "ZEV_driverGetInfo : \nZEV_driverGetInfo : \n");
  EXPECT_EQ(info.pacing, 0);
  EXPECT_EQ(info.pacingRate, 0.0f);
  EXPECT_EQ(info.nonStandardMode, 0);
  EXPECT_EQ(info.recordOption, 0);
  EXPECT_STREQ(info.kitVersion, "UNKNOWN - not initialised");
  for (const char* field : {info.hostMachine, info.driverMachine, info.takeDirectory}) {
    // Has to come before the string is built, and has to be an ASSERT: without a terminator the
    // next line would read past the field.
    ASSERT_NE(std::memchr(field, '\0', 256), nullptr);
    EXPECT_EQ(std::string(field).rfind("UNKNOWN | ", 0), 0u) << field;
    EXPECT_EQ(std::strchr(field, '\n'), nullptr) << "one line";
  }
  driverDefaultInfo(nullptr);  // left alone, no crash
}

// A take that is being recorded, with two DOFs whose counters start at 5.
class RecordingTake {
 public:
  RecordingTake() {
    take_ = takeCreate("tracker");
    // Two zeroed queue heads, one for each DOF; only their counters are used by the test.
    queues_ = static_cast<FastqHead*>(std::calloc(2, sizeof(FastqHead)));
    take_->takeQueues = FastqSet{queues_, 2};
    take_->numDofs = 2;
    take_->enabled = 1;
    take_->recording = 1;
    queues_[0].counter = 5;
    queues_[1].counter = 5;
    saved_ = takeState.takeContext;
    takeState.takeContext = take_;
  }
  ~RecordingTake() {
    // The earlier context goes back first, so that takeState does not point at a freed take.
    takeState.takeContext = saved_;
    std::free(queues_);
    std::free(take_);
  }
  // The object owns both blocks; a copy would free them twice.
  RecordingTake(const RecordingTake&) = delete;
  RecordingTake& operator=(const RecordingTake&) = delete;
  TakeContext* take() const { return take_; }
  int32_t counter(int dof) const { return queues_[dof].counter; }

 private:
  TakeContext* take_;
  FastqHead* queues_;
  TakeContext* saved_;
};

TEST_F(KitTable, TestSendDataNumbersTakeSamplesOnlyForAServerThatRecords) {
  RecordingTake take;
  ASSERT_NE(take.take(), nullptr);
  CaptureStderr();
  // The take is recording here too, so the unchanged 5 comes from the installed set alone. With
  // TEST_SERVER one SendData moves both DOFs from 5 to 6.
  driverInstallOps(TEST);
  // SendData waits for one character in both modes, so each call needs a fresh text.
  feedStdin("\n");
  ZEV_driverSendData();
  EXPECT_EQ(take.counter(0), 5) << "TEST installs the set for TEST";
  driverInstallOps(TEST_SERVER);
  feedStdin("\n");
  ZEV_driverSendData();
  EXPECT_EQ(take.counter(0), 6);
  EXPECT_EQ(take.counter(1), 6);
  take.take()->recording = 0;
  feedStdin("\n");
  ZEV_driverSendData();
  EXPECT_EQ(take.counter(0), 6) << "no take running";
  GetCapturedStderr();
}

TEST_F(KitTable, ExitOfAServerWithoutHostStopsTheNetwork) {
  driverNetStart();
  // The run mode and the installed set differ on purpose: the server's message is expected
  // although the set is the one for TEST, so the exit goes by kit.runMode.
  kit.runMode = TEST_SERVER;
  driverInstallOps(TEST);
  CaptureStderr();
  EXPECT_EQ(ZEV_driverExit(), 1);
  EXPECT_EQ(GetCapturedStderr(), "Server called ZEV_driverExit\n");
  // A stopped network does not start again in the same process, so a later test here cannot count
  // on a running one.
  EXPECT_FALSE(driverNetRunning());
}

// Fresh processes, for what depends on the network's once-only start.
class KitTableDeathTest : public KitTable {
 protected:
  void SetUp() override {
    // The threadsafe style runs the test program anew for the child, where a plain fork would
    // inherit a network that earlier tests had started or stopped.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    KitTable::SetUp();
  }
};

TEST_F(KitTableDeathTest, ExitWithoutAnArenaDoesNothing) {
  // The child prints its findings and the parent matches them, because a failed EXPECT inside the
  // child would not reach the parent's results.
  EXPECT_EXIT(
      {
        driverNetStart();
        driverInstallOps(STANDARD);
        const int result = ZEV_driverExit();
        std::fprintf(stderr, "result %d running %d\n", result, driverNetRunning() ? 1 : 0);
        std::exit(0);
      },
      testing::ExitedWithCode(0), "^result 0 running 1\n$");
}

TEST_F(KitTableDeathTest, NetworkStartsOnceAndStaysStopped) {
  // The starts return 0 whether or not they did anything, so only driverNetRunning tells them
  // apart: 0 before, 1 after the first start, 0 after the stop and a third start. The second stop
  // must do no harm.
  EXPECT_EXIT(
      {
        const bool before = driverNetRunning();
        const int first = driverNetStart();
        const bool started = driverNetRunning();
        const int second = driverNetStart();
        driverNetStop();
        driverNetStop();
        const int third = driverNetStart();
        std::fprintf(stderr, "%d %d %d %d %d %d\n", before, first, started, second, third, driverNetRunning());
        std::exit(0);
      },
      testing::ExitedWithCode(0), "^0 0 1 0 0 0\n$");
}

TEST_F(KitTableDeathTest, CtrlBreakEndsTheProcessWithCodeZero) {
  // False means the event was not handled here, and the process must survive each of these calls
  // for the loop to go on.
  for (int event : {CTRL_C_EVENT, CTRL_CLOSE_EVENT, CTRL_SHUTDOWN_EVENT, 3, 5}) {
    EXPECT_FALSE(driverOnConsoleEvent(event)) << event;
  }
  // The empty pattern also demands that the process ends without a word on stderr.
  EXPECT_EXIT(driverOnConsoleEvent(CTRL_BREAK_EVENT), testing::ExitedWithCode(0), "^$");
}

}  // namespace
