// Serial ports on real pseudo-terminals: the time-out rules, settings,
// rates, device names.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;

constexpr int kWatchdogMs = 10000;
constexpr auto kWatchdog = std::chrono::milliseconds(kWatchdogMs);

// Bytes the line holds but no read has taken yet.
size_t bytesOnTheLine(int32_t port) {
  int queued = -1;
  return ioctl(port, FIONREAD, &queued) == 0 && queued > 0 ? static_cast<size_t>(queued) : 0;
}

// Waits (bounded) until the line holds `count` bytes, so a test knows they
// all arrived before its read.
bool lineHolds(int32_t port, size_t count) {
  for (int i = 0; i < kWatchdogMs / 5; ++i) {
    if (bytesOnTheLine(port) >= count) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// A pseudo-terminal: the test holds the master as the device would, the
// layer opens the slave as the driver does.
class SerialPort : public ::testing::Test {
 protected:
  void SetUp() override {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    slavePath_ = ptsname(master_);
    port_ = platSerialOpen(slavePath_.c_str());
    ASSERT_NE(port_, PLAT_INVALID_HANDLE) << std::strerror(errno);
  }
  void TearDown() override {
    if (port_ != PLAT_INVALID_HANDLE) platSerialClose(port_);
    closeMaster();
  }
  void closeMaster() {
    if (master_ >= 0) close(master_);
    master_ = -1;
  }
  void setTimeouts(uint32_t interval, uint32_t multiplier, uint32_t constant) {
    const PlatSerialTimeouts t{interval, multiplier, constant, 0, 0};
    ASSERT_TRUE(platSerialSetTimeouts(port_, &t));
  }
  void deviceSends(const std::string& bytes) {
    ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Waits until the bytes are readable on the slave, so a read that
  // returns at once is sure to find them.
  void awaitInput() {
    pollfd p{port_, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, kWatchdogMs), 1);
  }

  struct ReadResult {
    bool ok;
    std::string bytes;
    int error;
  };
  // Starts a read of count bytes on a thread of its own.
  std::future<ReadResult> startRead(size_t count) {
    return std::async(std::launch::async, [this, count] {
      std::string buffer(count, '\0');
      size_t received = 0;
      errno = 0;
      const bool ok = platSerialRead(port_, buffer.data(), count, &received);
      const int error = errno;
      buffer.resize(received);
      return ReadResult{ok, buffer, error};
    });
  }
  // The read's result; a read that hangs fails the test, and closing the
  // master then ends it so the test program itself does not hang.
  ReadResult finish(std::future<ReadResult>& pending) {
    if (pending.wait_for(kWatchdog) != std::future_status::ready) {
      ADD_FAILURE() << "read did not return";
      closeMaster();
    }
    return pending.get();
  }

  // The device sends `bytes`; once they are all on the line, one read
  // takes the first `count` of them (the rest is read ahead).
  std::string sendThenTakeFirst(const std::string& bytes, size_t count) {
    setTimeouts(0, 0, 1000);
    deviceSends(bytes);
    std::string first(count, '\0');
    size_t received = 0;
    if (!lineHolds(port_, bytes.size())) return "the bytes did not arrive";
    if (!platSerialRead(port_, first.data(), count, &received)) return "read failed";
    first.resize(received);
    return first;
  }

  int master_ = -1;
  int32_t port_ = PLAT_INVALID_HANDLE;
  std::string slavePath_;
};

TEST_F(SerialPort, TotalTimeOutEndsASilentRead) {
  setTimeouts(0, 10, 100);  // 100 + 10 x 5 = 150 ms
  const auto start = std::chrono::steady_clock::now();
  auto pending = startRead(5);
  const ReadResult r = finish(pending);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.bytes, "");
  // The read waited for its time-out rather than returning at once.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
}

TEST_F(SerialPort, TotalTimeOutReturnsTheBytesThatArrived) {
  setTimeouts(0, 0, 200);
  deviceSends("abc");
  awaitInput();  // the line may pass them on late; the time-out is the read's
  auto pending = startRead(5);
  const ReadResult r = finish(pending);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.bytes, "abc");
}

TEST_F(SerialPort, ReadCollectsBytesArrivingInPieces) {
  setTimeouts(0, 0, 0);  // no limit: only all five bytes end it
  auto pending = startRead(5);
  deviceSends("ab");
  std::this_thread::sleep_for(20ms);
  deviceSends("cde");
  const ReadResult r = finish(pending);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.bytes, "abcde");
}

TEST_F(SerialPort, AllZeroTimeOutsWaitWithoutLimit) {
  setTimeouts(0, 0, 0);
  auto pending = startRead(3);
  // Still waiting long after any time-out could have run out.
  EXPECT_EQ(pending.wait_for(300ms), std::future_status::timeout);
  deviceSends("xyz");
  const ReadResult r = finish(pending);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.bytes, "xyz");
}

TEST_F(SerialPort, IntervalTimeOutEndsTheReadAfterAGap) {
  setTimeouts(50, 0, 0);  // no total limit: only the gap can end it early
  auto pending = startRead(10);
  // No byte yet: the interval rule does not start before the first one.
  EXPECT_EQ(pending.wait_for(200ms), std::future_status::timeout);
  deviceSends("hi");
  const ReadResult r = finish(pending);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.bytes, "hi");
}

TEST_F(SerialPort, MaxdwordIntervalWithZeroTotalsReturnsAtOnce) {
  setTimeouts(PLAT_MAXDWORD, 0, 0);
  auto empty = startRead(4);
  const ReadResult none = finish(empty);
  EXPECT_TRUE(none.ok);
  EXPECT_EQ(none.bytes, "");

  deviceSends("12");
  awaitInput();
  auto some = startRead(4);
  const ReadResult two = finish(some);
  EXPECT_TRUE(two.ok);
  EXPECT_EQ(two.bytes, "12");
}

TEST_F(SerialPort, MaxdwordIntervalAndMultiplierReturnOnTheFirstByte) {
  setTimeouts(PLAT_MAXDWORD, PLAT_MAXDWORD, 60000);
  auto pending = startRead(4);
  deviceSends("q");
  const ReadResult r = finish(pending);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.bytes, "q");
}

TEST_F(SerialPort, HangUpFailsAWaitingReadInsteadOfSpinning) {
  setTimeouts(0, 0, 0);
  auto pending = startRead(3);
  EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout);
  closeMaster();
  const ReadResult r = finish(pending);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, EIO);
  EXPECT_EQ(r.bytes, "");
}

TEST_F(SerialPort, HangUpFailsLaterReadsAndWrites) {
  setTimeouts(0, 0, 200);
  closeMaster();
  char buffer[4];
  size_t count = 99;
  EXPECT_FALSE(platSerialRead(port_, buffer, sizeof buffer, &count));
  EXPECT_EQ(count, 0u);
  EXPECT_FALSE(platSerialWrite(port_, "P", 1, &count));
}

// The tracker's record, a 3-byte header and seven 2-byte words, read field
// by field as the driver reads it: the first read takes every byte that is
// there off the line, the fields after it come from what it read ahead.
TEST_F(SerialPort, ARecordThatIsThereIsTakenOffTheLineByTheFirstRead) {
  setTimeouts(1, 0, 200);
  const std::string record = "HDR" + std::string("aabbccddeeffgg");
  deviceSends(record);
  ASSERT_TRUE(lineHolds(port_, record.size()));
  std::string fields;
  for (size_t width : {3, 2, 2, 2, 2, 2, 2, 2}) {
    char field[3] = {};
    size_t received = 0;
    ASSERT_TRUE(platSerialRead(port_, field, width, &received));
    EXPECT_EQ(received, width);
    fields.append(field, received);
    EXPECT_EQ(bytesOnTheLine(port_), 0u) << "after " << fields.size() << " bytes";
  }
  EXPECT_EQ(fields, record);
  // Nothing is left over to be read twice.
  setTimeouts(0, 0, 50);
  auto after = startRead(4);
  EXPECT_EQ(finish(after).bytes, "");
}

// A read that what was read ahead serves only in part still keeps its
// time-out rules for the bytes it lacks.
TEST_F(SerialPort, ReadAheadServesPartOfAReadWhoseRulesStillHold) {
  struct Case {
    const char* name;
    PlatSerialTimeouts timeouts;
    std::chrono::milliseconds atLeast;
  };
  const Case cases[] = {
      {"total time-out", {0, 0, 150, 0, 0}, 150ms},
      {"interval time-out", {60, 0, 0, 0, 0}, 60ms},
      {"return at once", {PLAT_MAXDWORD, 0, 0, 0, 0}, 0ms},
      {"return on the first byte", {PLAT_MAXDWORD, PLAT_MAXDWORD, 60000, 0, 0}, 0ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(sendThenTakeFirst("abcde", 3), "abc");
    ASSERT_TRUE(platSerialSetTimeouts(port_, &c.timeouts));
    const auto start = std::chrono::steady_clock::now();
    auto pending = startRead(4);
    const ReadResult r = finish(pending);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.bytes, "de");
    EXPECT_GE(std::chrono::steady_clock::now() - start, c.atLeast);
  }
}

// A read right after a write waits for the device's answer first; its
// rules still hold: silence ends it at its time-out, a return-at-once read
// does not wait, an answer is read whole.
TEST_F(SerialPort, AReadAfterAWriteKeepsItsRules) {
  struct Case {
    const char* name;
    PlatSerialTimeouts timeouts;
    const char* answer;  // what the device sends once it read the request, or nothing
    std::chrono::milliseconds atLeast;
  };
  const Case cases[] = {
      {"silent device, total time-out", {0, 0, 150, 0, 0}, nullptr, 150ms},
      {"silent device, return at once", {PLAT_MAXDWORD, 0, 0, 0, 0}, nullptr, 0ms},
      {"answering device", {0, 0, 2000, 0, 0}, "answer", 0ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(platSerialSetTimeouts(port_, &c.timeouts));
    size_t written = 0;
    ASSERT_TRUE(platSerialWrite(port_, "P", 1, &written));
    char request = 0;
    ASSERT_EQ(read(master_, &request, 1), 1);
    const auto start = std::chrono::steady_clock::now();
    auto pending = startRead(6);
    if (c.answer != nullptr) deviceSends(c.answer);
    const ReadResult r = finish(pending);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.bytes, c.answer != nullptr ? c.answer : "");
    EXPECT_GE(std::chrono::steady_clock::now() - start, c.atLeast);
  }
}

// What one open read ahead never reaches a later open of the line.
TEST_F(SerialPort, BytesReadAheadAreDroppedWhenThePortCloses) {
  ASSERT_EQ(sendThenTakeFirst("abcdef", 2), "ab");
  platSerialClose(port_);
  port_ = platSerialOpen(slavePath_.c_str());
  ASSERT_NE(port_, PLAT_INVALID_HANDLE) << std::strerror(errno);
  setTimeouts(0, 0, 100);
  auto stale = startRead(4);
  EXPECT_EQ(finish(stale).bytes, "");
  deviceSends("xyz");
  auto fresh = startRead(3);
  EXPECT_EQ(finish(fresh).bytes, "xyz");
}

// Another program may set the line to VMIN 0, where an empty line reads
// as 0 bytes just like a hang-up: that must still count as silence.
TEST_F(SerialPort, EmptyLineWithVminZeroIsSilenceNotAHangUp) {
  termios t{};
  ASSERT_EQ(tcgetattr(port_, &t), 0);
  t.c_cc[VMIN] = 0;
  ASSERT_EQ(tcsetattr(port_, TCSANOW, &t), 0);
  setTimeouts(0, 0, 100);
  auto silent = startRead(2);
  const ReadResult none = finish(silent);
  EXPECT_TRUE(none.ok);
  EXPECT_EQ(none.bytes, "");
  setTimeouts(0, 0, 0);
  auto pending = startRead(2);
  deviceSends("ok");
  EXPECT_EQ(finish(pending).bytes, "ok");
}

TEST_F(SerialPort, WriteReachesTheDevice) {
  const PlatSerialTimeouts t{1, 0, 200, 2, 1500};
  ASSERT_TRUE(platSerialSetTimeouts(port_, &t));
  size_t written = 0;
  ASSERT_TRUE(platSerialWrite(port_, "fcK", 3, &written));
  EXPECT_EQ(written, 3u);
  pollfd p{master_, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, kWatchdogMs), 1) << "nothing reached the device";
  char got[3];
  ASSERT_EQ(read(master_, got, 3), 3);
  EXPECT_EQ(std::string(got, 3), "fcK");
}

TEST_F(SerialPort, WriteStopsAtItsTotalTimeOutWhenTheDeviceDoesNotRead) {
  const PlatSerialTimeouts t{0, 0, 0, 0, 100};
  ASSERT_TRUE(platSerialSetTimeouts(port_, &t));
  const std::vector<char> lots(1 << 20, 'x');  // far more than the line holds
  auto pending = std::async(std::launch::async, [&] {
    size_t written = 0;
    const bool ok = platSerialWrite(port_, lots.data(), lots.size(), &written);
    return std::make_pair(ok, written);
  });
  if (pending.wait_for(kWatchdog) != std::future_status::ready) {
    ADD_FAILURE() << "write did not return";
    closeMaster();
  }
  const auto [ok, written] = pending.get();
  EXPECT_TRUE(ok);
  EXPECT_GT(written, 0u);
  EXPECT_LT(written, lots.size());
}

TEST_F(SerialPort, TimeOutsAreKeptPerPort) {
  const PlatSerialTimeouts set{1, 0, 200, 2, 1500};
  ASSERT_TRUE(platSerialSetTimeouts(port_, &set));
  PlatSerialTimeouts got{};
  ASSERT_TRUE(platSerialGetTimeouts(port_, &got));
  EXPECT_EQ(got.readInterval, 1u);
  EXPECT_EQ(got.readTotalMultiplier, 0u);
  EXPECT_EQ(got.readTotalConstant, 200u);
  EXPECT_EQ(got.writeTotalMultiplier, 2u);
  EXPECT_EQ(got.writeTotalConstant, 1500u);
  // A descriptor the layer did not open as a port has none.
  EXPECT_FALSE(platSerialGetTimeouts(master_, &got));
  EXPECT_EQ(errno, EBADF);
}

TEST_F(SerialPort, OpenedPortIsRaw) {
  termios t{};
  ASSERT_EQ(tcgetattr(port_, &t), 0);
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_NE(t.c_cflag & CLOCAL, 0u);
  EXPECT_NE(t.c_cflag & CREAD, 0u);
  // Bytes pass unchanged: no CR/LF translation, no erase or interrupt keys.
  setTimeouts(0, 0, 0);
  deviceSends(std::string("\r\n\x03\x7f", 4));
  auto pending = startRead(4);
  EXPECT_EQ(finish(pending).bytes, std::string("\r\n\x03\x7f", 4));
}

// The result of platSerialOpen on the line in a child without privileges
// (the superuser may always open an exclusive line): the errno, or 0 when
// the open succeeded.
int openErrnoAsNobody(const std::string& path) {
  if (geteuid() == 0 && chmod(path.c_str(), 0666) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    alarm(10);  // watchdog
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(255);
    const int32_t port = platSerialOpen(path.c_str());
    _exit(port == PLAT_INVALID_HANDLE ? errno : 0);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST_F(SerialPort, OpenPortIsExclusive) {
  EXPECT_EQ(openErrnoAsNobody(slavePath_), EBUSY);
  platSerialClose(port_);
  port_ = PLAT_INVALID_HANDLE;
  EXPECT_EQ(openErrnoAsNobody(slavePath_), 0);  // the close gives the line up
}

// The superuser passes the exclusive mode, but not the lock: a second
// opener, through the device or a link to it, fails and leaves the first
// one's line as it was.
TEST_F(SerialPort, OpenPortIsExclusiveForTheSuperuserToo) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, who passes the terminal's exclusive mode";
  testsupport::TempDir dir;
  const std::string link = dir.file("tty");
  ASSERT_EQ(symlink(slavePath_.c_str(), link.c_str()), 0);
  termios before{};
  ASSERT_EQ(tcgetattr(port_, &before), 0);
  for (const std::string& path : {slavePath_, link}) {
    errno = 0;
    EXPECT_EQ(platSerialOpen(path.c_str()), PLAT_INVALID_HANDLE) << path;
    EXPECT_EQ(errno, EBUSY) << path;
  }
  termios after{};
  ASSERT_EQ(tcgetattr(port_, &after), 0);
  EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0) << "the refused opener changed the line";
  EXPECT_EQ(openErrnoAsNobody(slavePath_), EBUSY) << "the line is still exclusive";
  platSerialClose(port_);
  port_ = platSerialOpen(link.c_str());
  EXPECT_NE(port_, PLAT_INVALID_HANDLE) << "the close gives the lock up: " << std::strerror(errno);
}

// A line whose device side went away is told apart from a silent one, for
// a read that waits and for a write alike.
TEST_F(SerialPort, HangUpMarksTheLineGoneAndSilenceDoesNot) {
  setTimeouts(0, 0, 50);
  char buffer[4];
  size_t count = 0;
  EXPECT_TRUE(platSerialRead(port_, buffer, sizeof buffer, &count));
  EXPECT_EQ(count, 0u);
  EXPECT_FALSE(platSerialLineGone(port_)) << "a time-out is no hang-up";
  closeMaster();
  EXPECT_FALSE(platSerialRead(port_, buffer, sizeof buffer, &count));
  EXPECT_TRUE(platSerialLineGone(port_));
  EXPECT_FALSE(platSerialLineGone(PLAT_INVALID_HANDLE));
}

TEST_F(SerialPort, WriteOnAHungUpLineMarksItGone) {
  closeMaster();
  size_t count = 0;
  EXPECT_FALSE(platSerialWrite(port_, "P", 1, &count));
  EXPECT_TRUE(platSerialLineGone(port_));
}

// A pseudo-terminal's number goes to the next one made, so its node never
// brings the same device back; a link to it can be made again.
TEST_F(SerialPort, OnlyAPathThatCanBeMadeAgainCanBringTheDeviceBack) {
  testsupport::TempDir dir;
  const std::string link = dir.file("tty");
  ASSERT_EQ(symlink(slavePath_.c_str(), link.c_str()), 0);
  EXPECT_FALSE(platSerialCanReturn(slavePath_.c_str()));
  EXPECT_TRUE(platSerialCanReturn(link.c_str()));
  EXPECT_TRUE(platSerialCanReturn("/dev/null"));
  EXPECT_FALSE(platSerialCanReturn(dir.file("missing").c_str()));
}

// The problem platSerialProbe finds in a child without privileges, its
// group's permission in the lowest bit: (problem << 1 | groupMayUse), or -1.
int probeAsNobody(const std::string& path) {
  const pid_t child = fork();
  if (child == 0) {
    alarm(10);  // watchdog
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(255);
    const PlatDeviceProbe probe = platSerialProbe(path.c_str());
    _exit(probe.problem << 1 | (probe.groupMayUse ? 1 : 0));
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST_F(SerialPort, ProbeTellsWhatStandsAtThePath) {
  testsupport::TempDir dir;
  testsupport::writeFile(dir.file("plain"), "x");
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  const int freeMaster = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(freeMaster, 0);
  ASSERT_EQ(grantpt(freeMaster), 0);
  ASSERT_EQ(unlockpt(freeMaster), 0);
  const std::string freeSlave = ptsname(freeMaster);
  struct Case {
    std::string path;
    int problem;
  };
  const Case cases[] = {
      {dir.file("missing"), PLAT_DEVICE_MISSING},   {dir.file("plain/below"), PLAT_DEVICE_MISSING},
      {dir.path(), PLAT_DEVICE_FOLDER},             {dir.file("plain"), PLAT_DEVICE_PLAIN_FILE},
      {dir.file("fifo"), PLAT_DEVICE_NOT_TERMINAL}, {"/dev/null", PLAT_DEVICE_NOT_TERMINAL},
      {freeSlave, PLAT_DEVICE_OK},                  {slavePath_, PLAT_DEVICE_IN_USE},
  };
  for (const Case& c : cases) EXPECT_EQ(platSerialProbe(c.path.c_str()).problem, c.problem) << c.path;
  // The probe leaves the line free for the driver that comes next.
  const int32_t port = platSerialOpen(freeSlave.c_str());
  EXPECT_NE(port, PLAT_INVALID_HANDLE) << std::strerror(errno);
  platSerialClose(port);
  close(freeMaster);
}

TEST(SerialProbe, NoPermissionNamesTheGroupAndWhetherItMayUseTheDevice) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a device of another user";
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string slave = ptsname(master);
  for (const auto& [mode, groupMayUse] : {std::pair{0600, false}, std::pair{0660, true}}) {
    ASSERT_EQ(chmod(slave.c_str(), static_cast<mode_t>(mode)), 0);
    EXPECT_EQ(probeAsNobody(slave), PLAT_DEVICE_NO_PERMISSION << 1 | (groupMayUse ? 1 : 0)) << std::oct << mode;
  }
  struct stat node{};
  ASSERT_EQ(stat(slave.c_str(), &node), 0);
  const group* g = getgrgid(node.st_gid);
  ASSERT_NE(g, nullptr);
  EXPECT_STREQ(platSerialProbe(slave.c_str()).group, g->gr_name);
  close(master);
}

TEST_F(SerialPort, PortCanBeOpenedAgainAfterClose) {
  platSerialClose(port_);
  port_ = platSerialOpen(slavePath_.c_str());
  EXPECT_NE(port_, PLAT_INVALID_HANDLE) << std::strerror(errno);
}

// The settings a line had before the open, as another program left them,
// come back at the close, whatever the port did in between.
TEST_F(SerialPort, CloseGivesBackTheSettingsFoundAtOpen) {
  platSerialClose(port_);
  port_ = PLAT_INVALID_HANDLE;
  const int other = open(slavePath_.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(other, 0);
  termios before{};
  ASSERT_EQ(tcgetattr(other, &before), 0);
  before.c_lflag |= ICANON | ECHO | ISIG;
  before.c_iflag |= ICRNL;
  before.c_cc[VMIN] = 3;
  ASSERT_EQ(cfsetspeed(&before, B2400), 0);
  ASSERT_EQ(tcsetattr(other, TCSANOW, &before), 0);
  ASSERT_EQ(tcgetattr(other, &before), 0);

  port_ = platSerialOpen(slavePath_.c_str());
  ASSERT_NE(port_, PLAT_INVALID_HANDLE) << std::strerror(errno);
  PlatSerialState state{};
  ASSERT_TRUE(platSerialGetState(port_, &state));
  state.baud = 19200;
  ASSERT_TRUE(platSerialSetState(port_, &state));
  termios during{};
  ASSERT_EQ(tcgetattr(other, &during), 0);
  EXPECT_EQ(during.c_lflag & ICANON, 0u) << "the open made the line raw";
  platSerialClose(port_);
  port_ = PLAT_INVALID_HANDLE;

  termios after{};
  ASSERT_EQ(tcgetattr(other, &after), 0);
  close(other);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  EXPECT_EQ(after.c_cflag, before.c_cflag);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(std::memcmp(after.c_cc, before.c_cc, sizeof after.c_cc), 0);
  EXPECT_EQ(cfgetospeed(&after), B2400);
  EXPECT_EQ(cfgetispeed(&after), cfgetispeed(&before));
}

TEST_F(SerialPort, StateRoundTrip) {
  PlatSerialState state{};
  ASSERT_TRUE(platSerialGetState(port_, &state));
  ASSERT_TRUE(platSerialBuildState("baud=19200 parity=N data=8 stop=2", &state));
  state.ctsFlow = 1;
  ASSERT_TRUE(platSerialSetState(port_, &state));
  PlatSerialState back{};
  ASSERT_TRUE(platSerialGetState(port_, &back));
  EXPECT_EQ(back.baud, 19200);
  EXPECT_EQ(back.dataBits, 8);
  EXPECT_EQ(back.parity, 0);
  EXPECT_EQ(back.stopBits, 2);
  EXPECT_EQ(back.parityCheck, 0);
  EXPECT_EQ(back.ctsFlow, 1);
  EXPECT_EQ(back.rtsHandshake, 1);  // one termios flag serves both

  ASSERT_TRUE(platSerialBuildState("baud=9600 parity=N data=8 stop=1", &back));
  back.ctsFlow = back.rtsHandshake = 0;
  ASSERT_TRUE(platSerialSetState(port_, &back));
  ASSERT_TRUE(platSerialGetState(port_, &state));
  EXPECT_EQ(state.baud, 9600);
  EXPECT_EQ(state.stopBits, 0);
  EXPECT_EQ(state.ctsFlow, 0);
}

// A pseudo-terminal always carries 8 bits without parity: settings it
// cannot take are refused as a whole and leave the line as it was.
TEST_F(SerialPort, SettingsTheLineCannotTakeAreRefused) {
  PlatSerialState state{};
  ASSERT_TRUE(platSerialGetState(port_, &state));
  for (const char* settings : {"baud=2400 parity=E", "baud=2400 data=7", "baud=2400 data=5 stop=1.5",
                               "baud=2400 data=8 stop=1.5"}) {
    PlatSerialState attempt = state;
    ASSERT_TRUE(platSerialBuildState(settings, &attempt)) << settings;
    errno = 0;
    EXPECT_FALSE(platSerialSetState(port_, &attempt)) << settings;
    EXPECT_EQ(errno, EINVAL) << settings;
    PlatSerialState after{};
    ASSERT_TRUE(platSerialGetState(port_, &after));
    EXPECT_EQ(after.baud, state.baud) << settings;
    EXPECT_EQ(after.dataBits, 8) << settings;
  }
}

TEST_F(SerialPort, RatesTermiosCannotSetAreRefused) {
  PlatSerialState state{};
  ASSERT_TRUE(platSerialGetState(port_, &state));
  for (const int32_t baud : {134, 7200, 14400, 56000, 128000, 256000}) {
    PlatSerialState attempt = state;
    attempt.baud = baud;
    errno = 0;
    EXPECT_FALSE(platSerialSetState(port_, &attempt)) << baud;
    EXPECT_EQ(errno, EINVAL) << baud;
  }
  PlatSerialState after{};
  ASSERT_TRUE(platSerialGetState(port_, &after));
  EXPECT_EQ(after.baud, state.baud);  // a refused rate leaves the port as it was
}

TEST_F(SerialPort, SettableRatesAreTheOnesTermiosCanSet) {
  uint32_t mask = 0;
  ASSERT_TRUE(platSerialSettableBauds(port_, &mask));
  EXPECT_EQ(mask, 0x00001u | 0x00002u | 0x00008u | 0x00010u | 0x00020u | 0x00040u | 0x00080u |
                      0x00100u | 0x00200u | 0x00800u | 0x02000u | 0x04000u | 0x40000u | 0x20000u);
  // Every rate in the mask can really be set.
  const std::pair<uint32_t, int32_t> bits[] = {
      {PLAT_BAUD_075, 75},      {PLAT_BAUD_110, 110},     {PLAT_BAUD_150, 150},
      {PLAT_BAUD_300, 300},     {PLAT_BAUD_600, 600},     {PLAT_BAUD_1200, 1200},
      {PLAT_BAUD_1800, 1800},   {PLAT_BAUD_2400, 2400},   {PLAT_BAUD_4800, 4800},
      {PLAT_BAUD_9600, 9600},   {PLAT_BAUD_19200, 19200}, {PLAT_BAUD_38400, 38400},
      {PLAT_BAUD_57600, 57600}, {PLAT_BAUD_115200, 115200}};
  for (const auto& [bit, baud] : bits) {
    EXPECT_NE(mask & bit, 0u) << baud;
    PlatSerialState state{};
    ASSERT_TRUE(platSerialGetState(port_, &state));
    state.baud = baud;
    EXPECT_TRUE(platSerialSetState(port_, &state)) << baud;
    ASSERT_TRUE(platSerialGetState(port_, &state));
    EXPECT_EQ(state.baud, baud);
  }
}

// As on the original system, what is no terminal opens; reading its
// state is what fails.
TEST(SerialOpen, WhatIsNotATerminalOpensButHasNoState) {
  testsupport::TempDir dir;
  testsupport::writeFile(dir.file("plain"), "x");
  for (const std::string& path : {dir.file("plain"), std::string("/dev/null")}) {
    const int32_t port = platSerialOpen(path.c_str());
    ASSERT_NE(port, PLAT_INVALID_HANDLE) << path << ": " << std::strerror(errno);
    PlatSerialState state{};
    errno = 0;
    EXPECT_FALSE(platSerialGetState(port, &state)) << path;
    EXPECT_EQ(errno, ENOTTY) << path;
    platSerialClose(port);
  }
  EXPECT_EQ(testsupport::readFile(dir.file("plain")), "x");
  EXPECT_EQ(platSerialOpen(dir.file("missing").c_str()), PLAT_INVALID_HANDLE);
  EXPECT_EQ(errno, ENOENT);
}

TEST(SerialOpen, CallsOnAPortThatIsNotOpenFail) {
  char buffer[2];
  size_t count = 0;
  PlatSerialTimeouts t{};
  uint32_t mask = 0;
  EXPECT_FALSE(platSerialRead(PLAT_INVALID_HANDLE, buffer, 2, &count));
  EXPECT_FALSE(platSerialWrite(PLAT_INVALID_HANDLE, buffer, 2, &count));
  EXPECT_FALSE(platSerialSetTimeouts(PLAT_INVALID_HANDLE, &t));
  EXPECT_FALSE(platSerialSettableBauds(PLAT_INVALID_HANDLE, &mask));
  PlatSerialState state{};
  EXPECT_FALSE(platSerialGetState(PLAT_INVALID_HANDLE, &state));
}

struct SettingsCase {
  const char* text;
  bool ok;
  PlatSerialState expected;  // the result over kStart when ok
};

constexpr PlatSerialState kStart{4800, 7, 1, 2, 1, 1, 1};

const SettingsCase kSettingsCases[] = {
    {"baud=9600 parity=N data=8 stop=1", true, {9600, 8, 0, 0, 0, 1, 1}},
    {"baud=115200", true, {115200, 7, 1, 2, 1, 1, 1}},
    {"parity=e", true, {4800, 7, 2, 2, 1, 1, 1}},
    {"parity=O", true, {4800, 7, 1, 2, 1, 1, 1}},
    {"parity=M", true, {4800, 7, 3, 2, 1, 1, 1}},
    {"parity=S", true, {4800, 7, 4, 2, 1, 1, 1}},
    {"data=5 stop=1.5", true, {4800, 5, 1, 1, 1, 1, 1}},
    {"stop=2 data=6", true, {4800, 6, 1, 2, 1, 1, 1}},
    {"BAUD=300\tDATA=8", true, {300, 8, 1, 2, 1, 1, 1}},
    {"  baud=1200  ", true, {1200, 7, 1, 2, 1, 1, 1}},
    {"baud=1 baud=2", true, {2, 7, 1, 2, 1, 1, 1}},
    {"", false, {}},
    {"   ", false, {}},
    {"baud=", false, {}},
    {"baud=96OO", false, {}},
    {"baud=-9600", false, {}},
    {"baud=0", false, {}},
    {"baud=99999999999", false, {}},
    {"baud = 9600", false, {}},
    {"baud", false, {}},
    {"parity=X", false, {}},
    {"parity=NN", false, {}},
    {"parity=", false, {}},
    {"data=4", false, {}},
    {"data=9", false, {}},
    {"stop=3", false, {}},
    {"stop=1.0", false, {}},
    {"speed=9600", false, {}},
    {"baud=9600 xon=on", false, {}},
    {"baud=9600 parity=Q", false, {}},
};

TEST(SerialSettings, ParsesKeysOverAState) {
  for (const SettingsCase& c : kSettingsCases) {
    PlatSerialState state = kStart;
    EXPECT_EQ(platSerialBuildState(c.text, &state), c.ok) << '"' << c.text << '"';
    const PlatSerialState& want = c.ok ? c.expected : kStart;  // a bad text changes nothing
    EXPECT_EQ(state.baud, want.baud) << c.text;
    EXPECT_EQ(state.dataBits, want.dataBits) << c.text;
    EXPECT_EQ(state.parity, want.parity) << c.text;
    EXPECT_EQ(state.stopBits, want.stopBits) << c.text;
    EXPECT_EQ(state.parityCheck, want.parityCheck) << c.text;
    EXPECT_EQ(state.ctsFlow, want.ctsFlow) << c.text;
    EXPECT_EQ(state.rtsHandshake, want.rtsHandshake) << c.text;
  }
}

TEST(SerialDeviceName, ComNamesFollowTheEnvironment) {
  ASSERT_EQ(setenv("OV_COM1", "/dev/pts/77", 1), 0);
  ASSERT_EQ(unsetenv("OV_COM3"), 0);
  const std::pair<const char*, const char*> cases[] = {
      {"COM1:", "/dev/pts/77"},    {"COM1", "/dev/pts/77"},   {"\\\\.\\COM1", "/dev/pts/77"},
      {"com1:", "/dev/pts/77"},    {"COM3:", "/dev/ttyS2"},   {"\\\\.\\COM3", "/dev/ttyS2"},
      {"/dev/ttyUSB0", "/dev/ttyUSB0"}, {"COM0", "COM0"},     {"COM", "COM"},
      {"COM1x", "COM1x"},          {"COM01", "COM01"},        {"relative/tty", "relative/tty"},
  };
  for (const auto& [name, device] : cases) {
    char out[256];
    ASSERT_TRUE(platSerialDeviceName(name, out, sizeof out)) << name;
    EXPECT_STREQ(out, device) << name;
  }
  ASSERT_EQ(unsetenv("OV_COM1"), 0);
  char out[256];
  ASSERT_TRUE(platSerialDeviceName("COM1:", out, sizeof out));
  EXPECT_STREQ(out, "/dev/ttyS0");
  char tiny[4];
  EXPECT_FALSE(platSerialDeviceName("COM1:", tiny, sizeof tiny));
  EXPECT_EQ(errno, ENAMETOOLONG);
}

}  // namespace
