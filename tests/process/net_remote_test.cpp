// The remote driver: the server (LOCAL_SERVER, TEST_SERVER) and the client
// (REMOTE_CLIENT) as real processes on loopback, talking to each other, to a
// scripted peer played by this test, and under channel-host; the mode
// words; the client operation set against a scripted server in-process.
//
// Started as "<this program> -OV_RUN ..." (the remote command of a server
// under test), this program is a small kit driver instead: see ClientHook.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cctype>
#include <map>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "ZEV/core/byteorder.h"
#include "ZEV/core/kitbase.h"
#include "ZEV/net/frame.h"
#include "ZEV/net/modewords.h"
#include "ZEV/net/netlink.h"
#include "ZEV/net/remote.h"
#include "ZEV/net/transport.h"
#include "ZEV/core/optable.h"
#include "ZEV/modes/runmodes.h"
#include "ZEV/net/listen.h"
#include "ZEV/net/broadcast.h"
#include "ZEV/hostlink/hostlink.h"
#include "ZEV/core/ops_test.h"
#include "ZEV/zev.h"
#include "driver/tracker_main.h"
#include "platform/platform.h"
#include "platform/socket.h"
#include "tests/hostlink_host.h"
#include "tests/net_support.h"
#include "tests/support/process.h"
#include "tests/support/testnet.h"
#include "tests/support/testsshd.h"
#include "tests/support/users.h"

namespace {

using testsupport::Background;
using testsupport::binPath;
using testsupport::RunOptions;
using testsupport::RunResult;
using testsupport::runProgram;
using testsupport::TempDir;

// Bit patterns a DOF value must keep on its way: NaNs with payloads (quiet
// and signalling), both zeros, infinities, the smallest denormal, extremes.
constexpr uint32_t kPatterns[] = {0x7FC00001u, 0xFFA00005u, 0x80000000u, 0x00000000u, 0x7F800000u,
                                  0xFF800000u, 0x00000001u, 0xFF7FFFFFu, 0x3F800001u, 0xC2C80000u};
constexpr int kPatternCount = static_cast<int>(sizeof kPatterns / sizeof kPatterns[0]);

// ---- the kit driver this program becomes as the remote half
//
// Its instructions come in the cus data, i.e. its standard input: the first
// word picks what it does each cycle.
//   report: prints "hook stdin <what stdin names>" and "hook cus <the rest
//           of the cus text>", then sets DOF i to i + 0.25 each cycle;
//   bits:   sets DOF i to kPatterns[i] each cycle.
// Without cus data it runs as report with an empty text. At the end it
// prints "hook exit after N cycles". With REMOTETEST_NO_DESCRIPTORS set it
// first takes every descriptor it may have; with REMOTETEST_DISPLAY set it
// starts with the display flag and prints "hook display [DISPLAY] [DISPLAY ]"
// once started.

int runClientHook() {
  std::vector<std::string> args = testsupport::ownArguments();
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // REMOTETEST_NO_DESCRIPTORS: every descriptor is taken before start-up,
  // once the console-event thread runs (its start may need one).
  if (std::getenv("REMOTETEST_NO_DESCRIPTORS") != nullptr) {
    platConsoleAddHandler([](int) { return false; });
    while (open("/dev/null", O_RDONLY) >= 0) {
    }
  }
  const bool display = std::getenv("REMOTETEST_DISPLAY") != nullptr;
  if (ZEV_driverInit(static_cast<int>(args.size()), argv.data(), display ? 1 : 0) == 0) return 1;
  if (display) {
    const char* redirected = std::getenv("DISPLAY");
    const char* own = std::getenv("DISPLAY ");
    std::printf("hook display [%s] [%s]\n", redirected != nullptr ? redirected : "none", own != nullptr ? own : "none");
    std::fflush(stdout);
  }
  std::string cus;
  if (cusTransfer.size != 0) {
    std::ostringstream text;
    text << std::cin.rdbuf();
    cus = text.str();
  }
  std::istringstream words(cus);
  std::string mode;
  words >> mode;
  if (mode != "bits") {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink("/proc/self/fd/0", ec);
    std::printf("hook stdin %s\nhook cus %s\n", target.c_str(), cus.c_str());
    std::fflush(stdout);
  }
  ZEV_driverReady();
  long cycles = 0;
  while (ZEV_driverGetOp() != DRIVER_OP_EXIT) {
    ++cycles;
    for (int i = 0; i < kPatternCount; ++i) {
      const float value = mode == "bits" ? std::bit_cast<float>(kPatterns[i]) : static_cast<float>(i) + 0.25f;
      ZEV_driverSetDofValue(i, value);
    }
    ZEV_driverSendData();
  }
  ZEV_driverExit();
  std::printf("hook exit after %ld cycles\n", cycles);
  return 0;
}

struct ClientHook {
  ClientHook() {
    const std::vector<std::string> args = testsupport::ownArguments();
    if (args.size() < 2 || args[1] != "-OV_RUN") return;
    const int code = runClientHook();
    std::fflush(nullptr);
    _exit(code);
  }
} clientHook;

// ---- helpers

std::string selfPath() { return std::filesystem::read_symlink("/proc/self/exe").string(); }
std::string selfDir() { return std::filesystem::path(selfPath()).parent_path().string() + "/"; }
std::string selfName() { return std::filesystem::path(selfPath()).filename().string(); }
std::string binDir() { return std::string(ZEV_BIN_DIR) + "/"; }

std::string thisHostName() {
  char name[256] = {};
  return platHostName(name, sizeof name) ? name : "Unknown";
}

// A name the resolver refuses by itself: a label of 64 characters cannot be
// put into a query, so its look-up fails without any traffic.
std::string unresolvableName() { return std::string(64, 'q') + ".invalid"; }

RunOptions quiet() {
  RunOptions options;
  for (const char* name : {"OV_DRIVER_REMOTE_DEBUG", "OV_DRIVER_REDIRECT_DISPLAY", "OV_DRIVER_ALLOW_LOCAL_SOCKETS",
                           "OV_DRIVER_RSH", "OV_DRIVER_REMOTE_USER", "OV_CHNL_ARENA_NAME"}) {
    options.unsetEnv.emplace_back(name);
  }
  return options;
}

std::vector<std::string> tracker(const std::vector<std::string>& words) {
  std::vector<std::string> argv = {binPath("tracker"), "-OV_RUN", "-mode"};
  argv.insert(argv.end(), words.begin(), words.end());
  return argv;
}

using Frame = std::array<unsigned char, 16>;

// A frame written out by hand: value bits, DOF, count, type, in network order.
Frame frame(int type, uint32_t bits = 0, int dof = 0, int count = 0) {
  Frame f{};
  put32be(f.data(), bits);
  put16be(f.data() + 4, static_cast<uint16_t>(dof));
  put32be(f.data() + 8, static_cast<uint32_t>(count));
  f[12] = static_cast<unsigned char>(type);
  return f;
}

uint32_t bitsOf(float value) { return std::bit_cast<uint32_t>(value); }

// Exactly size bytes within the time, or what came before the peer closed.
std::string receiveBytes(int fd, size_t size, int timeoutMs) {
  std::string got;
  while (got.size() < size) {
    if (platSocketWaitReadable(fd, timeoutMs) != 1) break;
    char buffer[1024];
    const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, size - got.size()), 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  return got;
}

// A scripted peer on a TCP connection, with bounded waits.
class Peer {
 public:
  explicit Peer(int fd) : fd_(fd) {}
  ~Peer() { close(); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void send(const void* data, size_t size) {
    ASSERT_TRUE(platSocketSendAll(fd_, data, size));
  }
  void send(const Frame& f) { send(f.data(), f.size()); }
  std::string receive(size_t size, int timeoutMs = 20000) { return receiveBytes(fd_, size, timeoutMs); }
  std::string receiveFrame() { return receive(16); }
  // True when the other side closed: nothing more arrives.
  bool closedByOtherSide(int timeoutMs = 20000) {
    if (platSocketWaitReadable(fd_, timeoutMs) != 1) return false;
    char byte = 0;
    return ::recv(fd_, &byte, 1, 0) <= 0;
  }

 private:
  int fd_;
};

std::string bytes(const Frame& f) { return std::string(reinterpret_cast<const char*>(f.data()), f.size()); }

// A TCP connection to 127.0.0.1:port from the given loopback address,
// retried while refused.
int connectLoopback(uint16_t port, uint32_t from = nettest::kLoopback) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = htonl(from);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    target.sin_addr.s_addr = htonl(nettest::kLoopback);
    if (bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) == 0 &&
        connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0) {
      return fd;
    }
    ::close(fd);
    platSleepMs(25);
  }
  return -1;
}

// The launch line that OV_DRIVER_RSH=/bin/echo prints in place of running
// it, read from the server's standard output; its last words are the port
// and "tcp".
std::optional<std::string> launchLine(Background& server) {
  for (int i = 0; i < 20; ++i) {
    const auto line = server.readLine(20000);
    if (!line) return std::nullopt;
    if (line->find("-mode REMOTE_CLIENT") != std::string::npos) return line;
  }
  return std::nullopt;
}

uint16_t portOf(const std::string& line) {
  const size_t end = line.rfind(" tcp");
  const size_t start = line.rfind(' ', end - 1) + 1;
  return static_cast<uint16_t>(std::stoi(line.substr(start, end - start)));
}

// A TEST_SERVER whose remote shell is echo: the test plays the remote half.
struct EchoServer {
  std::unique_ptr<Background> process;
  std::string line;
  uint16_t port = 0;
};

EchoServer startEchoServer(const std::vector<std::string>& words, RunOptions options = quiet(),
                           const std::string& stdinText = std::string(16, '\n')) {
  options.setEnv["OV_DRIVER_RSH"] = "/bin/echo";
  options.stdinText = stdinText;
  EchoServer server;
  server.process = std::make_unique<Background>(tracker(words), options);
  if (auto line = launchLine(*server.process)) {
    server.line = *line;
    server.port = portOf(*line);
  }
  return server;
}

std::vector<std::string> testServerWords(const std::string& remote, const std::string& cus = NO_CUS_FILE) {
  return {"TEST_SERVER", remote, "2000", cus, "tcp", binDir(), "tracker"};
}

// The remote half's first steps: ACK, then the CUSDATA frame with no bytes.
void greet(Peer& peer) {
  peer.send(frame(NET_MSG_ACK));
  EXPECT_EQ(peer.receiveFrame(), bytes(frame(NET_MSG_CUSDATA)));
}

// ---- mode words

TEST(ModeWords, TextsAndNumbersWithinTheirBounds) {
  struct Case {
    const char* args;
    int converted;
    const char* first;
    int number;
  };
  const Case cases[] = {
      {"host 2000 tcp ", 3, "host", 2000},
      {"  host\t-7   tcp", 3, "host", -7},
      {"host 2000 ", 2, "host", 2000},
      {"host 20x0 tcp ", 1, "host", 0},
      {"host 2147483648 tcp ", 1, "host", 0},
      {"hostname8 1 tcp ", 0, "", 0},  // nine characters do not fit eight
      {"host8888 1 verylongword ", 2, "host8888", 1},
      {"", 0, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    char first[9] = {};
    int number = 0;
    char third[5] = {};
    const ModeWord words[] = {{first, sizeof first, nullptr}, {nullptr, 0, &number}, {third, sizeof third, nullptr}};
    EXPECT_EQ(driverReadModeWords(c.args, words, 3), c.converted);
    EXPECT_STREQ(first, c.first);
    EXPECT_EQ(number, c.number);
  }
}

// ---- the client operation set against a scripted server, in-process

class ClientOps : public ::testing::Test {
 protected:
  void SetUp() override {
    alarm(30);
    ASSERT_TRUE(pair_.ok());
    netLinkReset();
    netLink.dataSocket = pair_.near;
    driverInstallOps(REMOTE_CLIENT);
    kit.runMode = REMOTE_CLIENT;
    driverCopyField(driverInfo().driverMachine, sizeof driverInfo().driverMachine, "devicehost");
  }
  void TearDown() override {
    netLink.dataSocket = -1;
    kit.runMode = STANDARD;
    alarm(0);
  }
  nettest::LoopbackPair pair_;
  std::string fromClient(size_t size) { return receiveBytes(pair_.far, size, 2000); }
  void toClient(const std::string& data) { ASSERT_TRUE(platSocketSendAll(pair_.far, data.data(), data.size())); }
  void toClient(const Frame& f) { toClient(bytes(f)); }
  // Everything the client sent so far, without waiting for more.
  std::string sentSoFar() {
    std::string got;
    char buffer[4096];
    while (platSocketWaitReadable(pair_.far, 0) == 1) {
      const ssize_t n = ::recv(pair_.far, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      got.append(buffer, static_cast<size_t>(n));
    }
    return got;
  }
};

TEST_F(ClientOps, WritesGoOutAsOneBatchPerKindThenUpdateWithEveryBitKept) {
  for (int i = 0; i < kPatternCount; ++i) EXPECT_EQ(ZEV_driverSetDofValue(i, std::bit_cast<float>(kPatterns[i])), 1);
  EXPECT_EQ(ZEV_driverSetDofTime(-2, 0.5f), 1);
  EXPECT_EQ(sentSoFar(), "") << "writes wait for the cycle's end";
  EXPECT_EQ(ZEV_driverSendData(), 1);
  std::string expected;
  for (int i = 0; i < kPatternCount; ++i) {
    expected += bytes(frame(NET_MSG_SETDOFVALUE, kPatterns[i], i, i == 0 ? kPatternCount : i + 1));
  }
  expected += bytes(frame(NET_MSG_SETDOFTIME, bitsOf(0.5f), -2, 1));
  expected += bytes(frame(NET_MSG_UPDATE));
  EXPECT_EQ(fromClient(expected.size()), expected);
}

TEST_F(ClientOps, TheThousandAndFirstWriteOfACycleIsDropped) {
  for (int i = 0; i < FRAME_BATCH_CAPACITY + 1; ++i) ZEV_driverSetDofValue(i % 7, static_cast<float>(i));
  ZEV_driverSendData();
  const std::string sent = fromClient(16 * (FRAME_BATCH_CAPACITY + 1));
  ASSERT_EQ(sent.size(), 16u * (FRAME_BATCH_CAPACITY + 1));
  EXPECT_EQ(sent.substr(0, 16), bytes(frame(NET_MSG_SETDOFVALUE, bitsOf(0.0f), 0, FRAME_BATCH_CAPACITY)));
  EXPECT_EQ(sent.substr(16 * 999, 16), bytes(frame(NET_MSG_SETDOFVALUE, bitsOf(999.0f), 999 % 7, 1000)));
  EXPECT_EQ(sent.substr(16 * 1000), bytes(frame(NET_MSG_UPDATE)));
}

TEST_F(ClientOps, GetOpSendsGetOpOnceAndEndsOnExitOrALostLink) {
  toClient(frame(NET_MSG_GETOP, 0, 0, DRIVER_OP_RUN));
  EXPECT_EQ(ZEV_driverGetOp(), DRIVER_OP_RUN);
  EXPECT_EQ(sentSoFar(), bytes(frame(NET_MSG_GETOP)));
  toClient(frame(NET_MSG_GETOP, 0, 0, DRIVER_OP_RECORD));
  EXPECT_EQ(ZEV_driverGetOp(), DRIVER_OP_RECORD);
  EXPECT_EQ(sentSoFar(), "") << "later calls only receive";
  toClient(frame(NET_MSG_GET_TIME, 0, 0, DRIVER_OP_RUN));
  EXPECT_EQ(ZEV_driverGetOp(), DRIVER_OP_EXIT) << "a frame that is not GETOP";
  pair_.closeFar();
  EXPECT_EQ(ZEV_driverGetOp(), DRIVER_OP_EXIT);
}

TEST_F(ClientOps, ReadsSendTheirRequestAndTakeTheAnswerEvenAWrongOne) {
  testing::internal::CaptureStderr();
  toClient(frame(NET_MSG_GETDOFTYPE, 0, 4, DOF_OUTPUT));
  EXPECT_EQ(ZEV_driverGetDofType(4), DOF_OUTPUT);
  toClient(frame(NET_MSG_GETDOFTIME, 0, 5, 1));
  EXPECT_EQ(ZEV_driverGetDofActive(5), 1);
  float value = 0.0f;
  toClient(frame(NET_MSG_GETDOFVALUE, kPatterns[0], 6, 2));
  EXPECT_EQ(ZEV_driverGetDofValue(6, &value), 2);
  EXPECT_EQ(bitsOf(value), kPatterns[0]);
  toClient(frame(NET_MSG_GETDOFVALUE, bitsOf(0.25f), 7, 1));
  EXPECT_EQ(ZEV_driverGetDofTime(7, &value), 1);
  EXPECT_EQ(value, 0.25f);
  toClient(frame(NET_MSG_GET_TIME, bitsOf(-0.0f)));
  EXPECT_EQ(bitsOf(ZEV_driverGetTime()), 0x80000000u);
  ZEV_driverInitTime(3.5f);
  ZEV_driverBuffer(9);
  ov_commSetError(11, 0x10007);
  std::string expected = bytes(frame(NET_MSG_GETDOFTYPE, 0, 4)) + bytes(frame(NET_MSG_GETDOFACTIVE, 0, 5)) +
                         bytes(frame(NET_MSG_GETDOFVALUE, 0, 6)) + bytes(frame(NET_MSG_GETDOFTIME, 0, 7)) +
                         bytes(frame(NET_MSG_GET_TIME)) + bytes(frame(NET_MSG_INITTIME, bitsOf(3.5f))) +
                         bytes(frame(NET_MSG_BUFFER, 0, 9)) + bytes(frame(NET_MSG_DRV_ERROR, 0, 7, 11));
  EXPECT_EQ(fromClient(expected.size()), expected);
  pair_.closeFar();
  EXPECT_EQ(ZEV_driverGetDofType(1), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Remote driver client expected GETDOFACTIVE(2)!\n"
            "Remote driver client expected GETDOFTIME !\n"
            "Remote driver client expected GETDOFTYPE(-1) !\n");
}

TEST_F(ClientOps, InfoComesFromTheServerWithThisMachineAsTheDriverMachine) {
  EXPECT_EQ(ZEV_driverGetInfo(nullptr), 0);
  EXPECT_EQ(sentSoFar(), "") << "no record, no request";
  DriverInfo served{};
  served.pacing = 2;
  served.pacingRate = 60.0f;
  driverCopyField(served.kitVersion, sizeof served.kitVersion, "3.8 (current)");
  driverCopyField(served.hostMachine, sizeof served.hostMachine, "orvahost");
  driverCopyField(served.driverMachine, sizeof served.driverMachine, "orvahost");
  driverCopyField(served.takeDirectory, sizeof served.takeDirectory, "D:\\takes");
  NetInfoBlock block{};
  driverEncodeInfo(served, &block);
  toClient(std::string(reinterpret_cast<const char*>(&block), sizeof block));
  DriverInfo info{};
  EXPECT_EQ(ZEV_driverGetInfo(&info), 1);
  EXPECT_EQ(sentSoFar(), bytes(frame(NET_MSG_INFO)));
  EXPECT_EQ(info.pacing, 2);
  EXPECT_EQ(info.pacingRate, 60.0f);
  EXPECT_STREQ(info.hostMachine, "orvahost");
  EXPECT_STREQ(info.driverMachine, "devicehost");
  EXPECT_STREQ(info.takeDirectory, "D:\\takes");
  pair_.closeFar();
  testing::internal::CaptureStderr();
  EXPECT_EQ(ZEV_driverGetInfo(&info), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Remote driver client expected INFO !\n");
  EXPECT_STREQ(info.kitVersion, "UNKNOWN - not initialised");
}

TEST_F(ClientOps, ExitSendsExitAndClosesTheConnection) {
  Peer far(dup(pair_.far));
  EXPECT_EQ(ZEV_driverExit(), 1);
  EXPECT_EQ(netLink.dataSocket, -1);
  pair_.near = -1;  // closed by the exit
  EXPECT_EQ(far.receiveFrame(), bytes(frame(NET_MSG_EXIT)));
  EXPECT_TRUE(far.closedByOtherSide(2000));
}

// ---- wrong words, look-ups and launch failures: exit codes and messages

TEST(RemoteStartUp, BadWordsNamesAndLaunchesEndWithTheirCodes) {
  TempDir dir;
  testsupport::writeFile(dir.file("cus"), "x");
  const std::string tooLong(256, 'm');
  const std::string serverWrong = "Wrong args for server half of remote driver\n";
  const std::string clientWrong = "Wrong args for client driver\n";
  const std::string launchFailed = "Launch of remote half of driver failed\n";
  // A refused port: bound, never listening.
  const int closed = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(nettest::kLoopback);
  ASSERT_EQ(bind(closed, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  getsockname(closed, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string refusedPort = std::to_string(ntohs(address.sin_port));
  struct Case {
    std::vector<std::string> words;
    std::map<std::string, std::string> env;
    int code;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"LOCAL_SERVER"}, {}, 17, serverWrong},
      {{"TEST_SERVER", "127.0.0.1", "2000", NO_CUS_FILE, "tcp", "/bin/"}, {}, 17, serverWrong},
      {{"LOCAL_SERVER", "127.0.0.1", "20x0", NO_CUS_FILE, "tcp", "/bin/", "t"}, {}, 17, serverWrong},
      {{"LOCAL_SERVER", tooLong, "2000", NO_CUS_FILE, "tcp", "/bin/", "t"}, {}, 17, serverWrong},
      {{"LOCAL_SERVER", "127.0.0.1", "2000", NO_CUS_FILE, "tcp", "/bin/", std::string(512, 't')}, {}, 17,
       serverWrong},
      {{"LOCAL_SERVER", "-oProxyCommand=x", "2000", NO_CUS_FILE, "tcp", "/bin/", "t"}, {}, 17, serverWrong},
      {{"LOCAL_SERVER", "127.0.0.1", "2000", NO_CUS_FILE, "tcp", "/bin/", "t;reboot"}, {}, 17, serverWrong},
      {{"LOCAL_SERVER", "127.0.0.1", "2000", NO_CUS_FILE, "tcp", "$HOME/", "t"}, {}, 17, serverWrong},
      {{"REMOTE_CLIENT", "127.0.0.1"}, {}, 17, clientWrong},
      {{"REMOTE_CLIENT", "127.0.0.1", "70000", "tcp"}, {}, 17, clientWrong},
      {{"REMOTE_CLIENT", tooLong, "2000", "tcp"}, {}, 17, clientWrong},
      {{"LOCAL_SERVER", unresolvableName(), "2000", NO_CUS_FILE, "tcp", "/bin/", "t"}, {}, 2,
       "Unrecognised remote machine " + unresolvableName() + "\n"},
      {{"REMOTE_CLIENT", unresolvableName(), "2000", "tcp"}, {}, 2,
       "Driver client can't find the server machine !!\n"},
      {{"REMOTE_CLIENT", "127.0.0.1", refusedPort, "tcp"}, {}, 14,
       "Client error trying to connect socket to server: Connection refused\n"},
      {testServerWords("127.0.0.1", dir.file("missing")), {}, 1,
       "Cannot read tmp cusfile " + dir.file("missing") + "\n" + launchFailed},
      {testServerWords("127.0.0.1", dir.path()), {}, 1,
       "Could not read cus temp file on server\nCannot load tmp cusfile " + dir.path() + "\n" + launchFailed},
      {testServerWords("127.0.0.1", dir.file("cus")), {{"OV_DRIVER_RSH", "/nonexistent/rsh"}}, 1,
       "Launch of remote shell process failed: No such file or directory\n" + launchFailed},
      {testServerWords("127.0.0.1"), {{"OV_DRIVER_RSH", "/bin/echo"}, {"OV_DRIVER_REMOTE_USER", "a b"}}, 1,
       "Remote user name \"a b\" cannot be given to the remote shell\n" + launchFailed},
      // This machine without OV_DRIVER_ALLOW_LOCAL_SOCKETS: nothing is
      // launched, and a test server without a connection ends at once.
      {testServerWords(thisHostName()), {}, 15,
       "SERVER ZEV_driverReady :  hit return\n\nSERVER: Error whilst receiving: Bad file descriptor\n"
       "Server called ZEV_driverExit\n"},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const std::string& w : c.words) (joined += '[').append(w, 0, 40) += ']';
    SCOPED_TRACE(joined);
    RunOptions options = quiet();
    for (const auto& [name, value] : c.env) options.setEnv[name] = value;
    options.stdinText = "\n";
    const RunResult r = runProgram(tracker(c.words), options);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, c.code);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "Before Init\n");
  }
  ::close(closed);
}

// ---- a client (this program as the remote half) against a server that
// this test plays

struct ClientCase {
  const char* name;
  std::string cusData;  // the frame and bytes the server sends after the ACK
  std::map<std::string, std::string> env;
  int code;
  std::string err;
  std::string out;
};

std::string cusFrame(int count) { return bytes(frame(NET_MSG_CUSDATA, 0, 0, count)); }

TEST(RemoteClient, TakesTheCusDataOrEndsWithCodeFourteen) {
  TempDir tmp;
  const std::string expected = "Client expected cus data !\n";
  const std::string noInput = "Client couldn't reopen input for cus file !\n";
  const std::vector<ClientCase> cases = {
      {"no cus data", cusFrame(0), {{"OV_DRIVER_REMOTE_DEBUG", "1"}}, 0, "NO cus data for this driver !\n",
       "hook stdin "},
      {"cus data", cusFrame(5) + "abcde", {{"OV_DRIVER_REMOTE_DEBUG", "1"}}, 0,
       "Received 5 bytes of cusdata (DEBUG)\n", "hook cus abcde\n"},
      {"another frame first", bytes(frame(NET_MSG_GETOP, 0, 0, 5)), {}, 14, expected, ""},
      {"a negative count", cusFrame(-1), {}, 14, expected, ""},
      {"more than the limit", cusFrame(CUS_DATA_LIMIT + 1), {}, 14, expected, ""},
      {"bytes cut short", cusFrame(10) + "abcd", {}, 14, expected, ""},
      {"no temporary file", cusFrame(3) + "xyz", {{"TMPDIR", tmp.file("missing")}}, 14, noInput, ""},
  };
  for (const ClientCase& c : cases) {
    SCOPED_TRACE(c.name);
    uint16_t port = 0;
    const int32_t listener = nettest::loopbackListener(&port);
    ASSERT_GE(listener, 0);
    RunOptions options = quiet();
    options.setEnv["TMPDIR"] = tmp.path();
    for (const auto& [name, value] : c.env) options.setEnv[name] = value;
    Background client({selfPath(), "-OV_RUN", "-mode", "REMOTE_CLIENT", "127.0.0.1", std::to_string(port), "tcp"},
                      options);
    ASSERT_EQ(platSocketWaitReadable(listener, 20000), 1);
    Peer server(platSocketAccept(listener));
    platSocketClose(listener);
    ASSERT_TRUE(server.ok());
    EXPECT_EQ(server.receiveFrame(), bytes(frame(NET_MSG_ACK)));
    server.send(c.cusData.data(), c.cusData.size());
    if (c.code == 0) {
      EXPECT_EQ(server.receiveFrame(), bytes(frame(NET_MSG_GETOP)));
      server.send(frame(NET_MSG_GETOP, 0, 0, DRIVER_OP_EXIT));
      EXPECT_EQ(server.receiveFrame(), bytes(frame(NET_MSG_EXIT)));
    } else {
      server.close();
    }
    const RunResult r = client.wait(20000);
    EXPECT_EQ(r.exitCode, c.code);
    // With debug on, the arguments come first.
    const std::string dumpEnd = "~~~~ (DEBUG)\n";
    const size_t dump = r.err.find(dumpEnd);
    EXPECT_EQ(dump == std::string::npos ? r.err : r.err.substr(dump + dumpEnd.size()), c.err);
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
  }
}

// ---- a TEST_SERVER serving a remote half that this test plays

TEST(TestServer, LaunchesWithoutAShellAndServesEveryMessageType) {
  TempDir dir;
  const std::string cus = std::string("line one\n\0\xff binary", 19);
  testsupport::writeFile(dir.file("scene.cus"), cus);
  RunOptions options = quiet();
  // On this machine the half runs as the named user: this test, which plays it.
  const std::string user = platUserName(platOwnUserId());
  options.setEnv["OV_DRIVER_REMOTE_USER"] = user;
  EchoServer server = startEchoServer(testServerWords("127.0.0.1", dir.file("scene.cus")), options);
  ASSERT_NE(server.port, 0) << "no launch line";
  // echo shows the words the remote shell got: runs of blanks made none.
  EXPECT_EQ(server.line, "127.0.0.1 -l " + user + " " + binDir() + "tracker -OV_RUN -mode REMOTE_CLIENT " +
                             thisHostName() + " " + std::to_string(server.port) + " tcp");
  Peer peer(connectLoopback(server.port));
  ASSERT_TRUE(peer.ok());
  peer.send(frame(NET_MSG_ACK));
  EXPECT_EQ(peer.receiveFrame(), bytes(frame(NET_MSG_CUSDATA, 0, 0, static_cast<int>(cus.size()))));
  EXPECT_EQ(peer.receive(cus.size()), cus);

  peer.send(frame(NET_MSG_GETOP));
  EXPECT_EQ(peer.receiveFrame(), bytes(frame(NET_MSG_GETOP, 0, 0, DRIVER_OP_NONE)));
  peer.send(frame(NET_MSG_SETDOFVALUE, bitsOf(1.5f), 3, 2));
  peer.send(frame(NET_MSG_SETDOFVALUE, bitsOf(-2.25f), 4, 2));
  peer.send(frame(NET_MSG_SETDOFTIME, bitsOf(0.5f), 1, 1));
  peer.send(frame(NET_MSG_INITTIME, bitsOf(2.0f)));
  peer.send(frame(NET_MSG_GET_TIME));
  EXPECT_EQ(peer.receiveFrame(), bytes(frame(NET_MSG_GET_TIME, bitsOf(0.0f))));
  peer.send(frame(NET_MSG_GETDOFVALUE, 0, 2));
  EXPECT_EQ(peer.receiveFrame(), bytes(frame(NET_MSG_GETDOFVALUE, 0x42C7CCCDu, 2, 2)));
  peer.send(frame(NET_MSG_GETDOFTIME, 0, -1));
  EXPECT_EQ(peer.receiveFrame(), bytes(frame(NET_MSG_GETDOFTIME, 0x3DFBE76Du, -1, 2)));
  peer.send(frame(NET_MSG_GETDOFTYPE, 0, 5));
  EXPECT_EQ(peer.receiveFrame(), bytes(frame(NET_MSG_GETDOFTYPE, 0, 5, 1)));
  peer.send(frame(NET_MSG_GETDOFACTIVE, 0, 6));
  EXPECT_EQ(peer.receiveFrame(), bytes(frame(NET_MSG_GETDOFACTIVE, 0, 6, 1)));
  peer.send(frame(NET_MSG_BUFFER, 0, 7));
  peer.send(frame(NET_MSG_BUFFER, 0, 8));
  peer.send(frame(NET_MSG_DRV_ERROR, 0, 7, 11));
  peer.send(frame(NET_MSG_INFO));
  const std::string info = peer.receive(NET_INFO_BLOCK_SIZE);
  ASSERT_EQ(info.size(), static_cast<size_t>(NET_INFO_BLOCK_SIZE));
  EXPECT_EQ(info.substr(16, 26), std::string("UNKNOWN - not initialised\0", 26));
  EXPECT_EQ(info.substr(48, 10), "UNKNOWN | ");
  for (int type : {0, 6, 15, 16, 18, NET_MSG_PING, 255}) peer.send(frame(type));
  peer.send(frame(NET_MSG_GETOP));  // while pending: no answer
  peer.send(frame(NET_MSG_UPDATE));
  EXPECT_EQ(peer.receiveFrame(), bytes(frame(NET_MSG_GETOP, 0, 0, DRIVER_OP_NONE))) << "pushed after UPDATE";
  peer.send(frame(NET_MSG_EXIT));
  EXPECT_TRUE(peer.closedByOtherSide());

  const RunResult r = server.process->wait(20000);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err,
            "SERVER ZEV_driverReady :  hit return\n\n"
            "Server called ZEV_driverGetOp\n"
            "SERVER ZEV_driverSetDofValue : (3, 1.5000)\n"
            "SERVER ZEV_driverSetDofValue : (4, -2.2500)\n"
            "SERVER ZEV_driverSetDofTime : (1, 0.5000)\n"
            "SERVER ZEV_driverInitTime : (2.0000)\n"
            "SERVER ZEV_driverGetTime : \n"
            "SERVER ZEV_driverGetDofValue : (2, <value>)\n"
            "SERVER ZEV_driverGetDofTime : (-1, <doftime>)\n"
            "SERVER ZEV_driverGetDofType : (5)\n"
            "SERVER ZEV_driverGetDofActive : (6)\n"
            "\nATTENTION !! Remote HIGHREZ done on orva machine\n"
            "SERVER ZEV_driverBuffer : (7)\n"
            "SERVER ZEV_driverBuffer : (8)\n"
            "SERVER ov_commSetError : (11, 7)\n"
            "SERVER ZEV_driverGetInfo : \n"
            "Ignored Msg Type is 0\n"
            "Ignored Msg Type is 15\n"
            "Ignored Msg Type is 16\n"
            "Ignored Msg Type is 18\n"
            "Ignored Msg Type is 96\n"
            "Ignored Msg Type is 255\n"
            "SERVER ZEV_driverSendData : \n"
            "Server called ZEV_driverGetOp\n"
            "Server called ZEV_driverExit\n");
}

// A batch that announces fewer than no frames is an empty one: nothing of
// it is applied, nothing more is read for it, and serving goes on.
TEST(TestServer, ANegativeBatchAppliesNothingAndServingGoesOn) {
  EchoServer server = startEchoServer(testServerWords("127.0.0.1"));
  ASSERT_NE(server.port, 0);
  Peer peer(connectLoopback(server.port));
  ASSERT_TRUE(peer.ok());
  greet(peer);
  peer.send(frame(NET_MSG_GETOP));
  EXPECT_EQ(peer.receiveFrame(), bytes(frame(NET_MSG_GETOP, 0, 0, DRIVER_OP_NONE)));
  peer.send(frame(NET_MSG_SETDOFVALUE, bitsOf(7.0f), 1, -3));
  peer.send(frame(NET_MSG_SETDOFTIME, bitsOf(8.0f), 2, -1));
  peer.send(frame(NET_MSG_SETDOFVALUE, bitsOf(1.5f), 3, 1));
  peer.send(frame(NET_MSG_UPDATE));
  EXPECT_EQ(peer.receiveFrame(), bytes(frame(NET_MSG_GETOP, 0, 0, DRIVER_OP_NONE))) << "pushed after UPDATE";
  peer.send(frame(NET_MSG_GETDOFTYPE, 0, 5));
  EXPECT_EQ(peer.receiveFrame(), bytes(frame(NET_MSG_GETDOFTYPE, 0, 5, 1))) << "still served";
  peer.send(frame(NET_MSG_EXIT));
  EXPECT_TRUE(peer.closedByOtherSide());
  const RunResult r = server.process->wait(20000);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err,
            "SERVER ZEV_driverReady :  hit return\n\n"
            "Server called ZEV_driverGetOp\n"
            "SERVER ZEV_driverSetDofValue : (3, 1.5000)\n"
            "SERVER ZEV_driverSendData : \n"
            "Server called ZEV_driverGetOp\n"
            "SERVER ZEV_driverGetDofType : (5)\n"
            "Server called ZEV_driverExit\n");
}

// This machine (by its name, in any letter case) gets a remote half only
// with OV_DRIVER_ALLOW_LOCAL_SOCKETS; it may then connect over loopback.
TEST(TestServer, ThisMachineIsLaunchedOnWhenLocalSocketsAreAllowed) {
  std::string upper = thisHostName();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  RunOptions options = quiet();
  options.setEnv["OV_DRIVER_ALLOW_LOCAL_SOCKETS"] = "1";
  EchoServer server = startEchoServer(testServerWords(upper), options);
  ASSERT_NE(server.port, 0);
  Peer peer(connectLoopback(server.port));
  ASSERT_TRUE(peer.ok());
  greet(peer);
  peer.send(frame(NET_MSG_EXIT));
  const RunResult r = server.process->wait(20000);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "SERVER ZEV_driverReady :  hit return\n\nServer called ZEV_driverExit\n");
}

// Another user of this machine who finds the port (in /proc/net/tcp, say)
// and greets first is refused by its socket's owner and closed; the half
// the server launched then connects and is served.
TEST(TestServer, AnotherLocalUsersConnectionIsRefusedAndTheLaunchedHalfServed) {
  const testsupport::OtherUser other;
  if (!other.ok()) GTEST_SKIP() << other.why();
  RunOptions options = quiet();
  options.setEnv["OV_DRIVER_ALLOW_LOCAL_SOCKETS"] = "1";
  EchoServer server = startEchoServer(testServerWords("127.0.0.1"), options);
  ASSERT_NE(server.port, 0);
  const uint16_t port = server.port;
  // 0: the server closed the other user's connection after its greeting.
  const int hijack = other.run([port] {
    Peer intruder(connectLoopback(port));
    if (!intruder.ok()) return 2;
    const Frame ack = frame(NET_MSG_ACK);
    if (!platSocketSendAll(intruder.fd(), ack.data(), ack.size())) return 0;
    char byte = 0;
    return platSocketReceiveWithin(intruder.fd(), &byte, 1, 10000) < 0 ? 0 : 3;
  });
  EXPECT_EQ(hijack, 0);
  Peer peer(connectLoopback(server.port));
  ASSERT_TRUE(peer.ok());
  greet(peer);
  peer.send(frame(NET_MSG_EXIT));
  const RunResult r = server.process->wait(20000);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "Unwanted connecter from 127.0.0.1 refused: its socket belongs to user " + other.name() +
                       ", the remote half runs as " + platUserName(platOwnUserId()) +
                       "\nSERVER ZEV_driverReady :  hit return\n\nServer called ZEV_driverExit\n");
}

// This machine's name goes into the remote command: one that a shell on the
// other side would run as commands ends the server with code 17 before
// anything is launched; a plain one is passed on. Each is set in a UTS
// namespace of its own.
TEST(TestServer, ThisMachinesNameIsHeldToTheRemoteCommandsWords) {
  if (platOwnUserId() != 0) GTEST_SKIP() << "a UTS namespace needs root";
  struct Case {
    std::string name;
    int code;
    std::string err;
    std::string line;  // in the launch line, when it is launched
  };
  const std::string evil = "evil;touch${IFS}/tmp/PWNED;#";
  const Case cases[] = {
      {evil, 17, "This machine's name \"" + evil + "\" cannot be given to the remote shell\n", ""},
      {"-oProxyCommand=x", 17, "This machine's name \"-oProxyCommand=x\" cannot be given to the remote shell\n", ""},
      {"stage-pc", -1, "", "-mode REMOTE_CLIENT stage-pc "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions options = quiet();
    options.setEnv["OV_DRIVER_RSH"] = "/bin/echo";
    options.setEnv["OV_DRIVER_ALLOW_LOCAL_SOCKETS"] = "1";
    options.setEnv["NEW_HOST_NAME"] = c.name;
    options.timeoutMs = 15000;
    std::vector<std::string> argv = {"/usr/bin/unshare", "--uts", "/bin/sh", "-c",
                                     "printf %s \"$NEW_HOST_NAME\" > /proc/sys/kernel/hostname && exec \"$@\"", "sh"};
    for (const std::string& word : tracker(testServerWords("127.0.0.1"))) argv.push_back(word);
    Background server(argv, options);
    if (c.code >= 0) {
      const RunResult r = server.wait(15000);
      EXPECT_EQ(r.exitCode, c.code) << r.err;
      EXPECT_EQ(r.err, c.err);
      EXPECT_EQ(r.out.find("REMOTE_CLIENT"), std::string::npos) << r.out;
    } else {
      // Launched (the server then waits for a half; the end of the test ends it).
      const std::optional<std::string> line = launchLine(server);
      ASSERT_TRUE(line.has_value());
      EXPECT_NE(line->find(c.line), std::string::npos) << *line;
    }
  }
}

// A remote half that misbehaves: each case takes its path, and nothing of a
// batch cut short is applied.
TEST(TestServer, BadGreetingsAndBrokenFramesEndTheServerWithTheirCodes) {
  const std::string lost = "SERVER: Error whilst receiving: ";
  const std::string ready = "SERVER ZEV_driverReady :  hit return\n\n";
  const std::string exited = "Server called ZEV_driverExit\n";
  struct Case {
    const char* name;
    bool greets;
    std::vector<std::string> sends;
    int code;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"gone before the ACK", false, {}, 13, "Server Didn't get valid ACK\n"},
      {"garbage instead of the ACK", false, {"garbage bytes..."}, 13, "Server Didn't get valid ACK\n"},
      {"half an ACK", false, {bytes(frame(NET_MSG_ACK)).substr(0, 7)}, 13, "Server Didn't get valid ACK\n"},
      {"closed mid-frame", true, {bytes(frame(NET_MSG_GETDOFTYPE)).substr(0, 9)}, 15,
       ready + lost + "Connection reset by peer\n" + exited},
      {"closed mid-batch", true,
       {bytes(frame(NET_MSG_SETDOFVALUE, bitsOf(1.0f), 0, 3)) + bytes(frame(NET_MSG_SETDOFVALUE, bitsOf(2.0f), 1, 2))},
       15, ready + lost + "Connection reset by peer\n" + exited},
      {"a batch larger than a batch", true, {bytes(frame(NET_MSG_SETDOFTIME, 0, 0, FRAME_BATCH_CAPACITY + 1))}, 15,
       ready + lost + "Protocol error\n" + exited},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EchoServer server = startEchoServer(testServerWords("127.0.0.1"));
    ASSERT_NE(server.port, 0);
    {
      Peer peer(connectLoopback(server.port));
      ASSERT_TRUE(peer.ok());
      if (c.greets) greet(peer);
      for (const std::string& data : c.sends) peer.send(data.data(), data.size());
    }
    const RunResult r = server.process->wait(20000);
    EXPECT_EQ(r.exitCode, c.code);
    EXPECT_EQ(r.err, c.err);
  }
}

// Ctrl+Break closes the connection under the serving loop, which must not
// turn the end into a lost connection: the code stays 0.
TEST(TestServer, CtrlBreakWhileServingEndsWithCodeZero) {
  for (int run = 0; run < 5; ++run) {
    SCOPED_TRACE(run);
    EchoServer server = startEchoServer(testServerWords("127.0.0.1"));
    ASSERT_NE(server.port, 0);
    Peer peer(connectLoopback(server.port));
    ASSERT_TRUE(peer.ok());
    greet(peer);
    peer.send(frame(NET_MSG_GETOP));
    EXPECT_EQ(peer.receiveFrame(), bytes(frame(NET_MSG_GETOP, 0, 0, DRIVER_OP_NONE)));
    server.process->signal(SIGQUIT);
    EXPECT_TRUE(peer.closedByOtherSide());
    EXPECT_EQ(server.process->wait(20000).exitCode, 0);
  }
}

// The ten seconds for connection and ACK together run out: the cases that
// take that long, run side by side.
TEST(TestServer, NoConnectionOrNoWholeAckWithinTenSecondsEndsWithCodeSix) {
  RunOptions options = quiet();
  options.setEnv["OV_DRIVER_RSH"] = "/bin/true";
  Background nobody(tracker(testServerWords("127.0.0.1")), options);
  EchoServer silent = startEchoServer(testServerWords("127.0.0.1"));
  EchoServer stalled = startEchoServer(testServerWords("127.0.0.1"));
  ASSERT_NE(silent.port, 0);
  ASSERT_NE(stalled.port, 0);
  Peer quietPeer(connectLoopback(silent.port));
  Peer stallingPeer(connectLoopback(stalled.port));
  ASSERT_TRUE(quietPeer.ok());
  ASSERT_TRUE(stallingPeer.ok());
  stallingPeer.send(bytes(frame(NET_MSG_ACK)).data(), 7);
  for (EchoServer* server : {&silent, &stalled}) {
    const RunResult r = server->process->wait(30000);
    EXPECT_EQ(r.exitCode, 6);
    EXPECT_EQ(r.err, "Server Listen timed out2: Connection timed out\n");
  }
  EXPECT_TRUE(quietPeer.closedByOtherSide());
  EXPECT_TRUE(stallingPeer.closedByOtherSide());
  const RunResult noClient = nobody.wait(30000);
  EXPECT_EQ(noClient.exitCode, 6);
  EXPECT_EQ(noClient.err, "Server Listen timed out1: Connection timed out\n");
}

// Until the process's main thread waits in poll (the server for its remote
// half); false when it never did.
bool waitsInPoll(int pid) {
  for (int i = 0; i < 2000; ++i) {
    std::string wchan = testsupport::readFile("/proc/" + std::to_string(pid) + "/wchan");
    if (wchan.find("poll") != std::string::npos) return true;
    platSleepMs(5);
  }
  return false;
}

// The lowest descriptor number a process has free: the next one it opens.
int lowestFreeDescriptor(int pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd/";
  int fd = 0;
  while (std::filesystem::exists(dir + std::to_string(fd))) ++fd;
  return fd;
}

// A server that can take no more descriptors when its remote half connects,
// and a client that has none left for its socket.
TEST(RemoteStartUp, NoDescriptorForTheConnectionEndsWithTwelveOrEight) {
  EchoServer server = startEchoServer(testServerWords("127.0.0.1"));
  ASSERT_NE(server.port, 0);
  ASSERT_TRUE(waitsInPoll(server.process->pid()));
  const rlim_t limit = static_cast<rlim_t>(lowestFreeDescriptor(server.process->pid()));
  const rlimit none{limit, limit};
  ASSERT_EQ(prlimit(server.process->pid(), RLIMIT_NOFILE, &none, nullptr), 0);
  Peer peer(connectLoopback(server.port));
  ASSERT_TRUE(peer.ok());
  const RunResult r = server.process->wait(20000);
  EXPECT_EQ(r.exitCode, 12);
  EXPECT_EQ(r.err, "Server accept of connection failed: Too many open files\n");

  RunOptions options = quiet();
  options.setEnv["REMOTETEST_NO_DESCRIPTORS"] = "1";
  const RunResult client =
      runProgram({"/usr/bin/prlimit", "--nofile=64:64", selfPath(), "-OV_RUN", "-mode", "REMOTE_CLIENT", "127.0.0.1",
                  std::to_string(server.port), "tcp"},
                 options);
  EXPECT_EQ(client.exitCode, 8);
  EXPECT_EQ(client.err, "Client can't get socket: Too many open files\n");
}

// ---- both halves for real

// The tracker's values for one replay row of six words.
std::vector<float> trackerValues(const std::vector<int16_t>& words) {
  float dofs[TRACKER_WORD_COUNT];
  trackerDofValues(words.data(), dofs);
  return std::vector<float>(dofs, dofs + TRACKER_WORD_COUNT);
}

const std::vector<std::vector<int16_t>> kReplay = {
    {100, -200, 300, -400, 500, -600}, {32767, -32768, 0, 1, -1, 12345}, {-7, 7, -77, 77, -777, 777}};

std::string writeReplay(const TempDir& dir) {
  std::string text;
  for (const auto& row : kReplay) {
    for (int16_t w : row) text += std::to_string(w) + " ";
    text += "\n";
  }
  testsupport::writeFile(dir.file("replay"), text);
  return dir.file("replay");
}

// The tracker as the remote half through local-rsh, under a TEST_SERVER
// that prints every call it serves; Ctrl+Break ends the server, and the
// client, having lost it, ends and lets the device go.
TEST(RemoteDriver, TestServerPrintsTheTrackersCallsWithTheirValues) {
  TempDir dir;
  auto sim = std::make_unique<Background>(
      std::vector<std::string>{binPath("tracker-sim"), "--replay", writeReplay(dir)});
  const auto device = sim->readLine(20000);
  ASSERT_TRUE(device);
  RunOptions options = quiet();
  options.setEnv["OV_DRIVER_RSH"] = binPath("local-rsh");
  options.setEnv["OV_COM1"] = *device;
  options.stdinText = std::string(4096, '\n');
  std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", binPath("tracker"), "-OV_RUN",
                                   "-mode",   "TEST_SERVER", "localhost", "2000", NO_CUS_FILE, "tcp", binDir(),
                                   "tracker"};
  Background server(argv, options);
  std::vector<std::string> calls;
  const size_t wanted = 2 * (TRACKER_WORD_COUNT + 2) * kReplay.size();
  while (calls.size() < wanted) {
    const auto line = server.readLine(20000);
    if (!line) break;
    if (line->rfind("SERVER ZEV_driverSetDofValue", 0) == 0 || line->rfind("Server called ZEV_driverGetOp", 0) == 0 ||
        line->rfind("SERVER ZEV_driverSendData", 0) == 0) {
      calls.push_back(*line);
    }
  }
  server.signal(SIGQUIT);
  const RunResult r = server.wait(20000);
  EXPECT_EQ(r.exitCode, 0);
  std::vector<std::string> expected;
  for (size_t pass = 0; pass < 2; ++pass) {
    for (const auto& row : kReplay) {
      expected.push_back("Server called ZEV_driverGetOp");
      const std::vector<float> values = trackerValues(row);
      for (int dof = 0; dof < TRACKER_WORD_COUNT; ++dof) {
        char text[96];
        std::snprintf(text, sizeof text, "SERVER ZEV_driverSetDofValue : (%d, %.4f)", dof,
                      static_cast<double>(values[static_cast<size_t>(dof)]));
        expected.emplace_back(text);
      }
      expected.push_back("SERVER ZEV_driverSendData : ");
    }
  }
  EXPECT_EQ(calls, expected);
  const RunResult simEnd = sim->wait(20000);
  EXPECT_FALSE(simEnd.timedOut) << "the client let the device go";
}

// What channel-host shows of one DOF in a JSON line: the value as printed.
std::vector<float> jsonValues(const std::string& line) {
  std::vector<float> values;
  size_t at = 0;
  while ((at = line.find("\"value\":", at)) != std::string::npos) {
    at += 8;
    values.push_back(std::strtof(line.c_str() + at, nullptr));
  }
  return values;
}

TEST(RemoteDriver, LocalServerUnderChannelHostDeliversTheTrackersValuesExactly) {
  TempDir dir;
  RunOptions options = quiet();
  options.setEnv["OV_DRIVER_RSH"] = binPath("local-rsh");
  const RunResult r = runProgram(
      {binPath("channel-host"), "--sim=--replay " + writeReplay(dir), "--timeout", "15000", "--jsonl", "--script",
       "run 7; exit", binPath("tracker"), "-mode", "LOCAL_SERVER", "localhost", "2000", NO_CUS_FILE, "tcp", binDir(),
       "tracker"},
      options);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::istringstream lines(r.out);
  std::string line;
  int cycle = 0;
  while (std::getline(lines, line)) {
    if (line.find("\"cycle\"") == std::string::npos) continue;
    const std::vector<float> values = jsonValues(line);
    ASSERT_EQ(values.size(), static_cast<size_t>(TRACKER_WORD_COUNT)) << line;
    const std::vector<float> expected = trackerValues(kReplay[static_cast<size_t>(cycle) % kReplay.size()]);
    for (int dof = 0; dof < TRACKER_WORD_COUNT; ++dof) {
      EXPECT_EQ(bitsOf(values[static_cast<size_t>(dof)]), bitsOf(expected[static_cast<size_t>(dof)]))
          << "cycle " << cycle << " dof " << dof;
    }
    ++cycle;
  }
  EXPECT_EQ(cycle, 7);
}

// The cus data is the client's standard input, and its temporary file is
// gone while the client still reads it, and after.
TEST(RemoteDriver, CusDataBecomesTheClientsStandardInputAndLeavesNoFile) {
  TempDir dir;
  TempDir clientTmp;
  testsupport::writeFile(dir.file("driver.cus"), "report device=ttyS1 gain=2\n");
  RunOptions options = quiet();
  options.setEnv["OV_DRIVER_RSH"] = binPath("local-rsh");
  options.setEnv["TMPDIR"] = clientTmp.path();
  options.stdinText = std::string(64, '\n');
  Background server(tracker({"TEST_SERVER", "localhost", "2000", dir.file("driver.cus"), "tcp", selfDir(), selfName()}),
                    options);
  std::vector<std::string> hook;
  while (hook.size() < 2) {
    const auto line = server.readLine(20000);
    if (!line) break;
    if (line->rfind("hook ", 0) == 0) hook.push_back(*line);
  }
  ASSERT_EQ(hook.size(), 2u);
  EXPECT_EQ(hook[0].rfind("hook stdin " + clientTmp.path() + "/", 0), 0u) << hook[0];
  EXPECT_NE(hook[0].find(" (deleted)"), std::string::npos) << hook[0];
  EXPECT_EQ(hook[1], "hook cus report device=ttyS1 gain=2");
  server.signal(SIGQUIT);
  std::optional<std::string> end;
  while ((end = server.readLine(20000)) && end->rfind("hook exit", 0) != 0) {
  }
  ASSERT_TRUE(end) << "the client did not end";
  server.wait(20000);
  EXPECT_TRUE(std::filesystem::is_empty(clientTmp.path()));
}

// Every bit pattern of a DOF value arrives in the host's arena unchanged,
// through both halves: the test is the host, the server a real process
// attached to its arena, the client this program through local-rsh.
TEST(RemoteDriver, EveryBitPatternReachesTheHostsArenaUnchanged) {
  alarm(60);
  hostlinktest::HostSetup setup;
  setup.dofCount = kPatternCount;
  hostlinktest::TestHost host(setup);
  ASSERT_NE(host.arena(), nullptr);
  for (int i = 0; i < kPatternCount; ++i) host.dof(i).type = DOF_INPUT;
  TempDir dir;
  testsupport::writeFile(dir.file("bits.cus"), "bits\n");
  RunOptions options = quiet();
  options.setEnv["OV_DRIVER_RSH"] = binPath("local-rsh");
  options.setEnv["OV_CHNL_ARENA_NAME"] = host.name();
  options.setEnv["CHNL_BUFFER_FILE"] = dir.file("buffer");
  Background server(
      tracker({"LOCAL_SERVER", "127.0.0.1", "2000", dir.file("bits.cus"), "tcp", selfDir(), selfName()}), options);
  for (int cycle = 0; cycle < 3; ++cycle) {
    host.arena()->hostCommand = HOST_CMD_RUN;
    hostlinktest::post(host.hostSemaFd());
    pollfd p{host.driverSemaFd(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 20000), 1) << "no hand-over in cycle " << cycle;
    uint64_t token = 0;
    ASSERT_EQ(read(host.driverSemaFd(), &token, sizeof token), static_cast<ssize_t>(sizeof token));
    for (int i = 0; i < kPatternCount; ++i) {
      EXPECT_EQ(std::bit_cast<uint32_t>(host.dof(i).value), kPatterns[i]) << "cycle " << cycle << " dof " << i;
      EXPECT_EQ(host.dof(i).written, 1);
    }
  }
  host.arena()->hostCommand = HOST_CMD_EXIT;
  hostlinktest::post(host.hostSemaFd());
  const RunResult r = server.wait(20000);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("hook exit after 3 cycles\n"), std::string::npos) << r.out;
  EXPECT_EQ(host.arena()->driverExited, 1) << "the host is told the driver went";
  alarm(0);
}

// With the display flag, a server that launches sets DISPLAY to the remote
// machine for it, and the client sets its own; with redirection on nothing
// is launched and the driver runs locally with DISPLAY set.
TEST(RemoteDriver, TheDisplayFollowsTheRemoteMachine) {
  alarm(60);
  TempDir dir;
  RunOptions options = quiet();
  options.setEnv["OV_DRIVER_RSH"] = binPath("local-rsh");
  options.setEnv["REMOTETEST_DISPLAY"] = "1";
  options.stdinText = std::string(64, '\n');
  Background server({selfPath(), "-OV_RUN", "-mode", "TEST_SERVER", "127.0.0.1", "2000", NO_CUS_FILE, "tcp",
                     selfDir(), selfName()},
                    options);
  std::optional<std::string> line;
  while ((line = server.readLine(20000)) && line->rfind("hook display", 0) != 0) {
  }
  EXPECT_EQ(line, std::optional<std::string>("hook display [127.0.0.1:0.0] [:0.0]"));
  server.signal(SIGQUIT);
  EXPECT_EQ(server.wait(20000).exitCode, 0);

  hostlinktest::TestHost host;
  ASSERT_NE(host.arena(), nullptr);
  options.setEnv["OV_DRIVER_RSH"] = "/nonexistent/rsh";  // nothing may be launched
  options.setEnv["OV_DRIVER_REDIRECT_DISPLAY"] = "1";
  options.setEnv["OV_CHNL_ARENA_NAME"] = host.name();
  options.setEnv["CHNL_BUFFER_FILE"] = dir.file("buffer");
  Background local({selfPath(), "-OV_RUN", "-mode", "LOCAL_SERVER", "127.0.0.1", "2000", NO_CUS_FILE, "tcp",
                    selfDir(), selfName()},
                   options);
  while ((line = local.readLine(20000)) && line->rfind("hook display", 0) != 0) {
  }
  EXPECT_EQ(line, std::optional<std::string>("hook display [127.0.0.1:0.0] [none]"));
  host.arena()->hostCommand = HOST_CMD_EXIT;
  hostlinktest::post(host.hostSemaFd());
  const RunResult r = local.wait(20000);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("hook exit after 0 cycles\n"), std::string::npos) << r.out;
  alarm(0);
}

// A remote half that vanishes in mid-run: the server gives the host its
// driver back (exited flag, released semaphore) before it ends with 15.
TEST(RemoteDriver, ALostClientNeverLeavesTheHostWaiting) {
  alarm(60);
  hostlinktest::TestHost host;
  ASSERT_NE(host.arena(), nullptr);
  TempDir dir;
  RunOptions options = quiet();
  options.setEnv["OV_CHNL_ARENA_NAME"] = host.name();
  options.setEnv["CHNL_BUFFER_FILE"] = dir.file("buffer");
  EchoServer server = startEchoServer(
      {"LOCAL_SERVER", "127.0.0.1", "2000", NO_CUS_FILE, "tcp", binDir(), "tracker"}, options);
  ASSERT_NE(server.port, 0);
  {
    Peer peer(connectLoopback(server.port));
    ASSERT_TRUE(peer.ok());
    greet(peer);
    host.arena()->hostCommand = HOST_CMD_RUN;
    hostlinktest::post(host.hostSemaFd());
    peer.send(frame(NET_MSG_GETOP));
    EXPECT_EQ(peer.receiveFrame(), bytes(frame(NET_MSG_GETOP, 0, 0, DRIVER_OP_RUN)));
    peer.send(frame(NET_MSG_SETDOFVALUE, bitsOf(4.5f), 0, 1));
  }
  pollfd p{host.driverSemaFd(), POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 20000), 1) << "the driver semaphore was released";
  const RunResult r = server.process->wait(20000);
  EXPECT_EQ(r.exitCode, 15);
  EXPECT_EQ(r.err, "SERVER: Error whilst receiving: Connection reset by peer\n");
  EXPECT_EQ(host.arena()->driverExited, 1);
  EXPECT_EQ(host.dof(0).value, 4.5f) << "the write that came whole was handed back";
  alarm(0);
}

// ---- across test hosts (network namespaces, as root)

// A connecter from a third host is refused; the launched-on host is served.
TEST(RemoteDriverHosts, OnlyTheLaunchedOnHostMayConnect) {
  testsupport::TestNet net(3);
  REQUIRE_TEST_HOSTS(net);
  RunOptions options = quiet();
  options.setEnv["OV_DRIVER_RSH"] = "/bin/echo";
  options.stdinText = std::string(16, '\n');
  const std::string remote = net.host(1).hostName;
  auto server = net.start(0, tracker(testServerWords(remote)), options);
  const auto line = launchLine(*server);
  ASSERT_TRUE(line);
  const uint16_t port = portOf(*line);
  {
    Peer stranger(net.connectFrom(2, net.host(0).address, port, 20000));
    ASSERT_TRUE(stranger.ok());
    EXPECT_TRUE(stranger.closedByOtherSide()) << "a stranger is closed";
  }
  Peer launched(net.connectFrom(1, net.host(0).address, port, 20000));
  ASSERT_TRUE(launched.ok());
  greet(launched);
  launched.send(frame(NET_MSG_EXIT));
  const RunResult r = server->wait(20000);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "Unwanted connecter from " + net.host(2).address + " refused: the remote half runs on " + remote +
                       "\nSERVER ZEV_driverReady :  hit return\n\nServer called ZEV_driverExit\n");
}

// The server on one host launches the client on another through a real
// sshd (which the client knows by its address); the client finds the server
// by the host name the server gave it.
TEST(RemoteDriverHosts, ServerLaunchesTheClientOnAnotherHostThroughSsh) {
  testsupport::TestNet net(2);
  REQUIRE_TEST_HOSTS(net);
  testsupport::TestSshd sshd(net, 1);
  REQUIRE_TEST_HOSTS(sshd);
  RunOptions options = quiet();
  options.setEnv["OV_DRIVER_RSH"] = sshd.rshCommand();
  options.stdinText = std::string(4096, '\n');
  std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", binPath("tracker"), "-OV_RUN",
                                   "-mode",   "TEST_SERVER", net.host(1).address, "2000", NO_CUS_FILE, "tcp",
                                   selfDir(), selfName()};
  auto server = net.start(0, argv, options);
  // The client's own lines come back through ssh at their own pace and in
  // pieces, so a server line (written whole) may follow the start of one of
  // them; the third cycle comes after them.
  std::vector<std::string> values;
  std::string seen;  // for the failure message
  int cycles = 0;
  while (cycles < 3) {
    const auto line = server->readLine(30000);
    if (!line) break;
    seen += *line + "\n";
    const size_t value = line->find("SERVER ZEV_driverSetDofValue");
    if (value != std::string::npos) values.push_back(line->substr(value));
    if (line->find("SERVER ZEV_driverSendData") != std::string::npos) ++cycles;
  }
  server->signal(SIGQUIT);
  const RunResult r = server->wait(30000);
  EXPECT_EQ(r.exitCode, 0) << seen << r.out;
  ASSERT_EQ(cycles, 3);
  std::vector<std::string> expected;
  for (int dof = 0; dof < kPatternCount; ++dof) {
    expected.push_back("SERVER ZEV_driverSetDofValue : (" + std::to_string(dof) + ", " + std::to_string(dof) +
                       ".2500)");
  }
  ASSERT_GE(values.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(values.end() - kPatternCount, values.end()), expected);
}

}  // namespace

// Both halves of a remote run tell their link on their status streams:
// channel-host shows the server's in each JSON line's "link", and the
// client, handed a stream of its own on the machine it runs on, writes its
// lines to it.
TEST(RemoteDriver, BothHalvesTellTheirLinkOnTheStatusStream) {
  TempDir dir;
  const std::string clientStatus = dir.file("client-status");
  // The remote command: the tracker, with the client's stream open as 9.
  testsupport::writeFile(dir.file("client"), "#!/bin/sh\nexec 9>\"" + clientStatus + "\"\nOV_DRIVER_STATUS_FD=9 exec " +
                                                 binPath("tracker") + " \"$@\"\n");
  ASSERT_EQ(::chmod(dir.file("client").c_str(), 0700), 0);
  RunOptions options = quiet();
  options.setEnv["OV_DRIVER_RSH"] = binPath("local-rsh");
  const RunResult r = runProgram(
      {binPath("channel-host"), "--sim=--replay " + writeReplay(dir), "--timeout", "15000", "--jsonl", "--script",
       "run 7; exit", binPath("tracker"), "-mode", "LOCAL_SERVER", "localhost", "2000", NO_CUS_FILE, "tcp", dir.file(""),
       "client"},
      options);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // The server's link: to the machine the client was launched on, at the
  // client's own port, up since the run began.
  const std::regex serverLink(
      "\"link\":\\{\"peer\":\"localhost:([0-9]+)\",\"state\":\"connected\",\"since\":([0-9.]+),\"reconnects\":0\\}");
  std::istringstream lines(r.out);
  std::string line;
  int linked = 0;
  std::string clientPort;
  while (std::getline(lines, line)) {
    if (line.find("\"cycle\"") == std::string::npos) continue;
    std::smatch m;
    if (!std::regex_search(line, m, serverLink)) continue;
    ++linked;
    clientPort = m[1].str();
    const double since = std::stod(m[2].str());
    EXPECT_NEAR(since, static_cast<double>(std::time(nullptr)), 60.0) << line;
  }
  // The first cycles may come before the first line was read.
  EXPECT_GE(linked, 1) << r.out;
  EXPECT_NE(clientPort, "0");
  // The client's link: to this machine's name at the server's port, told
  // when it came up and, once the server ended it, nothing lost on the way.
  const std::string client = testsupport::readFile(clientStatus);
  const std::regex clientLink(
      "\\{\"event\":\"link\",\"peer\":\"[^\"]+:([0-9]+)\",\"state\":\"connected\",\"since\":[0-9.]+,"
      "\"reconnects\":0,\"frame_age_ms\":(-1\\.000|[0-9]+\\.[0-9]{3})\\}\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(client, m, clientLink)) << client;
  EXPECT_NE(m[1].str(), "0");
  EXPECT_EQ(client.find("\"lost\""), std::string::npos) << client;
  // The table has the server's link too.
  const RunResult table = runProgram(
      {binPath("channel-host"), "--sim=--replay " + writeReplay(dir), "--timeout", "15000", "--script", "run 7; exit",
       binPath("tracker"), "-mode", "LOCAL_SERVER", "localhost", "2000", NO_CUS_FILE, "tcp", binDir(), "tracker"},
      options);
  EXPECT_EQ(table.exitCode, 0) << table.err;
  EXPECT_TRUE(std::regex_search(table.out, std::regex("\nlink localhost:[1-9][0-9]* connected, 0 reconnects\n")))
      << table.out;
}
