// The serial-port library against real pseudo-terminals of tracker-sim.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>
#include <vector>

#include "ZEV/core/optable.h"
#include "driver/comm.h"
#include "platform/platform.h"
#include "tests/driver_nobody.h"
#include "tests/driver_reports.h"
#include "tests/driver_sim.h"
#include "tools/tracker-sim/sim_record.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

using drivertest::reports;
using drivertest::Reports;

// Fixture for the tests that open a port by name. openCom1 points OV_COM1 at a device and commOpen
// finds the device through it; a test that needs its own way of catching messages sets the
// variable itself. Either way TearDown removes it after the base class has finished, so that no
// later test in the same process opens the device of an earlier one.
class CommTest : public drivertest::ReportingTest {
 protected:
  void TearDown() override {
    ReportingTest::TearDown();
    unsetenv("OV_COM1");
  }

  // Opens COM1: on a device path, with the library's messages kept.
  int openCom1(const std::string& device, int32_t* port, std::string* messages) {
    // The variable must be set before commOpen runs, because the name COM1: says nothing about the
    // path. The capture covers this one call and is ended whether or not it succeeded: googletest
    // allows only one stderr capture at a time, so one left open would break the next.
    setenv("OV_COM1", device.c_str(), 1);
    CaptureStderr();
    const int result = commOpen(port, "COM1:");
    *messages = GetCapturedStderr();
    return result;
  }
};

// Waits (bounded) until the sim's answer is on the line, so that a read with
// the library's short time-outs finds it however late the sim ran.
bool answerArrived(int32_t port) {
  // The port number is used directly as a file descriptor. poll gives 1 when something happened on
  // it, 0 after 20 seconds and -1 on failure, so only the first counts as an answer. One byte is
  // enough for that; it does not mean that the whole record is there.
  pollfd p{port, POLLIN, 0};
  return poll(&p, 1, 20000) == 1;
}

TEST(CommBaudSupported, FollowsTheSettableRateBits) {
  struct Case {
    int32_t rate;
    uint32_t bit;
  };
  // The bits do not simply rise with the rate: 57600 has 0x40000 while the faster 128000 has
  // 0x10000. A bit can therefore not be worked out from a rate's place in the list.
  const Case cases[] = {{75, 0x1},        {110, 0x2},       {150, 0x8},       {300, 0x10},
                        {600, 0x20},      {1200, 0x40},     {1800, 0x80},     {2400, 0x100},
                        {4800, 0x200},    {7200, 0x400},    {9600, 0x800},    {14400, 0x1000},
                        {19200, 0x2000},  {38400, 0x4000},  {56000, 0x8000},  {57600, 0x40000},
                        {115200, 0x20000}, {128000, 0x10000}};
  // Bits 0 to 18. The cases above use all of them but 0x4, and the loop over refused rates below
  // expects no rate near it, 134 or 135, to be accepted although it is set here.
  const uint32_t all = 0x7FFFF;
  for (const Case& c : cases) {
    const CommProperties only{c.bit};
    // Each rate is tried with its bit alone and with every bit but its own, so a wrong bit fails
    // at least one of the two. For 9600 the masks are 0x800 and 0x7F7FF.
    const CommProperties allButThis{all & ~c.bit};
    EXPECT_EQ(commBaudSupported(&only, c.rate), 1) << c.rate;
    EXPECT_EQ(commBaudSupported(&allButThis, c.rate), 0) << c.rate;
  }
  const CommProperties everything{all};
  // With every bit set, a refusal can only come from the rate itself. 9601 shows that a rate must
  // match exactly and is not rounded to a neighbour.
  for (int32_t rate : {134, 135, 256000, 0, -9600, 9601}) {
    EXPECT_EQ(commBaudSupported(&everything, rate), 0) << rate;
  }
  EXPECT_EQ(commBaudSupported(nullptr, 9600), 0);
}

TEST_F(CommTest, MissingDeviceIsNamed) {
  // 123 is no result commOpen should leave behind: finding COMM_NO_PORT afterwards proves that a
  // failed open overwrites the caller's variable.
  int32_t port = 123;
  std::string messages;
  EXPECT_EQ(openCom1("/nonexistent/ttyTRACK", &port, &messages), 0);
  EXPECT_EQ(port, COMM_NO_PORT);
  EXPECT_EQ(messages, "device /nonexistent/ttyTRACK doesn't exist\n");
}

TEST_F(CommTest, DeviceWithoutPermissionIsRefused) {
  testsupport::TempDir dir;
  const std::string device = dir.file("locked");
  testsupport::writeFile(device, "");
  ASSERT_TRUE(drivertest::makeLockedFile(dir.path(), device));
  setenv("OV_COM1", device.c_str(), 1);
  // The open runs under another user because root would get past the file's permissions. The text
  // that comes back holds the library's message first and the lambda's own result after it, which
  // is why openCom1 with its capture is not used. OV_COM1 has to be set before this call, as the
  // lambda does not set it.
  const std::string seen = drivertest::asNobody([] {
    int32_t port = 123;
    const int result = commOpen(&port, "COM1:");
    return " result " + std::to_string(result) + " port " + std::to_string(port);
  });
  EXPECT_EQ(seen, "access permission problem on device " + device + "\n result 0 port -1");
}

// A file or a device that is no serial line opens, but has no port state.
TEST_F(CommTest, PathThatIsNoSerialLineHasNoPortState) {
  testsupport::TempDir dir;
  const std::string file = dir.file("plain-file");
  testsupport::writeFile(file, "not a terminal");
  for (const std::string& device : {file, std::string("/dev/null")}) {
    int32_t port = 123;
    std::string messages;
    EXPECT_EQ(openCom1(device, &port, &messages), 0) << device;
    EXPECT_EQ(port, COMM_NO_PORT) << device;
    EXPECT_EQ(messages, "GetCommState() failed\n") << device;
  }
  // The failed open must not have truncated the file or written to it.
  EXPECT_EQ(testsupport::readFile(file), "not a terminal");
  EXPECT_TRUE(reports.empty());
}

TEST_F(CommTest, OpenAppliesDefaultsAndRateChangesAreChecked) {
  drivertest::SimDevice sim = drivertest::startSim({});
  ASSERT_FALSE(sim.path.empty());
  int32_t port = COMM_NO_PORT;
  std::string messages;
  ASSERT_EQ(openCom1(sim.path, &port, &messages), 1) << messages;
  EXPECT_EQ(messages, "");
  ASSERT_NE(port, COMM_NO_PORT);

  // The settings are read back from the port, not from what commOpen was asked for, so these
  // values are the defaults it really applied.
  PortParams params{};
  ASSERT_EQ(commGetParams(port, &params), 1);
  EXPECT_EQ(params.baud, 9600);
  EXPECT_EQ(params.dataBits, 8);
  EXPECT_EQ(params.parity, 0);
  EXPECT_EQ(params.stopBits, 1);
  EXPECT_EQ(params.flow, 0);
  EXPECT_EQ(params.readTimeout, 200);

  // 7200 is in the table but not settable on this platform.
  for (int32_t refused : {134, 256000, 7200}) {
    // Reading the captured text also ends the capture, so each refused rate needs a new one.
    CaptureStderr();
    EXPECT_EQ(commSetBaud(port, refused), 0) << refused;
    EXPECT_EQ(GetCapturedStderr(), "Baudrate not supported. \n") << refused;
  }
  ASSERT_EQ(commGetParams(port, &params), 1);
  EXPECT_EQ(params.baud, 9600) << "a refused rate leaves the previous one";

  CaptureStderr();
  EXPECT_EQ(commSetBaud(port, 19200), 1);
  EXPECT_EQ(GetCapturedStderr(), "");
  ASSERT_EQ(commGetParams(port, &params), 1);
  EXPECT_EQ(params.baud, 19200);
  commClose(port);
  EXPECT_TRUE(reports.empty());
}

TEST_F(CommTest, SetBaudWithoutPortSaysSo) {
  CaptureStderr();
  // The rate is a valid one, which leaves the missing port as the only reason for the refusal.
  EXPECT_EQ(commSetBaud(COMM_NO_PORT, 9600), 0);
  EXPECT_EQ(GetCapturedStderr(), "Invalid handle\n");
}

// A pseudo-terminal keeps 8 bits without parity, so the other line
// settings are checked on the conversion itself.
TEST(CommParamsOf, ReportsParityStopBitsAndFlow) {
  struct Case {
    int32_t parity, parityCheck, stopBits, ctsFlow, rtsHandshake;
    int32_t wantParity, wantStop, wantFlow;
  };
  // Parity counts only while checking is on, and only odd (1) and even (2) are passed on; mark and
  // space come out as 0. The stop-bit codes 0, 1 and 2 become 1, 0 and 2, so 0 in the result
  // stands for one and a half. Flow is 1 as soon as either CTS or RTS is in use.
  const Case cases[] = {
      {0, 0, 0, 0, 0, 0, 1, 0},  // none, checking off
      {2, 0, 0, 0, 0, 0, 1, 0},  // even but not checked
      {2, 1, 2, 0, 0, 2, 2, 0},  // even, two stop bits
      {1, 1, 1, 1, 0, 1, 0, 1},  // odd, one and a half, CTS flow
      {3, 1, 0, 0, 1, 0, 1, 1},  // mark, RTS handshake
      {4, 1, 0, 0, 0, 0, 1, 0},  // space
  };
  const PlatSerialTimeouts timeouts{1, 0, 200, 2, 1500};
  for (const Case& c : cases) {
    // The order differs from Case: the state takes the stop bits before the parity check. Swapping
    // them would still compile, since the fields are all integers.
    const PlatSerialState state{19200, 7, c.parity, c.stopBits, c.parityCheck, c.ctsFlow, c.rtsHandshake};
    const PortParams params = commParamsOf(state, timeouts);
    EXPECT_EQ(params.baud, 19200);
    EXPECT_EQ(params.dataBits, 7);
    EXPECT_EQ(params.parity, c.wantParity) << "parity " << c.parity << " check " << c.parityCheck;
    EXPECT_EQ(params.stopBits, c.wantStop) << "stop " << c.stopBits;
    EXPECT_EQ(params.flow, c.wantFlow) << "cts " << c.ctsFlow << " rts " << c.rtsHandshake;
  }
}

TEST_F(CommTest, ParamsReportTheReadTimeoutOfThePort) {
  drivertest::SimDevice sim = drivertest::startSim({});
  ASSERT_FALSE(sim.path.empty());
  int32_t port = COMM_NO_PORT;
  std::string messages;
  ASSERT_EQ(openCom1(sim.path, &port, &messages), 1) << messages;
  struct Case {
    PlatSerialTimeouts timeouts;
    int32_t want;
  };
  // The last case differs from the first only in having an interval and a multiplier, yet gives 0
  // and not -1: a constant of 0 means no limit only when the other read values are 0 too.
  const Case cases[] = {
      {{0, 0, 0, 0, 0}, -1},             // reads wait without limit
      {{PLAT_MAXDWORD, 0, 0, 0, 0}, 0},  // reads return at once
      {{1, 0, 500, 2, 1500}, 500},
      {{1, 10, 0, 2, 1500}, 0},          // a multiplier alone: the constant, 0
  };
  for (const Case& c : cases) {
    // The time-outs are set beneath the library, so commGetParams can pass only by asking the port
    // and not by remembering what commOpen chose.
    ASSERT_TRUE(platSerialSetTimeouts(port, &c.timeouts));
    PortParams params{};
    ASSERT_EQ(commGetParams(port, &params), 1);
    EXPECT_EQ(params.readTimeout, c.want) << c.timeouts.readInterval << "/" << c.timeouts.readTotalConstant;
  }
  commClose(port);
}

TEST_F(CommTest, ParamsWithoutRecordReportError10) {
  // Both the port and the record are unusable here, and still exactly one report is expected.
  EXPECT_EQ(commGetParams(COMM_NO_PORT, nullptr), 0);
  EXPECT_EQ(reports, (Reports{{10, 7}}));
}

TEST_F(CommTest, FailedCallsReportErrors11And12) {
  char byte = 'P';
  EXPECT_EQ(commWrite(COMM_NO_PORT, &byte, 1), 0);
  EXPECT_EQ(commRead(COMM_NO_PORT, &byte, 1, 4), 0);
  // Reports are kept in the order of the calls: the write gives 12, then the read gives 11.
  EXPECT_EQ(reports, (Reports{{12, 7}, {11, 7}}));
  reports.clear();
  EXPECT_EQ(commRead(COMM_NO_PORT, &byte, 0, 4), 1) << "nothing to read succeeds at once";
  EXPECT_TRUE(reports.empty());
}

TEST_F(CommTest, ReadsAWholeRecordAndTimesOutOnAShortOne) {
  testsupport::TempDir dir;
  testsupport::writeFile(dir.file("words"), "32767 -32768 0 100 200 -1\n");
  // The fault hits the second record only, so one simulator serves both the complete read and the
  // short one.
  drivertest::SimDevice sim =
      drivertest::startSim({"--replay", dir.file("words"), "--fault", "short-header@2"});
  ASSERT_FALSE(sim.path.empty());
  int32_t port = COMM_NO_PORT;
  std::string messages;
  ASSERT_EQ(openCom1(sim.path, &port, &messages), 1) << messages;

  const char poll = 'P';
  ASSERT_EQ(commWrite(port, &poll, 1), 1);
  ASSERT_TRUE(answerArrived(port));
  uint8_t record[trackersim::SIM_RECORD_SIZE] = {};
  ASSERT_EQ(commRead(port, record, trackersim::SIM_RECORD_SIZE, 4), 1);
  const int16_t words[trackersim::SIM_WORDS] = {32767, -32768, 0, 100, 200, -1};
  uint8_t expected[trackersim::SIM_RECORD_SIZE];
  // The expected bytes come from the simulator's own encoder, so the test holds no second copy of
  // the record layout.
  trackersim::simEncodeRecord(words, 0, expected);
  for (size_t i = 0; i < sizeof expected; ++i) EXPECT_EQ(record[i], expected[i]) << "byte " << i;

  // The second record stops after two bytes: the read runs out of tries
  // with what came, and that is no error report.
  ASSERT_EQ(commWrite(port, &poll, 1), 1);
  // The read above has to have taken the whole first record. Bytes left over from it would end
  // this wait at once and be taken for the new header.
  ASSERT_TRUE(answerArrived(port));
  uint8_t header[3] = {0, 0, 0};
  // Three bytes are asked for and two come, so the call returns 0 but still leaves 0xA5 and 0x5A
  // in the buffer. The third keeps its starting 0. A caller must go by the result and not by what
  // the buffer holds.
  EXPECT_EQ(commRead(port, header, 3, 4), 0);
  EXPECT_EQ(header[0], 0xA5);
  EXPECT_EQ(header[1], 0x5A);
  EXPECT_EQ(header[2], 0);
  EXPECT_TRUE(reports.empty());
  commClose(port);
}

}  // namespace
