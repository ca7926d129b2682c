// The host's command cycle against a real arena and real semaphores: every
// command's result and one-time action, the exchange of the DOF table, the
// hand-over, the error report's precedence and the exit.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/hostlink_host.h"

using namespace hostlinktest;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// In these tests the attached driver is number 3 and owns six DOFs that start at arena entry 10.
// Local DOF 1 is therefore entry 11 in arena tables such as bufferFlags and flushCounts, while
// driverPoll is indexed by the driver number.
class HostLinkCycle : public HostLinkTest {};

// One row of the command table: the command the host gives, the operation GetOp must return for
// it, and the two flags as they must stand afterwards.
struct CommandCase {
  int command;
  int result;
  int bufferingAfter;  // hostLink.buffering was on before
  // flushRequested is 0 before the call, so a 1 here means the command itself raised it.
  int flushAfter;
};

TEST_F(HostLinkCycle, EachCommandHasItsResultAndBufferingEffect) {
  // An unknown command is not the same as HOST_CMD_NONE. Both return DRIVER_OP_NONE, but NONE
  // switches buffering off while 9, 13, -1 and 16 leave it on, as HOST_CMD_DEAD does. The two take
  // commands also leave buffering alone, although TAKE_STOP returns the same operation as STOP.
  const std::vector<CommandCase> cases = {
      {HOST_CMD_NONE, DRIVER_OP_NONE, 0, 0},   {HOST_CMD_RUN, DRIVER_OP_RUN, 0, 0},
      {HOST_CMD_IDLE, DRIVER_OP_NONE, 0, 0},   {HOST_CMD_BUFFER, DRIVER_OP_RECORD, 1, 0},
      {HOST_CMD_STOP, DRIVER_OP_STOP, 0, 0},   {HOST_CMD_DEAD, DRIVER_OP_NONE, 1, 0},
      {HOST_CMD_FLUSH, DRIVER_OP_STOP, 0, 1},  {HOST_CMD_EXIT, DRIVER_OP_EXIT, 0, 0},
      {HOST_CMD_QUIT, DRIVER_OP_EXIT, 0, 0},   {9, DRIVER_OP_NONE, 1, 0},
      {13, DRIVER_OP_NONE, 1, 0},              {HOST_CMD_TAKE_START, DRIVER_OP_RECORD, 1, 0},
      {HOST_CMD_TAKE_STOP, DRIVER_OP_STOP, 1, 0}, {-1, DRIVER_OP_NONE, 1, 0},
      {16, DRIVER_OP_NONE, 1, 0},
  };
  TestHost& host = attachTo();
  for (const CommandCase& c : cases) {
    // Set again for each row because the row before may have changed both flags. Buffering starts
    // at 1 so that a command that clears it can be told from one that ignores it.
    hostLink.buffering = 1;
    hostLink.flushRequested = 0;
    EXPECT_EQ(getOp(c.command), c.result) << "command " << c.command;
    EXPECT_EQ(hostLink.buffering, c.bufferingAfter) << "command " << c.command;
    EXPECT_EQ(hostLink.flushRequested, c.flushAfter) << "command " << c.command;
    EXPECT_EQ(drain(host.hostSemaFd()), 0) << "command " << c.command << ": the host's release was taken";
    EXPECT_EQ(drain(host.driverSemaFd()), 0) << "command " << c.command << ": GetOp never releases when paced";
  }
}

// The same command gives two results after one attach, so recordOption has to be read in each
// cycle and not remembered from the attach.
TEST_F(HostLinkCycle, RunWhileRecordingTakesReadsAsStop) {
  attachTo();
  driverInfo().recordOption = 1;
  EXPECT_EQ(getOp(HOST_CMD_RUN), DRIVER_OP_STOP);
  driverInfo().recordOption = 0;
  EXPECT_EQ(getOp(HOST_CMD_RUN), DRIVER_OP_RUN);
}

// A period begins with the first BUFFER command that finds buffering off, and further BUFFER
// commands continue it. STOP switches buffering off, which is what makes the next BUFFER a new
// start.
TEST_F(HostLinkCycle, BufferPeriodPutsOneMarkerAndTakesTheTimeBaseOnce) {
  TestHost& host = attachTo();
  // The flag has to be set before the first BUFFER command, because the marker is put into the
  // queues of flagged DOFs when the period begins.
  host.arena()->bufferFlags[10 + 1] = 1;
  EXPECT_EQ(getOp(HOST_CMD_BUFFER), DRIVER_OP_RECORD);
  const float offsetAtStart = hostLink.timeOffset;
  host.arena()->timeBaseSec -= 2;  // moved while the period runs: not taken
  EXPECT_EQ(getOp(HOST_CMD_BUFFER), DRIVER_OP_RECORD);
  EXPECT_EQ(getOp(HOST_CMD_BUFFER), DRIVER_OP_RECORD);
  // Exact equality is right here: the offset must not be computed again during the period. Had the
  // moved base been taken, it would be 2 seconds larger.
  EXPECT_EQ(hostLink.timeOffset, offsetAtStart);
  EXPECT_EQ(hostLink.bufferQueues.heads[1].count, 1);
  EXPECT_EQ(hostLink.bufferQueues.heads[0].count, 0) << "only buffered DOFs get the marker";
  float value = 0, time = 0;
  int32_t counter = -1;
  ASSERT_EQ(fastqGetLast(&hostLink.bufferQueues, 1, &value, &time, &counter), 1);
  EXPECT_EQ(value, BUFFER_MARKER);
  EXPECT_EQ(time, BUFFER_MARKER);
  EXPECT_EQ(getOp(HOST_CMD_STOP), DRIVER_OP_STOP);
  EXPECT_EQ(hostLink.bufferQueues.heads[1].count, 1) << "stopping keeps the samples";
  EXPECT_EQ(getOp(HOST_CMD_BUFFER), DRIVER_OP_RECORD);
  EXPECT_EQ(hostLink.bufferQueues.heads[1].count, 2) << "a new period, a second marker";
  // A base 2 seconds earlier makes host time 2 seconds later, so the offset grows by 2. The
  // tolerance covers float rounding.
  EXPECT_NEAR(hostLink.timeOffset, offsetAtStart + 2.0f, 0.001f) << "the new period takes the moved base";
}

// Samples are collected over two cycles of one period, then FLUSH raises a request that the
// following SendData carries out. GetOp itself writes no file.
TEST_F(HostLinkCycle, FlushWritesTheBufferedFileAtTheNextSendData) {
  TestHost& host = attachTo();
  // Without stamping the sample times are 0, which makes the expected file text exact.
  host.arena()->timeStamping = 0;
  host.arena()->bufferFlags[10 + 1] = 1;
  getOp(HOST_CMD_BUFFER);
  ZEV_driverSetDofValue(1, 2.0f);
  ZEV_driverSetDofValue(0, 9.0f);  // not buffered
  ZEV_driverSendData();
  // This continues the running period, so no second marker gets between the two samples.
  getOp(HOST_CMD_BUFFER);
  ZEV_driverSetDofValue(1, 3.0f);
  ZEV_driverSendData();
  EXPECT_EQ(getOp(HOST_CMD_FLUSH), DRIVER_OP_STOP);
  EXPECT_EQ(hostLink.flushRequested, 1);
  EXPECT_NE(access(bufferFile_.c_str(), F_OK), 0) << "nothing is written before SendData";
  ZEV_driverSetDofValue(1, 4.0f);  // hostLink.buffering is off: not queued
  EXPECT_EQ(ZEV_driverSendData(), 1);
  EXPECT_EQ(hostLink.flushRequested, 0);
  // The 3 on the DOF line is the marker plus the samples 2 and 3, each written as value and time.
  // The 9 of unflagged DOF 0 and the 4 set after buffering ended must not appear.
  EXPECT_EQ(testsupport::readFile(bufferFile_), "1\nDOF 1 3\n-123.456 -123.456\n2 0\n3 0\n");
  EXPECT_EQ(host.arena()->flushCounts[11], 1);
  EXPECT_EQ(host.arena()->flushCounts[10], 0);
  EXPECT_EQ(hostLink.bufferQueues.heads[1].count, 0) << "the queues are freed";
  EXPECT_EQ(hostLink.bufferQueues.heads[1].first, nullptr);
}

// With empty queues the request is still used up: SendData succeeds and clears flushRequested, so
// it cannot fire in a later cycle.
TEST_F(HostLinkCycle, FlushWithoutBufferedDofsWritesNoFile) {
  attachTo();
  EXPECT_EQ(getOp(HOST_CMD_FLUSH), DRIVER_OP_STOP);
  EXPECT_EQ(ZEV_driverSendData(), 1);
  EXPECT_EQ(hostLink.flushRequested, 0);
  EXPECT_NE(access(bufferFile_.c_str(), F_OK), 0);
}

// Prepares everything a normal cycle would act on, namely queued samples, a pending flush and
// changed arena fields, and then checks that the exit commands drop the first two and leave the
// rest untouched.
TEST_F(HostLinkCycle, ExitAndQuitEndTheCycleWithoutExchange) {
  for (int command : {HOST_CMD_EXIT, HOST_CMD_QUIT}) {
    TestHost& host = attachTo();
    host.arena()->bufferFlags[10 + 2] = 1;
    getOp(HOST_CMD_BUFFER);
    ZEV_driverSetDofValue(2, 1.0f);
    // Leaves a flush pending with the marker and one sample still queued. The exit command must
    // discard both, so that the SendData below finds nothing to write.
    getOp(HOST_CMD_FLUSH);
    // Taken before the host's changes below. If GetOp copied the arena again, DOF 4's written mark
    // would make the byte comparison fail.
    const std::vector<DofRecord> kept(hostLink.localDofs, hostLink.localDofs + hostLink.dofCount);
    host.arena()->driverPoll[3] = 5;
    // The attach left stampTimes at 1, so a 1 after the exit command shows that this 0 was not
    // copied.
    host.arena()->timeStamping = 0;
    host.dof(4).written = 1;
    EXPECT_EQ(getOp(command), DRIVER_OP_EXIT) << command;
    EXPECT_EQ(std::memcmp(kept.data(), hostLink.localDofs, kept.size() * sizeof(DofRecord)), 0) << command;
    EXPECT_EQ(hostLink.stampTimes, 1) << command;
    EXPECT_EQ(host.arena()->driverPoll[3], 5) << command;
    EXPECT_EQ(host.dof(4).written, 1) << command;
    EXPECT_EQ(hostLink.buffering, 0);
    EXPECT_EQ(hostLink.flushRequested, 0) << command;
    EXPECT_EQ(hostLink.bufferQueues.heads[2].count, 0) << command << ": queues freed without writing";
    EXPECT_EQ(drain(host.driverSemaFd()), 0) << command << ": no release when the host paces";
    ZEV_driverSendData();
    EXPECT_NE(access(bufferFile_.c_str(), F_OK), 0) << command;
    resetKit();
  }
}

// Once the host is marked dead, GetOp and SendData return without touching semaphores, arena
// records or the local table. A driver with an unsent value keeps it.
TEST_F(HostLinkCycle, DeadHostReturnsAtOnceWithoutSemaphores) {
  TestHost& host = attachTo();
  // A normal cycle comes first so that the local table is loaded and the 6.0 below is a real
  // unsent value.
  getOp(HOST_CMD_NONE);
  ZEV_driverSetDofValue(0, 6.0f);
  // One release is left waiting. Had either GetOp below waited on the semaphore, it would have
  // used this release up and the drain would return 0.
  post(host.hostSemaFd());
  host.arena()->hostCommand = HOST_CMD_DEAD;
  hostLink.buffering = 1;
  host.arena()->driverPoll[3] = 1;
  EXPECT_EQ(ZEV_driverGetOp(), DRIVER_OP_NONE);
  EXPECT_EQ(ZEV_driverGetOp(), DRIVER_OP_NONE);
  EXPECT_EQ(hostLink.buffering, 1);
  EXPECT_EQ(host.arena()->driverPoll[3], 1);
  EXPECT_EQ(ZEV_driverSendData(), 0);
  EXPECT_EQ(drain(host.hostSemaFd()), 1) << "the host semaphore was not waited on";
  EXPECT_EQ(drain(host.driverSemaFd()), 0) << "nor the driver semaphore released";
  EXPECT_EQ(host.dof(0).value, 0.0f) << "nothing handed over";
  float value = 0;
  EXPECT_EQ(ZEV_driverGetDofValue(0, &value), 2) << "the local table is not cleared";
  EXPECT_EQ(value, 6.0f);
  EXPECT_EQ(host.arena()->errorFlags, 0);
}

TEST_F(HostLinkCycle, GetOpTakesTheHostsViewOfTheRange) {
  TestHost& host = attachTo();
  host.dof(0).value = 1.25f;  // input
  host.dof(0).written = 1;
  host.dof(4).value = 7.0f;   // output written by the host
  host.dof(4).written = 1;
  host.arena()->timeStamping = -1;
  host.arena()->driverPoll[3] = 9;
  // A live cycle clears the driver's own poll entry, which is 3. The neighbours 2 and 4 hold the
  // same 9 to catch a write to the wrong entry.
  host.arena()->driverPoll[2] = 9;
  host.arena()->driverPoll[4] = 9;
  host.arena()->dofs[9].value = 99.0f;  // another driver's record
  EXPECT_EQ(getOp(HOST_CMD_NONE), DRIVER_OP_NONE);
  float value = 0;
  // The getter returns 2 for a value written in the current cycle and 1 for an older one.
  EXPECT_EQ(ZEV_driverGetDofValue(4, &value), 2) << "new in this cycle";
  EXPECT_EQ(value, 7.0f);
  EXPECT_EQ(host.dof(4).written, 0) << "the host's mark on an output is taken";
  EXPECT_EQ(host.dof(0).written, 1) << "inputs keep theirs";
  EXPECT_EQ(ZEV_driverGetDofValue(0, &value), 2);
  EXPECT_EQ(value, 1.25f);
  EXPECT_EQ(hostLink.stampTimes, -1) << "sign-extended copy";
  EXPECT_EQ(host.arena()->driverPoll[3], 0);
  EXPECT_EQ(host.arena()->driverPoll[2], 9);
  EXPECT_EQ(host.arena()->driverPoll[4], 9);
  // Completes the cycle and clears the local table. The next GetOp loads the 7.0 from the arena
  // again, now without the mark it took before, so the getter returns 1.
  ZEV_driverSendData();
  EXPECT_EQ(getOp(HOST_CMD_NONE), DRIVER_OP_NONE);
  EXPECT_EQ(ZEV_driverGetDofValue(4, &value), 1) << "an output reads as new for one cycle only";
  EXPECT_EQ(value, 7.0f);
}

// Two cycles: the first writes nothing and must leave writeTime alone, the second writes one input
// and one output. Only the input may reach the arena, after which the local records are zeroed.
TEST_F(HostLinkCycle, SendDataHandsOverInputsOnlyAndClearsTheTable) {
  TestHost& host = attachTo();
  host.arena()->timeStamping = 0;
  host.dof(5).value = 3.0f;
  getOp(HOST_CMD_NONE);
  host.arena()->writeTime = 42.0f;
  ZEV_driverSendData();
  EXPECT_EQ(host.arena()->writeTime, 42.0f) << "nothing written: writeTime stays";
  // Removes the first cycle's release, so that the count of 1 further down belongs to the second
  // SendData alone.
  drain(host.driverSemaFd());

  getOp(HOST_CMD_NONE);
  ZEV_driverSetDofValue(1, 8.5f);
  ZEV_driverSetDofValue(5, -4.0f);  // an output: not handed over
  host.arena()->driverIndex = 11;   // another driver was started meanwhile
  EXPECT_EQ(ZEV_driverSendData(), 1);
  EXPECT_EQ(host.dof(1).value, 8.5f);
  EXPECT_EQ(host.dof(1).written, 1);
  EXPECT_EQ(host.dof(1).type, DOF_INPUT);
  EXPECT_EQ(host.dof(5).value, 3.0f);
  EXPECT_EQ(host.arena()->writeTime, 0.0f) << "the latest stamp, 0 without stamping";
  EXPECT_EQ(host.arena()->driverIndex, 3);
  EXPECT_EQ(drain(host.driverSemaFd()), 1) << "the host learns the data is there";
  // After the hand-over a record has type 0, which is neither input nor output, and its value
  // reads as 0 with result 1, not new.
  for (int i = 0; i < 6; ++i) {
    float value = -1;
    EXPECT_EQ(ZEV_driverGetDofType(i), 0);
    EXPECT_EQ(ZEV_driverGetDofActive(i), 0);
    EXPECT_EQ(ZEV_driverGetDofValue(i, &value), 1);
    EXPECT_EQ(value, 0.0f);
  }
  ZEV_driverSetDofValue(2, 1.0f);  // in the gap: type 0, so never handed over
  getOp(HOST_CMD_NONE);
  ZEV_driverSendData();
  EXPECT_EQ(host.dof(2).value, 0.0f);
}

TEST_F(HostLinkCycle, DebugDumpPrintsTheTable) {
  HostSetup setup;
  setup.dofCount = 2;
  TestHost& host = attachTo(setup);
  host.arena()->timeStamping = 0;
  host.arena()->debugDump = 1;
  host.dof(1).active = 0;
  getOp(HOST_CMD_NONE);
  ZEV_driverSetDofValue(0, 1.5f);
  // Capture starts after GetOp and SetDofValue, so the text compared is SendData's alone. It shows
  // value 1.5 and written 1, hence the dump must run before the table is cleared.
  CaptureStderr();
  ZEV_driverSendData();
  EXPECT_EQ(GetCapturedStderr(),
            "DRIVER 3 - DOF 0, value 1.500000, time 0.000000, written 1, type: 1, active: YES\n"
            "DRIVER 3 - DOF 1, value 0.000000, time 0.000000, written 0, type: 1, active: NO\n"
            "DRIVER 3 - data WRITTEN, time 0.000000\n");
}

// One report made while another may already be stored: the flags in the arena before, the code and
// flags reported, and whether the new report is accepted.
struct ReportCase {
  int stored;
  int code;
  int flags;
  int result;
};

TEST_F(HostLinkCycle, ErrorReportPrecedence) {
  // The rows fit one rule. With 0 stored, any listed report is accepted. If the stored flags
  // contain bit 2 (2, 3, 7), the new report is refused. Otherwise (1, 5) it is accepted when its
  // own flags contain that bit: 7 replaces 5, but 5 does not replace 1.
  const std::vector<ReportCase> cases = {
      {0, 1, 5, 1}, {0, 4, 7, 1}, {7, 1, 5, 0}, {7, 4, 7, 0}, {5, 4, 7, 1},
      {5, 1, 5, 0}, {1, 4, 7, 1}, {1, 1, 5, 0}, {3, 4, 7, 0}, {2, 4, 7, 0},
  };
  TestHost& host = attachTo();
  for (const ReportCase& c : cases) {
    host.arena()->errorFlags = c.stored;
    // 77 is neither a code nor a driver number used here, so a refused report that still wrote one
    // of these fields would show.
    host.arena()->errorCode = 77;
    host.arena()->errorDriver = 77;
    EXPECT_EQ(ov_commSetError(c.code, c.flags), c.result) << c.stored << " then " << c.code << "/" << c.flags;
    EXPECT_EQ(host.arena()->errorFlags, c.result ? c.flags : c.stored);
    EXPECT_EQ(host.arena()->errorCode, c.result ? c.code : 77);
    EXPECT_EQ(host.arena()->errorDriver, c.result ? 3 : 77);
  }
}

// No attachTo call is made, so these calls run without an arena. They must return their failure
// results, and GetOp must return EXIT, since NONE would keep a driver's loop turning forever.
TEST_F(HostLinkCycle, WithoutAnArenaNothingIsExchanged) {
  EXPECT_EQ(ov_commSetError(1, 5), 0);
  EXPECT_EQ(ZEV_driverSendData(), 0);
  EXPECT_EQ(ZEV_driverGetOp(), DRIVER_OP_EXIT) << "a loop without a host ends";
  EXPECT_EQ(ZEV_driverBuffer(0), 0);
}

// There is no arena here either, yet the result is NONE and not EXIT, so the run mode has to be
// checked before the missing arena.
TEST_F(HostLinkCycle, TestServerGetOpOnlyTraces) {
  kit.runMode = TEST_SERVER;
  CaptureStderr();
  EXPECT_EQ(ZEV_driverGetOp(), DRIVER_OP_NONE);
  EXPECT_EQ(GetCapturedStderr(), "Server called ZEV_driverGetOp\n");
}

// Local indexes 0 and 5 are the ends of the range and land on entries 10 and 15. The refused -1
// and 6 would land on 9 and 16, which lie outside this driver's range.
TEST_F(HostLinkCycle, BufferMarksOwnRangeOnly) {
  TestHost& host = attachTo();
  EXPECT_EQ(ZEV_driverBuffer(0), 1);
  EXPECT_EQ(ZEV_driverBuffer(5), 1);
  EXPECT_EQ(host.arena()->bufferFlags[10], 2);
  EXPECT_EQ(host.arena()->bufferFlags[15], 2);
  EXPECT_EQ(ZEV_driverBuffer(-1), 0);
  EXPECT_EQ(ZEV_driverBuffer(6), 0);
  EXPECT_EQ(host.arena()->bufferFlags[9], 0);
  EXPECT_EQ(host.arena()->bufferFlags[16], 0);
  // This differs from the DOF setters and getters, which report a bad index to the arena.
  EXPECT_EQ(host.arena()->errorFlags, 0) << "no report for a refused mark";
}

// The fields are changed after the attach, so the copy has to come from the current record. The
// copy starts zeroed and cannot match by chance.
TEST_F(HostLinkCycle, GetInfoCopiesTheKitRecord) {
  attachTo();
  driverInfo().pacing = 2;
  driverInfo().pacingRate = 60.0f;
  std::strcpy(driverInfo().hostMachine, "studio");
  DriverInfo copy{};
  EXPECT_EQ(ZEV_driverGetInfo(&copy), 1);
  EXPECT_EQ(std::memcmp(&copy, &driverInfo(), sizeof copy), 0);
  EXPECT_EQ(ZEV_driverGetInfo(nullptr), 0);
}

// Unlike SendData, the exit also writes outputs back, as DOF 4 shows. It then marks the arena,
// releases the driver semaphore once and drops its pointers, so later DOF calls fail instead of
// reaching the old table.
TEST_F(HostLinkCycle, ExitHandsTheTableBackAndMarksTheArena) {
  TestHost& host = attachTo();
  host.arena()->timeStamping = 0;
  getOp(HOST_CMD_NONE);
  ZEV_driverSetDofValue(0, 2.5f);
  ZEV_driverSetDofValue(4, 1.5f);
  // Set directly, without a GetOp, so that the two values are still unsent when the exit runs.
  host.arena()->hostCommand = HOST_CMD_EXIT;
  EXPECT_EQ(ZEV_driverExit(), 1);
  EXPECT_EQ(host.dof(0).value, 2.5f);
  EXPECT_EQ(host.dof(4).value, 1.5f) << "the whole local table goes back";
  EXPECT_EQ(host.arena()->driverExited, 1);
  EXPECT_EQ(drain(host.driverSemaFd()), 1);
  EXPECT_EQ(hostLink.arena, nullptr);
  EXPECT_EQ(hostLink.arenaHandle, nullptr);
  EXPECT_EQ(hostLink.localDofs, nullptr);
  EXPECT_EQ(ZEV_driverSetDofValue(0, 1.0f), 0) << "no table after the exit";
}

// A real take, recorded through the host's take commands. The recorder
// takes the directory up to its last '.', so the take folder is one of
// our own without dots. One context serves every test, as in a run.
class HostLinkTake : public HostLinkTest {
 protected:
  // The context outlives the single test, so its recording settings are made anew here. One test
  // leaves enabled at 0 while another requires it to be 1.
  void SetUp() override {
    HostLinkTest::SetUp();
    static TakeContext* const shared = takeCreate("tracker");
    context_ = shared;
    ASSERT_NE(context_, nullptr);
    // mkdtemp replaces the six X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char folder[] = "/tmp/hostlinktakeXXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    takeFolder_ = folder;
    // The take's file ends up in this numbered folder, which is where the start and stop test
    // reads it.
    ASSERT_EQ(mkdir((takeFolder_ + "/walk.0001").c_str(), 0700), 0);
    ASSERT_EQ(takeSetRecord(context_, 1, "walk", "walk", (takeFolder_ + "/walk").c_str()), 1);
    takeState.takeContext = context_;
  }
  // The order matters: a running take is stopped while its context is still known and its folder
  // still exists, and the folder goes last. The checks cover a SetUp that failed halfway.
  void TearDown() override {
    if (context_ != nullptr && takeIsRecording(context_)) takeStop(context_);
    HostLinkTest::TearDown();  // forgets the context
    if (!takeFolder_.empty()) std::filesystem::remove_all(takeFolder_);
  }
  // Only fills in the request. It takes effect when a later GetOp sees the take start command.
  void requestTake(TestHost& host, int number) {
    std::strcpy(host.arena()->takeRequest.takeName, "scene");
    host.arena()->takeRequest.takeNumber = number;
    host.arena()->takeRequest.takeFileType = OV_TAKE_FILE_ASCII;
  }
  // Not owned by the test: the static pointer in SetUp keeps the context for the following tests.
  TakeContext* context_ = nullptr;
  // Stays empty until the folder has been made, which keeps TearDown from removing anything else.
  std::string takeFolder_;
};

TEST_F(HostLinkTake, StartAndStopFollowTheHost) {
  TestHost& host = attachTo();
  requestTake(host, 1);
  EXPECT_EQ(getOp(HOST_CMD_TAKE_START), DRIVER_OP_RECORD);
  EXPECT_EQ(context_->recording, 1);
  EXPECT_EQ(context_->request.takeNumber, 1);
  EXPECT_STREQ(context_->request.takeName, "scene");
  // Changes the request while take 1 runs. The next start command must neither restart the take
  // nor copy number 2 into the context.
  requestTake(host, 2);
  EXPECT_EQ(getOp(HOST_CMD_TAKE_START), DRIVER_OP_RECORD);
  EXPECT_EQ(context_->request.takeNumber, 1) << "a running take is not restarted";
  ZEV_driverSetDofValue(0, 1.0f);
  ZEV_driverSendData();
  getOp(HOST_CMD_TAKE_START);
  ZEV_driverSetDofValue(0, 2.0f);
  ZEV_driverSendData();
  EXPECT_EQ(getOp(HOST_CMD_TAKE_STOP), DRIVER_OP_STOP);
  EXPECT_EQ(context_->recording, 0);
  const std::string file = testsupport::readFile(takeFolder_ + "/walk.0001/walk");
  // The end mark shows that stopping finished the file and did not merely clear the recording
  // flag.
  EXPECT_NE(file.find("END-OF-DATA"), std::string::npos) << file;
  EXPECT_EQ(getOp(HOST_CMD_TAKE_STOP), DRIVER_OP_STOP) << "no take running: nothing to stop";
}

// With the recorder disabled no take ever starts, so there is no running take to protect the
// stored request. Each start command copies it again, first 1 and then 4, and still returns
// RECORD.
TEST_F(HostLinkTake, DisabledRecorderCopiesTheRequestAtEachCycle) {
  TestHost& host = attachTo();
  context_->enabled = 0;
  requestTake(host, 1);
  EXPECT_EQ(getOp(HOST_CMD_TAKE_START), DRIVER_OP_RECORD);
  EXPECT_EQ(context_->recording, 0);
  requestTake(host, 4);
  EXPECT_EQ(getOp(HOST_CMD_TAKE_START), DRIVER_OP_RECORD);
  EXPECT_EQ(context_->request.takeNumber, 4);
}

TEST_F(HostLinkTake, TakeStartTakesTheMovedTimeBase) {
  TestHost& host = attachTo();
  const float before = hostLink.timeOffset;
  // Moves the base 3 seconds back after the attach took its offset. Starting a take must read the
  // base again, just as starting a buffer period does.
  host.arena()->timeBaseSec -= 3;
  requestTake(host, 1);
  getOp(HOST_CMD_TAKE_START);
  EXPECT_NEAR(hostLink.timeOffset, before + 3.0f, 0.001f);
}

// Buffering and a take are active together here. The new value must go to the take's queue alone,
// leaving the buffer queue with its marker.
TEST_F(HostLinkTake, ValuesGoToTheTakeOnlyWhileItRuns) {
  TestHost& host = attachTo();
  host.arena()->bufferFlags[10 + 0] = 1;
  // Added to the host time of a queued sample, so the take's first sample lies just above 100. The
  // corrected time of 0.75 below is stored without it.
  host.arena()->sampleTimeOffset = 100.0f;
  getOp(HOST_CMD_BUFFER);
  requestTake(host, 1);
  getOp(HOST_CMD_TAKE_START);
  ZEV_driverSetDofValue(0, 5.0f);
  EXPECT_EQ(hostLink.bufferQueues.heads[0].count, 1) << "the marker only";
  ASSERT_NE(context_->takeQueues.heads, nullptr);
  EXPECT_EQ(context_->takeQueues.heads[0].count, 1);
  float value = 0, time = 0;
  int32_t counter = -1;
  ASSERT_EQ(fastqGetLast(&context_->takeQueues, 0, &value, &time, &counter), 1);
  EXPECT_EQ(value, 5.0f);
  EXPECT_NEAR(time, 100.0f + hostLink.localDofs[0].time, 0.0001f) << "sample time is host time plus the offset";
  // SetDofTime rewrites the take's last sample on the driver's own scale.
  EXPECT_EQ(ZEV_driverSetDofTime(0, 0.75f), 1);
  ASSERT_EQ(fastqGetLast(&context_->takeQueues, 0, &value, &time, &counter), 1);
  EXPECT_EQ(time, 0.75f);
  EXPECT_EQ(value, 5.0f);
  float bufferedValue = 0, bufferedTime = 0;
  ASSERT_EQ(fastqGetLast(&hostLink.bufferQueues, 0, &bufferedValue, &bufferedTime, &counter), 1);
  EXPECT_EQ(bufferedValue, BUFFER_MARKER) << "the buffer's last sample is not this value's: left alone";
  EXPECT_EQ(bufferedTime, BUFFER_MARKER);
  ZEV_driverSendData();
  EXPECT_EQ(context_->takeQueues.heads[0].counter, 1) << "SendData advanced the take's counters";
}

// An enabled recorder is enough for the conversion, even with no take running and the DOF not
// buffered. The given time has timeOffset added and is held at 0 from below, so -3 becomes 0 and 2
// becomes 2 plus the offset.
TEST_F(HostLinkTake, EnabledRecorderConvertsTimeCorrections) {
  attachTo();
  getOp(HOST_CMD_NONE);
  ASSERT_EQ(context_->enabled, 1);
  ZEV_driverSetDofValue(0, 1.0f);  // DOF 0 is not buffered
  EXPECT_EQ(ZEV_driverSetDofTime(0, -3.0f), 1);
  // Starts at -1 so that the expected 0 must have been written by the getter.
  float time = -1;
  ZEV_driverGetDofTime(0, &time);
  EXPECT_EQ(time, 0.0f) << "before the host's base: 0";
  EXPECT_EQ(ZEV_driverSetDofTime(0, 2.0f), 1);
  ZEV_driverGetDofTime(0, &time);
  EXPECT_NEAR(time, 2.0f + hostLink.timeOffset, 0.0001f);
}

}  // namespace
