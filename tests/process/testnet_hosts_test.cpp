// Test hosts in network namespaces: they reach each other over TCP and
// nothing outside, commands run inside them, a real sshd on one runs
// commands for an ssh client on another, and every namespace goes at the end.
// Faults on their links: a delayed host's round trips carry its delay and
// its bytes arrive whole, a cut-off host is silent until it is restored.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/testnet.h"
#include "tests/support/testsshd.h"

namespace {

using testsupport::binPath;
using testsupport::HostFault;
using testsupport::RunResult;
using testsupport::TempDir;
using testsupport::TestNet;
using testsupport::TestSshd;

constexpr uint16_t ECHO_PORT = 4242;
constexpr int WAIT_MS = 20000;

sockaddr_in socketAddress(const std::string& address, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  return a;
}

// A listening TCP socket in host n (or, for n < 0, here) on address:port.
int listenOn(const TestNet& net, int n, const std::string& address, uint16_t port) {
  const int fd = n < 0 ? socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) : net.socketIn(n, SOCK_STREAM);
  const sockaddr_in a = socketAddress(address, port);
  const int on = 1;  // the echo server of an earlier round may leave the port in TIME_WAIT
  if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0) {
    ADD_FAILURE() << "listen on " << address << ":" << port << ": " << std::strerror(errno);
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, WAIT_MS) == 1;
}

// Reads up to the first line end, each wait bounded.
std::string readLine(int fd) {
  std::string text;
  char c = 0;
  while (readable(fd) && read(fd, &c, 1) == 1) {
    text += c;
    if (c == '\n') break;
  }
  return text;
}

struct Echo {
  std::string reply;  // what came back to the client
  std::string peer;   // the client's address as the server saw it
};

// One line from host `from` to the echo server on host `to`, and back.
Echo echoOnce(const TestNet& net, int from, int to) {
  Echo echo;
  const int listener = listenOn(net, to, net.host(to).address, ECHO_PORT);
  if (listener < 0) return echo;
  std::thread server([&] {
    if (!readable(listener)) return;
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    const int conn = accept(listener, reinterpret_cast<sockaddr*>(&peer), &size);
    if (conn < 0) return;
    char text[INET_ADDRSTRLEN] = {};
    echo.peer = inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    const std::string line = readLine(conn);
    EXPECT_EQ(write(conn, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    close(conn);
  });
  const int fd = net.connectFrom(from, net.host(to).address, ECHO_PORT, WAIT_MS);
  EXPECT_GE(fd, 0) << "connect: " << std::strerror(errno);
  if (fd >= 0) {
    const std::string line = "ping from " + net.host(from).address + "\n";
    EXPECT_EQ(write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    echo.reply = readLine(fd);
    close(fd);
  }
  server.join();
  close(listener);
  return echo;
}

std::vector<std::string> splitAtBlanks(const std::string& text) {
  std::istringstream words(text);
  std::vector<std::string> out;
  for (std::string w; words >> w;) out.push_back(w);
  return out;
}

std::vector<std::string> namespaces() {
  const RunResult r = testsupport::runProgram({TestNet::findProgram("ip"), "netns", "list"});
  return splitAtBlanks(r.out);
}

bool listed(const std::string& name) {
  for (const std::string& w : namespaces()) {
    if (w == name) return true;
  }
  return false;
}

TEST(TestNet, HostsTalkTcpToEachOther) {
  TestNet net(3);
  REQUIRE_TEST_HOSTS(net);
  for (const auto& [from, to] : std::vector<std::pair<int, int>>{{0, 1}, {1, 0}, {2, 0}}) {
    const Echo echo = echoOnce(net, from, to);
    EXPECT_EQ(echo.reply, "ping from " + net.host(from).address + "\n") << from << " to " << to;
    EXPECT_EQ(echo.peer, net.host(from).address);
  }
}

TEST(TestNet, HostsReachNothingOutside) {
  TestNet net(2);
  REQUIRE_TEST_HOSTS(net);
  // No route leads out: the connection fails before a packet leaves.
  const int out = net.socketIn(0, SOCK_STREAM);
  ASSERT_GE(out, 0);
  const sockaddr_in outside = socketAddress("192.0.2.1", 9);
  EXPECT_NE(connect(out, reinterpret_cast<const sockaddr*>(&outside), sizeof outside), 0);
  EXPECT_EQ(errno, ENETUNREACH);
  close(out);
  const RunResult routes = net.run(0, {"ip", "-4", "route", "show"});
  ASSERT_EQ(routes.exitCode, 0) << routes.err;
  const std::string subnet = net.host(0).address.substr(0, net.host(0).address.rfind('.'));
  EXPECT_EQ(routes.out.find("default"), std::string::npos) << routes.out;
  EXPECT_TRUE(routes.out.starts_with(subnet + ".0/24 dev eth0")) << routes.out;
  // The test net leaves this namespace alone.
  const RunResult here = testsupport::runProgram({TestNet::findProgram("ip"), "-o", "addr"});
  EXPECT_EQ(here.out.find(subnet + "."), std::string::npos) << here.out;
}

TEST(TestNet, EachHostHasALoopbackOfItsOwn) {
  TestNet net(1);
  REQUIRE_TEST_HOSTS(net);
  const int outer = listenOn(net, -1, "127.0.0.1", 0);
  ASSERT_GE(outer, 0);
  sockaddr_in bound{};
  socklen_t size = sizeof bound;
  ASSERT_EQ(getsockname(outer, reinterpret_cast<sockaddr*>(&bound), &size), 0);
  const uint16_t port = ntohs(bound.sin_port);
  // The caller's listener on loopback is not there for the host...
  const int probe = net.socketIn(0, SOCK_STREAM);
  ASSERT_GE(probe, 0);
  const sockaddr_in loopback = socketAddress("127.0.0.1", port);
  EXPECT_NE(connect(probe, reinterpret_cast<const sockaddr*>(&loopback), sizeof loopback), 0);
  EXPECT_EQ(errno, ECONNREFUSED);
  close(probe);
  // ...but the host's own is.
  const int inner = listenOn(net, 0, "127.0.0.1", port);
  ASSERT_GE(inner, 0);
  const int fd = net.connectFrom(0, "127.0.0.1", port, WAIT_MS);
  EXPECT_GE(fd, 0) << std::strerror(errno);
  if (fd >= 0) close(fd);
  close(inner);
  close(outer);
}

TEST(TestNet, RunsCommandsInsideAHost) {
  TestNet net(2);
  REQUIRE_TEST_HOSTS(net);
  const RunResult r = net.run(1, {"ip", "-o", "-4", "addr", "show", "dev", "eth0"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find(" inet " + net.host(1).address + "/24 "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(net.host(0).address + "/"), std::string::npos) << r.out;
  const RunResult status = net.run(0, {"sh", "-c", "exit 5"});
  EXPECT_EQ(status.exitCode, 5);
  const RunResult words = net.run(0, {"printf", "[%s]", "a b", "$HOME", ";", "\"q\"", ""});
  EXPECT_EQ(words.out, "[a b][$HOME][;][\"q\"][]");
}

TEST(TestNet, HostsHaveNamesThatResolveToTheirAddresses) {
  TestNet net(2);
  REQUIRE_TEST_HOSTS(net);
  EXPECT_NE(net.host(0).hostName, net.host(1).hostName);
  for (int n = 0; n < net.hostCount(); ++n) {
    const RunResult name = net.run(n, {"cat", "/proc/sys/kernel/hostname"});
    EXPECT_EQ(name.out, net.host(n).hostName + "\n") << name.err;
    for (int other = 0; other < net.hostCount(); ++other) {
      const RunResult found = net.run(n, {"getent", "ahostsv4", net.host(other).hostName});
      EXPECT_EQ(found.exitCode, 0) << found.err;
      EXPECT_TRUE(found.out.starts_with(net.host(other).address + " ")) << found.out;
    }
  }
  // The names live only inside the hosts.
  EXPECT_NE(testsupport::runProgram({"/usr/bin/getent", "hosts", net.host(0).hostName}).exitCode, 0);
}

TEST(TestNet, RemovesItsNamespacesAndThoseOfGoneTests) {
  // A namespace of a test process that is gone (a reaped child's pid).
  const pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  const std::string stale = "zevt" + std::to_string(child) + "-0-0";
  std::vector<std::string> made;
  {
    TestNet first(1);
    REQUIRE_TEST_HOSTS(first);
    ASSERT_EQ(testsupport::runProgram({TestNet::findProgram("ip"), "netns", "add", stale}).exitCode, 0);
    TestNet net(2);
    ASSERT_EQ(net.failure(), "");
    EXPECT_FALSE(listed(stale));
    EXPECT_TRUE(listed(first.host(0).name)) << "a live test's hosts stay";
    for (int n = 0; n < net.hostCount(); ++n) {
      EXPECT_TRUE(listed(net.host(n).name));
      made.push_back(net.host(n).name);
    }
    EXPECT_NE(net.host(0).name, first.host(0).name);
    made.push_back(first.host(0).name);
  }
  for (const std::string& name : made) EXPECT_FALSE(listed(name)) << name;
  const std::string own = "zevt" + std::to_string(getpid()) + "-";
  for (const std::string& name : namespaces()) EXPECT_FALSE(name.starts_with(own)) << name;
}

TEST(TestNet, LocalRshTakesTheHostsOwnAddressOnly) {
  TestNet net(2);
  REQUIRE_TEST_HOSTS(net);
  const RunResult own = net.run(0, {binPath("local-rsh"), net.host(0).address, "printf", "ran"});
  EXPECT_EQ(own.exitCode, 0) << own.err;
  EXPECT_EQ(own.out, "ran");
  const RunResult byName = net.run(0, {binPath("local-rsh"), net.host(0).hostName, "printf", "ran"});
  EXPECT_EQ(byName.exitCode, 0) << byName.err;
  const RunResult other = net.run(0, {binPath("local-rsh"), net.host(1).address, "printf", "ran"});
  EXPECT_EQ(other.exitCode, 255);
  EXPECT_EQ(other.out, "");
  EXPECT_TRUE(other.err.starts_with("local-rsh: refusing machine " + net.host(1).address + ": ")) << other.err;
}

TEST(TestSshd, RunsACommandOnTheOtherHost) {
  TestNet net(2);
  REQUIRE_TEST_HOSTS(net);
  TestSshd sshd(net, 1);
  REQUIRE_TEST_HOSTS(sshd);
  // The remote-shell command line is split at blanks, as the kit does.
  auto remote = [&](const std::vector<std::string>& words) {
    std::vector<std::string> argv = splitAtBlanks(sshd.rshCommand());
    argv.push_back(net.host(1).address);
    argv.push_back("-n");
    argv.insert(argv.end(), words.begin(), words.end());
    return net.run(0, argv);
  };
  const RunResult connection = remote({"printenv", "SSH_CONNECTION"});
  ASSERT_EQ(connection.exitCode, 0) << connection.err;
  EXPECT_TRUE(connection.out.starts_with(net.host(0).address + " ")) << connection.out;
  EXPECT_TRUE(connection.out.ends_with(" " + net.host(1).address + " " + std::to_string(TestSshd::PORT) + "\n"))
      << connection.out;
  const RunResult addresses = remote({"ip", "-o", "-4", "addr", "show", "dev", "eth0"});
  EXPECT_EQ(addresses.exitCode, 0) << addresses.err;
  EXPECT_NE(addresses.out.find(" inet " + net.host(1).address + "/24 "), std::string::npos) << addresses.out;
  TempDir dir;
  const RunResult touched = remote({"touch", dir.file("written-on-b")});
  EXPECT_EQ(touched.exitCode, 0) << touched.err;
  EXPECT_EQ(access(dir.file("written-on-b").c_str(), F_OK), 0);
  EXPECT_EQ(remote({"sh", "-c", "'exit 6'"}).exitCode, 6);
  // The remote side has host 1's name and finds host 0 by its name.
  EXPECT_EQ(remote({"cat", "/proc/sys/kernel/hostname"}).out, net.host(1).hostName + "\n");
  const RunResult back = remote({"getent", "ahostsv4", net.host(0).hostName});
  EXPECT_TRUE(back.out.starts_with(net.host(0).address + " ")) << back.out << back.err;
}

// The command line the kit builds: machine, user option, two blanks, command.
TEST(TestSshd, TakesTheKitsCommandLine) {
  TestNet net(2);
  REQUIRE_TEST_HOSTS(net);
  TestSshd sshd(net, 1);
  REQUIRE_TEST_HOSTS(sshd);
  const RunResult user = net.run(0, {"id", "-un"});
  ASSERT_EQ(user.exitCode, 0);
  const std::string line = sshd.rshCommand() + " " + net.host(1).address + " -l " +
                           user.out.substr(0, user.out.find('\n')) + "  printf %s, -OV_RUN -mode REMOTE_CLIENT " +
                           net.host(0).hostName + " 4242 tcp";
  const RunResult r = net.run(0, splitAtBlanks(line));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "-OV_RUN,-mode,REMOTE_CLIENT," + net.host(0).hostName + ",4242,tcp,");
}

// ---- faults on the links

constexpr uint16_t FAULT_PORT = 4343;

// An echo server on host n: every byte that comes goes back, on one
// connection, until the peer closes.
class EchoServer {
 public:
  EchoServer(const TestNet& net, int n) : listener_(listenOn(net, n, net.host(n).address, FAULT_PORT)) {
    server_ = std::thread([this] {
      if (listener_ < 0 || !readable(listener_)) return;
      const int conn = accept(listener_, nullptr, nullptr);
      char buffer[65536];
      for (ssize_t got; conn >= 0 && readable(conn) && (got = read(conn, buffer, sizeof buffer)) > 0;) {
        if (write(conn, buffer, static_cast<size_t>(got)) != got) break;
      }
      if (conn >= 0) close(conn);
    });
  }
  ~EchoServer() {
    server_.join();
    if (listener_ >= 0) close(listener_);
  }
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;

 private:
  int listener_;
  std::thread server_;
};

bool sendAll(int fd, const std::string& bytes) {
  return write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

// Reads exactly size bytes, each wait bounded; fewer when the peer stops.
std::string readExactly(int fd, size_t size, int waitMs = WAIT_MS) {
  std::string bytes;
  char buffer[65536];
  while (bytes.size() < size) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, waitMs) != 1) break;
    const ssize_t got = read(fd, buffer, std::min(sizeof buffer, size - bytes.size()));
    if (got <= 0) break;
    bytes.append(buffer, static_cast<size_t>(got));
  }
  return bytes;
}

// The shortest of a few round trips of one byte on a connection, in ms.
double shortestRoundTripMs(int fd) {
  double shortest = 1e9;
  for (int i = 0; i < 10; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (!sendAll(fd, "x") || readExactly(fd, 1) != "x") return -1.0;
    shortest = std::min(shortest, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  return shortest;
}

// The processes that live in a namespace, found by its inode.
std::vector<pid_t> processesInNamespace(const std::string& name) {
  struct stat ns {};
  std::vector<pid_t> pids;
  if (stat(("/var/run/netns/" + name).c_str(), &ns) != 0) return pids;
  const std::string link = "net:[" + std::to_string(ns.st_ino) + "]";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code linkError;
    if (std::filesystem::read_symlink(entry.path() / "ns" / "net", linkError).string() == link) {
      pids.push_back(static_cast<pid_t>(std::stol(pid)));
    }
  }
  return pids;
}

bool running(pid_t pid) {
  const std::string stat = testsupport::readFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

TEST(TestNetFaults, ADelayedHostsRoundTripsCarryItsDelayBothWaysAndItsBytesArriveWhole) {
  constexpr int kDelayMs = 40;
  constexpr int kJitterMs = 5;
  std::vector<pid_t> filters;
  {
    TestNet net(3);
    REQUIRE_TEST_HOSTS(net);
    REQUIRE_HOST_FAULT(net, HostFault::Delay);
    ASSERT_TRUE(net.delay(1, kDelayMs, kJitterMs)) << net.failure();
    double delayed = 0.0;
    {
      EchoServer echo(net, 1);
      const int fd = net.connectFrom(0, net.host(1).address, FAULT_PORT, WAIT_MS);
      ASSERT_GE(fd, 0) << std::strerror(errno);
      delayed = shortestRoundTripMs(fd);
      // A megabyte of every byte value comes back exactly, in order.
      std::string bytes(1 << 20, '\0');
      for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
      std::thread writer([&] { EXPECT_TRUE(sendAll(fd, bytes)); });
      EXPECT_TRUE(readExactly(fd, bytes.size()) == bytes);
      writer.join();
      close(fd);
    }
    // The frame crosses the filter once each way; the filter keeps its
    // times in whole milliseconds, so each crossing may end up to 1 ms early.
    EXPECT_GE(delayed, 2.0 * (kDelayMs - kJitterMs - 1));
    // Host 2 keeps its direct link.
    EchoServer echo(net, 2);
    const int fd = net.connectFrom(0, net.host(2).address, FAULT_PORT, WAIT_MS);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const double direct = shortestRoundTripMs(fd);
    close(fd);
    EXPECT_GT(direct, 0.0);
    EXPECT_LT(direct, delayed);
    // Its switch and filter live in the bridge's namespace.
    const std::string bridge = net.host(0).name.substr(0, net.host(0).name.size() - 1) + "sw";
    filters = processesInNamespace(bridge);
    EXPECT_GE(filters.size(), 2u);
  }
  for (pid_t pid : filters) EXPECT_FALSE(running(pid)) << "process " << pid << " outlived its test net";
}

TEST(TestNetFaults, ACutOffHostIsSilentUntilRestoredAndThenCarriesOn) {
  TestNet net(2);
  REQUIRE_TEST_HOSTS(net);
  REQUIRE_HOST_FAULT(net, HostFault::Partition);
  EchoServer echo(net, 1);
  const int fd = net.connectFrom(0, net.host(1).address, FAULT_PORT, WAIT_MS);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ((sendAll(fd, "a"), readExactly(fd, 1)), "a");
  ASSERT_TRUE(net.cut(1)) << net.failure();
  // Nothing comes back, and a new connection is neither made nor refused.
  ASSERT_TRUE(sendAll(fd, "b"));
  EXPECT_EQ(readExactly(fd, 1, 1000), "");
  EXPECT_EQ(net.connectFrom(0, net.host(1).address, FAULT_PORT + 1, 1000), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  ASSERT_TRUE(net.restore(1)) << net.failure();
  // TCP sends the byte again and the connection goes on.
  EXPECT_EQ(readExactly(fd, 1), "b");
  EXPECT_EQ((sendAll(fd, "c"), readExactly(fd, 1)), "c");
  close(fd);
  EXPECT_FALSE(net.restore(1)) << "nothing is left to restore";
}

TEST(TestProcessPause, StopsAProcessAndResumesItAtTheEnd) {
  testsupport::Background parent({"/bin/sh", "-c", "sleep 30 & echo started; wait"});
  ASSERT_EQ(parent.readLine(WAIT_MS), "started");
  const std::vector<int> children = testsupport::childProcesses(parent.pid());
  ASSERT_EQ(children.size(), 1u);
  const auto state = [](int pid) {
    const std::string stat = testsupport::readFile("/proc/" + std::to_string(pid) + "/stat");
    return stat.substr(stat.rfind(')') + 2, 1);
  };
  {
    testsupport::ProcessPause pause(children[0]);
    for (int i = 0; i < 100 && state(children[0]) != "T"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(state(children[0]), "T");
  }
  for (int i = 0; i < 100 && state(children[0]) == "T"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_NE(state(children[0]), "T");
  kill(children[0], SIGKILL);
}

}  // namespace
