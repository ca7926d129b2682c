// A stage across test hosts with real faults: a BROAD_LOCAL tracker under
// channel-host (with its simulator) on host 0, LISTEN trackers under their
// own channel-host spread over the other hosts, every host at 60 Hz with
// channel-host's default 2 s hand-over time-out. Each scenario puts one
// fault on the stage and prints what every host then went through: its
// longest hand-over, whether it ended its driver, and how many connections
// the broadcaster took after the fault. The checks: no host ends its
// driver, every listener that was dropped or cut off is served again, and
// every set of values a listener's host shows is one the broadcaster's
// host showed, as it was.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/net_peers.h"
#include "tests/support/process.h"
#include "tests/support/testnet.h"

namespace {

using testsupport::Background;
using testsupport::binPath;
using testsupport::TestNet;

constexpr uint16_t kPort = 24690;
constexpr int kWaitMs = 30000;

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// What one host's run came to, from its summary and its driver's lines.
struct HostEnd {
  int exitCode = -1;
  double maxHandOverMs = -1.0;
  long cycles = 0;
  double rate = 0.0;
  bool endedItsDriver = false;  // "did not hand over within"
  std::string driverEnd;
  std::string err;
  std::string all;  // everything it printed
};

double toMs(double value, const std::string& unit) {
  if (unit == "us") return value / 1000.0;
  if (unit == "s") return value * 1000.0;
  return value;
}

HostEnd parseEnd(const testsupport::RunResult& r) {
  HostEnd end;
  end.exitCode = r.exitCode;
  end.err = r.err;
  const std::string all = r.out + r.err;
  end.all = all;
  std::smatch m;
  if (std::regex_search(all, m, std::regex("max ([0-9.]+) (us|ms|s)\\b"))) {
    end.maxHandOverMs = toMs(std::stod(m[1]), m[2]);
  }
  if (std::regex_search(all, m, std::regex("cycles +: ([0-9]+)"))) end.cycles = std::stol(m[1]);
  if (std::regex_search(all, m, std::regex("average rate +: ([0-9.]+)"))) end.rate = std::stod(m[1]);
  if (std::regex_search(all, m, std::regex("driver 0 +pid [0-9]+ +: ([^\n]*)"))) end.driverEnd = m[1];
  end.endedItsDriver = all.find("did not hand over within") != std::string::npos;
  return end;
}

// The six values of each cycle a host's JSON lines show with every DOF
// written, as the host printed them.
std::vector<std::string> writtenRows(const std::string& path) {
  static const std::regex dofRe("\"value\":([^,]+),\"time\":[^,]+,\"written\":(\\d)");
  std::vector<std::string> rows;
  std::istringstream in(testsupport::readFile(path));
  std::string line;
  while (std::getline(in, line)) {
    std::string row;
    int dofs = 0;
    bool written = true;
    for (auto it = std::sregex_iterator(line.begin(), line.end(), dofRe); it != std::sregex_iterator(); ++it) {
      row += (*it)[1].str() + " ";
      written = written && (*it)[2] == "1";
      ++dofs;
    }
    if (dofs == 6 && written) rows.push_back(row);
  }
  return rows;
}

// The stage: the broadcaster's host with its lines read as they come
// (the driver's stderr joined to channel-host's stdout), listener hosts
// whose lines are read at the end.
class Stage {
 public:
  // timeoutMs: the hosts' hand-over time-out, 0 for channel-host's default.
  Stage(int listenerHosts, int listeners, int timeoutMs = 0)
      : net_(listenerHosts + 1), listeners_(listeners), timeout_(timeoutMs) {}
  // A host whose JSON lines go to the file (its stderr stays where it was).
  std::vector<std::string> host(const std::string& jsonl) const {
    std::vector<std::string> argv = {"/bin/sh", "-c", "out=$1; shift; exec \"$@\" 2>&1 >\"$out\"", "sh", jsonl,
                                     binPath("channel-host"), "--jsonl"};
    if (timeout_ > 0) argv.insert(argv.end(), {"--timeout", std::to_string(timeout_)});
    return argv;
  }
  // Marks the moment a fault begins: the broadcaster's lines after it are shown.
  void markFault() { faultAt_ = said_.size(); }
  std::string saidSinceFault() const { return said_.substr(faultAt_); }
  TestNet& net() { return net_; }
  // The first broadcaster's JSON lines.
  std::string broadcasterLines() const { return testsupport::readFile(dir_.file("broadcaster1.jsonl")); }

  bool startBroadcaster() {
    std::vector<std::string> argv = host(dir_.file("broadcaster" + std::to_string(++broadcasters_) + ".jsonl"));
    argv.insert(argv.end(), {"--sim", binPath("tracker"), "-mode", "BROAD_LOCAL", std::to_string(kPort)});
    broadcaster_ = net_.start(0, argv);
    connections_ = 0;
    return waitFor("Broadcasting on PORT", 1, kWaitMs);
  }

  // In groups of eight a quarter second apart: all at once, a stage of
  // 200 does not come up today (85 of 200 connected within 60 s, the rest
  // ended by their hosts while their connects and greetings waited).
  void startListeners() {
    for (int i = 0; i < listeners_; ++i) {
      if (i > 0 && i % 8 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(250));
      const int host = 1 + i % (net_.hostCount() - 1);
      listenerFiles_.push_back(dir_.file("listener" + std::to_string(i) + ".jsonl"));
      std::vector<std::string> argv = this->host(listenerFiles_.back());
      argv.insert(argv.end(), {binPath("tracker"), "-mode", "LISTEN", net_.host(0).address, std::to_string(kPort)});
      listenerHosts_.push_back(net_.start(host, argv));
    }
  }

  // One more listener on the host, started now.
  void addListener(int host) {
    listenerFiles_.push_back(dir_.file("listener" + std::to_string(listenerFiles_.size()) + ".jsonl"));
    std::vector<std::string> argv = this->host(listenerFiles_.back());
    argv.insert(argv.end(), {binPath("tracker"), "-mode", "LISTEN", net_.host(0).address, std::to_string(kPort)});
    listenerHosts_.push_back(net_.start(host, argv));
  }

  // Reads the broadcaster's lines until count more lines begin with the
  // prefix; connections are counted on the way.
  bool waitFor(const std::string& prefix, int count, int timeoutMs) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    int seen = 0;
    while (seen < count && Clock::now() < end) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      const std::optional<std::string> line = broadcaster_->readLine(static_cast<int>(std::max<long>(1, left)));
      if (!line) return false;
      said_ += *line + "\n";
      if (line->rfind("Broadcaster got a new connection", 0) == 0) ++connections_;
      if (line->rfind(prefix, 0) == 0) ++seen;
    }
    return seen >= count;
  }
  // Connections taken while reading for up to ms.
  // Connections taken until count more have come, for up to ms.
  int connectionsUpTo(int count, int ms) {
    const int before = connections_;
    waitFor("Broadcaster got a new connection", count, ms);
    return connections_ - before;
  }
  int connectionsWithin(int ms) {
    const int before = connections_;
    waitFor("\x01never", 1, ms);
    return connections_ - before;
  }

  int listenerPid(int i) const { return listenerHosts_.at(static_cast<size_t>(i))->pid(); }
  int broadcasterPid() const { return broadcaster_->pid(); }
  Background& broadcaster() { return *broadcaster_; }
  int listenerCount() const { return listeners_; }
  int connections() const { return connections_; }
  const std::string& said() const { return said_; }

  HostEnd endBroadcaster() {
    broadcaster_->signal(SIGINT);
    testsupport::RunResult r = broadcaster_->wait(kWaitMs);
    r.out = said_ + r.out;
    return parseEnd(r);
  }
  std::vector<HostEnd> endListeners() {
    std::vector<HostEnd> ends;
    for (auto& host : listenerHosts_) host->signal(SIGINT);
    for (auto& host : listenerHosts_) ends.push_back(parseEnd(host->wait(kWaitMs)));
    return ends;
  }
  // Every set of values a listener's host showed that no broadcaster's
  // host showed (at most a few, for the message), and how many were shown.
  std::vector<std::string> valuesNotBroadcast(size_t* shown) const {
    std::set<std::string> broadcast;
    for (int b = 1; b <= broadcasters_; ++b) {
      for (const std::string& row : writtenRows(dir_.file("broadcaster" + std::to_string(b) + ".jsonl"))) {
        broadcast.insert(row);
      }
    }
    std::set<std::string> strays;
    *shown = 0;
    for (const std::string& file : listenerFiles_) {
      for (const std::string& row : writtenRows(file)) {
        ++*shown;
        if (broadcast.count(row) == 0 && strays.size() < 5) strays.insert(row);
      }
    }
    return {strays.begin(), strays.end()};
  }
  void replaceBroadcaster(std::unique_ptr<Background> b) { broadcaster_ = std::move(b); }
  std::unique_ptr<Background> takeBroadcaster() { return std::move(broadcaster_); }

 private:
  TestNet net_;
  int listeners_;
  std::unique_ptr<Background> broadcaster_;
  std::vector<std::unique_ptr<Background>> listenerHosts_;
  int timeout_;
  testsupport::TempDir dir_;
  int broadcasters_ = 0;
  std::vector<std::string> listenerFiles_;
  int connections_ = 0;
  std::string said_;
  size_t faultAt_ = 0;
};

// channel-host's own lines at the broadcaster since the fault.
void printEvents(const Stage& stage) {
  const std::string said = stage.saidSinceFault();
  size_t start = 0;
  while (start < said.size()) {
    const size_t end = said.find('\n', start);
    const std::string line = said.substr(start, end - start);
    start = end == std::string::npos ? said.size() : end + 1;
    if (line.rfind("channel-host:", 0) == 0 || line.rfind("  elapsed", 0) == 0) std::printf("    %s\n", line.c_str());
  }
}

void report(const char* scenario, const HostEnd& b, const std::vector<HostEnd>& ls, int reconnects) {
  int ended = 0;
  double worst = 0.0;
  for (const HostEnd& l : ls) {
    if (l.endedItsDriver) ++ended;
    worst = std::max(worst, l.maxHandOverMs);
  }
  std::printf("SCENARIO %s: broadcaster host: max hand-over %.1f ms, %ld cycles at %.1f/s, ended its driver: %s (%s); "
              "listener hosts: %d of %zu ended their driver, worst max hand-over %.1f ms; connections after the fault: %d\n",
              scenario, b.maxHandOverMs, b.cycles, b.rate, b.endedItsDriver ? "yes" : "no", b.driverEnd.c_str(), ended,
              ls.size(), worst, reconnects);
  std::fflush(stdout);
}

// unwritten: how many cycles' values a broadcaster's host may have sent
// without writing them down (a host killed between its driver's send and the
// cycle's row).
void expectSound(const Stage& stage, const HostEnd& b, const std::vector<HostEnd>& ls, size_t unwritten = 0) {
  EXPECT_FALSE(b.endedItsDriver) << b.err;
  for (const HostEnd& l : ls) EXPECT_FALSE(l.endedItsDriver) << l.err;
  size_t shown = 0;
  const std::vector<std::string> strays = stage.valuesNotBroadcast(&shown);
  EXPECT_GT(shown, 0u);
  EXPECT_LE(strays.size(), unwritten) << strays.size() << " or more distinct rows of " << shown
                                      << " never broadcast, first: " << strays.front();
}

// A stage of n listeners over hosts, all connected and running for a second.
#define STAGE(name, hosts, listeners, ...)                                         \
  Stage name(hosts, listeners __VA_OPT__(,) __VA_ARGS__);                          \
  REQUIRE_TEST_HOSTS(name.net());                                                  \
  ASSERT_TRUE(name.startBroadcaster()) << name.said();                             \
  name.startListeners();                                                           \
  ASSERT_TRUE(name.waitFor("Broadcaster got a new connection", listeners, 60000))  \
      << name.said();                                                              \
  std::this_thread::sleep_for(std::chrono::seconds(1))

// A listener's host stopped: its driver waits for the host and sends no
// PING. (A stopped driver is ended by its own host after the time-out,
// rightly; the others must not follow.)
TEST(StageFaults, AStoppedListenerHost) {
  STAGE(stage, 2, 4);
  stage.markFault();
  {
    testsupport::ProcessPause pause(stage.listenerPid(0));
    std::this_thread::sleep_for(std::chrono::seconds(3));
  }
  // Dropped while it was stopped, it comes back.
  const int reconnects = stage.connectionsUpTo(1, 20000);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const HostEnd b = stage.endBroadcaster();
  const std::vector<HostEnd> ls = stage.endListeners();
  report("stopped listener host 3 s", b, ls, reconnects);
  printEvents(stage);
  expectSound(stage, b, ls);
  EXPECT_EQ(reconnects, 1);
}

TEST(StageFaults, ASilentConnecter) {
  STAGE(stage, 2, 4);
  stage.markFault();
  const int silent = stage.net().connectFrom(1, stage.net().host(0).address, kPort, kWaitMs);
  ASSERT_GE(silent, 0);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  close(silent);
  // The connecter itself is the one connection: no listener was dropped.
  const int reconnects = stage.connectionsWithin(2000);
  const HostEnd b = stage.endBroadcaster();
  const std::vector<HostEnd> ls = stage.endListeners();
  report("silent TCP connecter 3 s", b, ls, reconnects);
  printEvents(stage);
  expectSound(stage, b, ls);
  EXPECT_EQ(reconnects, 1);
  EXPECT_NE(stage.saidSinceFault().find("): no PING within 1000 ms\n"), std::string::npos) << stage.saidSinceFault();
}

// A TCP connection from host n to the broadcaster, its receive buffer made
// small first, so that what it does not read fills the broadcaster's side
// soon; -1 on failure.
int smallWindowConnect(const TestNet& net, int n) {
  const int fd = net.socketIn(n, SOCK_STREAM);
  if (fd < 0) return -1;
  const int bytes = 2048;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kPort);
  inet_pton(AF_INET, net.host(0).address.c_str(), &to.sin_addr);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A peer that sends its PING every 5 ms but reads 2 KB only every 3 s:
// the broadcaster's sends to it stop being taken, and it is dropped with
// its line while the others keep their rate.
TEST(StageFaults, ASlowReader) {
  STAGE(stage, 2, 4);
  stage.markFault();
  const int before = stage.connections();
  const int slow = smallWindowConnect(stage.net(), 1);
  ASSERT_GE(slow, 0) << std::strerror(errno);
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    const peertest::Bytes ping = peertest::frameBytes(96);
    char sink[2048];
    auto lastRead = Clock::now();
    for (int i = 0; i < 12000 && !stop.load(); ++i) {  // at most a minute
      (void)send(slow, ping.data(), ping.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (Clock::now() - lastRead >= std::chrono::seconds(3)) {
        (void)recv(slow, sink, sizeof sink, MSG_DONTWAIT);
        lastRead = Clock::now();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const auto start = Clock::now();
  const bool dropped = stage.waitFor("Broadcaster dropped ", 1, 60000);
  const double after = secondsSince(start);
  stop.store(true);
  reader.join();
  close(slow);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const HostEnd b = stage.endBroadcaster();
  const std::vector<HostEnd> ls = stage.endListeners();
  const std::string name = "slow reader (dropped after " + std::to_string(after) + " s)";
  report(name.c_str(), b, ls, 0);
  printEvents(stage);
  expectSound(stage, b, ls);
  ASSERT_TRUE(dropped) << stage.saidSinceFault();
  EXPECT_TRUE(std::regex_search(stage.saidSinceFault(),
                                std::regex("(^|\n)Broadcaster dropped [^\n]+\\([0-9]+\\): (its cycle not taken within "
                                           "1000 ms|[0-9]+ bytes of [0-9]+ cycles not taken)\n")))
      << stage.saidSinceFault();
  // Only the slow reader was dropped: no real listener joined again.
  EXPECT_EQ(stage.connections() - before, 1) << stage.saidSinceFault();
  // The broadcaster's host showed its listeners in its lines and counts
  // the stage in its summary.
  EXPECT_TRUE(std::regex_search(stage.broadcasterLines(),
                                std::regex("\"listeners\":\\[\\{\"name\":\"host[12]-[^\"]+\",\"address\":\"[0-9.]+\","
                                           "\"since\":[0-9]+\\.[0-9]{3},\"cycles\":[0-9]+,\"ping_ms\":[0-9.]+,"
                                           "\"unsent\":[0-9]+\\}")));
  EXPECT_TRUE(std::regex_search(b.all, std::regex("\n  listeners         : most 5 at once, 5 joins, drops: 1 ")))
      << b.all.substr(b.all.size() > 3000 ? b.all.size() - 3000 : 0);
}

// A broadcaster of the test's own that greets, answers the PING after
// 1.4 s and then sends one piece of its cycle every 0.9 s: the listener
// leaves it within its pass's bound and its host keeps it; once a good
// broadcaster takes the port, the listener is served by it.
TEST(StageFaults, ATricklingBroadcaster) {
  TestNet net(2);
  REQUIRE_TEST_HOSTS(net);
  const int server = net.socketIn(0, SOCK_STREAM);
  ASSERT_GE(server, 0);
  const int one = 1;
  setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(kPort);
  ASSERT_EQ(bind(server, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0) << std::strerror(errno);
  ASSERT_EQ(listen(server, 4), 0);
  testsupport::TempDir dir;
  const std::string jsonl = dir.file("listener.jsonl");
  auto listener = net.start(1, {"/bin/sh", "-c", "out=$1; shift; exec \"$@\" 2>&1 >\"$out\"", "sh", jsonl,
                                binPath("channel-host"), "--jsonl", binPath("tracker"), "-mode", "LISTEN",
                                net.host(0).address, std::to_string(kPort)});
  pollfd waiting{server, POLLIN, 0};
  ASSERT_EQ(poll(&waiting, 1, kWaitMs), 1);
  const int peer = accept(server, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  const peertest::Bytes ack = peertest::frameBytes(97);
  ASSERT_EQ(send(peer, ack.data(), ack.size(), MSG_NOSIGNAL), 16);
  char ping[16];
  ASSERT_EQ(recv(peer, ping, sizeof ping, MSG_WAITALL), 16);
  std::this_thread::sleep_for(std::chrono::milliseconds(1400));
  // A batch of three values, a frame at a time.
  const peertest::Bytes cycle = peertest::joined({peertest::frameBytes(3, 0, 0, 3), peertest::frameBytes(3, 0, 1, 2),
                                                  peertest::frameBytes(3, 0, 2, 3), peertest::frameBytes(7)});
  for (size_t at16 = 0; at16 < cycle.size(); at16 += 16) {
    if (send(peer, cycle.data() + at16, 16, MSG_NOSIGNAL) != 16) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
  }
  close(peer);
  close(server);
  // A good broadcaster on the port; the listener comes back to it.
  std::unique_ptr<Background> good =
      net.start(0, {"/bin/sh", "-c", "exec \"$0\" --sim \"$1\" -mode BROAD_LOCAL \"$2\" 2>&1", binPath("channel-host"),
                    binPath("tracker"), std::to_string(kPort)});
  bool back = false;
  std::string said;
  for (int i = 0; i < 1000 && !back; ++i) {
    const std::optional<std::string> line = good->readLine(kWaitMs);
    if (!line) break;
    said += *line + "\n";
    back = line->rfind("Broadcaster got a new connection", 0) == 0;
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  listener->signal(SIGINT);
  const testsupport::RunResult listened = listener->wait(kWaitMs);
  const HostEnd l = parseEnd(listened);
  good->signal(SIGINT);
  good->wait(kWaitMs);
  std::printf("SCENARIO trickling broadcaster: listener host max hand-over %.1f ms, ended its driver: %s\n",
              l.maxHandOverMs, l.endedItsDriver ? "yes" : "no");
  EXPECT_TRUE(back) << said;
  EXPECT_FALSE(l.endedItsDriver) << l.err;
  EXPECT_NE((listened.out + listened.err).find("Listener dropped the broadcaster " + net.host(0).address + ":" + std::to_string(kPort) +
                       ": its cycle took longer than 1500 ms\n"),
            std::string::npos)
      << listened.out << listened.err;
  EXPECT_FALSE(writtenRows(jsonl).empty()) << "the good broadcaster's values reach the host";
}

// 5000 connects from another host, a thousand held open at a time, and
// two real listeners joining in the middle of it: the broadcaster takes a
// few newcomers a cycle, so no cycle reaches its host's time-out, and the
// real listeners are served.
TEST(StageFaults, AConnectionFlood) {
  STAGE(stage, 3, 2);
  stage.markFault();
  std::atomic<int> made{0};
  std::thread flooder([&] {
    testsupport::HostVisit visit(stage.net(), 3);
    if (!visit.ok()) return;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kPort);
    inet_pton(AF_INET, stage.net().host(0).address.c_str(), &to.sin_addr);
    std::vector<int> open;
    for (int i = 0; i < 5000; ++i) {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) break;
      (void)connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      open.push_back(fd);
      if (open.size() > 1000) {
        close(open.front());
        open.erase(open.begin());
      }
      made.store(i + 1);
    }
    for (int fd : open) close(fd);
  });
  for (int i = 0; i < 10000 && made.load() < 2000; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto start = Clock::now();
  stage.addListener(1);
  stage.addListener(1);
  const bool joined = stage.waitFor("Broadcaster got a new connection - " + stage.net().host(1).hostName, 2, 60000);
  const double took = secondsSince(start);
  // The broadcaster's lines are read on meanwhile, so its output never waits.
  while (made.load() < 5000 && stage.connectionsWithin(500) > 0) {
  }
  flooder.join();
  stage.connectionsWithin(2000);
  const HostEnd b = stage.endBroadcaster();
  const std::vector<HostEnd> ls = stage.endListeners();
  const std::string name = "5000 connects from another host (" + std::to_string(made.load()) +
                           " made; the new listeners joined after " + std::to_string(took) + " s)";
  report(name.c_str(), b, ls, stage.connections());
  expectSound(stage, b, ls);
  EXPECT_TRUE(joined) << stage.saidSinceFault().substr(0, 2000);
}

// The first name server of this machine's resolver; empty when none.
std::string nameServer() {
  std::istringstream in(testsupport::readFile("/etc/resolv.conf"));
  std::string word;
  while (in >> word) {
    if (word == "nameserver" && in >> word) return word;
  }
  return "";
}

// Host 1 talks to the broadcaster from an address no hosts file knows,
// while the broadcaster's name server sits on its link and never answers.
// Empty when that can be set up, else why not (the test is then skipped).
std::string behindASilentNameServer(Stage& stage, const std::string& server) {
  if (server.empty() || server.rfind("127.", 0) == 0) return "no name server off this machine to silence";
  const std::string& broadcasterAddress = stage.net().host(0).address;
  const std::string unknown = broadcasterAddress.substr(0, broadcasterAddress.rfind('.')) + ".250";
  for (const auto& [host, argv] : std::vector<std::pair<int, std::vector<std::string>>>{
           {0, {"ip", "route", "add", server + "/32", "dev", "eth0"}},
           {1, {"ip", "addr", "add", unknown + "/32", "dev", "eth0"}},
           {1, {"ip", "route", "add", broadcasterAddress + "/32", "dev", "eth0", "src", unknown}}}) {
    const testsupport::RunResult r = stage.net().run(host, argv);
    EXPECT_EQ(r.exitCode, 0) << r.err;
  }
  return "";
}

// A newcomer from there: its name is looked up for a moment only, and the
// stage goes on.
TEST(StageFaults, ANewcomerWhoseNameServerDoesNotAnswer) {
  STAGE(stage, 2, 2);
  const std::string whyNot = behindASilentNameServer(stage, nameServer());
  if (!whyNot.empty()) GTEST_SKIP() << whyNot;
  stage.markFault();
  const int newcomer = stage.net().connectFrom(1, stage.net().host(0).address, kPort, kWaitMs);
  ASSERT_GE(newcomer, 0);
  EXPECT_TRUE(stage.waitFor("Broadcaster got a new connection - Unresolved(", 1, kWaitMs)) << stage.saidSinceFault();
  close(newcomer);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const HostEnd b = stage.endBroadcaster();
  const std::vector<HostEnd> ls = stage.endListeners();
  report("newcomer with a silent name server", b, ls, 1);
  printEvents(stage);
  expectSound(stage, b, ls);
}

// Eight newcomers from there at once: their look-ups run side by side and
// are given up together, so the cycle that takes them waits one look-up's
// bound, not eight one after another (which cannot take less than 240 ms).
TEST(StageFaults, EightNewcomersWhoseNameServerDoesNotAnswer) {
  STAGE(stage, 2, 2);
  const std::string whyNot = behindASilentNameServer(stage, nameServer());
  if (!whyNot.empty()) GTEST_SKIP() << whyNot;
  stage.markFault();
  std::vector<int> newcomers;
  for (int i = 0; i < 8; ++i) {
    newcomers.push_back(stage.net().connectFrom(1, stage.net().host(0).address, kPort, kWaitMs));
    ASSERT_GE(newcomers.back(), 0);
  }
  EXPECT_TRUE(stage.waitFor("Broadcaster got a new connection - Unresolved(", 8, kWaitMs)) << stage.saidSinceFault();
  for (int fd : newcomers) close(fd);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const HostEnd b = stage.endBroadcaster();
  const std::vector<HostEnd> ls = stage.endListeners();
  report("eight newcomers with a silent name server", b, ls, 8);
  printEvents(stage);
  expectSound(stage, b, ls);
  EXPECT_LT(b.maxHandOverMs, 8 * 30.0);
}

void cutOff(int seconds, int timeoutMs) {
  STAGE(stage, 2, 4, timeoutMs);
  REQUIRE_HOST_FAULT(stage.net(), testsupport::HostFault::Partition);
  stage.markFault();
  ASSERT_TRUE(stage.net().cut(2)) << stage.net().failure();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  ASSERT_TRUE(stage.net().restore(2)) << stage.net().failure();
  // Both listeners of the cut-off host come back.
  const int reconnects = stage.connectionsUpTo(2, 20000);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const HostEnd b = stage.endBroadcaster();
  const std::vector<HostEnd> ls = stage.endListeners();
  const std::string name = "listener host cut off " + std::to_string(seconds) + " s, hosts' time-out " +
                           std::to_string(timeoutMs) + " ms";
  report(name.c_str(), b, ls, reconnects);
  printEvents(stage);
  expectSound(stage, b, ls);
  EXPECT_EQ(reconnects, 2);
}

TEST(StageFaults, AListenerHostCutOff) { cutOff(5, 0); }
// With hosts patient enough to wait it out: how long the stage stands still.
TEST(StageFaults, AListenerHostCutOffPatientHosts) { cutOff(15, 60000); }

// The broadcaster's host and its driver and simulator killed at once; a
// new one 3 s later on the same port.
void restart(int hosts, int listeners) {
  STAGE(stage, hosts, listeners);
  std::unique_ptr<Background> old = stage.takeBroadcaster();
  for (int child : testsupport::childProcesses(old->pid())) kill(child, SIGKILL);
  old->signal(SIGKILL);
  old->wait(kWaitMs);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const auto start = Clock::now();
  stage.markFault();
  ASSERT_TRUE(stage.startBroadcaster()) << stage.said();
  const bool all = stage.waitFor("Broadcaster got a new connection", listeners, 30000);
  const double took = secondsSince(start);
  if (all) stage.connectionsWithin(2000);
  const int back = stage.connections();
  const HostEnd b = stage.endBroadcaster();
  const std::vector<HostEnd> ls = stage.endListeners();
  const std::string name = "broadcaster restart, " + std::to_string(listeners) + " listeners (all back: " +
                           (all ? "yes" : "no") + " after " + std::to_string(took) + " s)";
  report(name.c_str(), b, ls, back);
  printEvents(stage);
  int ended = 0;
  for (const HostEnd& l : ls) ended += l.endedItsDriver ? 1 : 0;
  std::printf("    listener hosts that ended their driver: %d of %d\n", ended, listeners);
  // The killed host's last cycle or two may have gone out unwritten.
  expectSound(stage, b, ls, 2);
  EXPECT_TRUE(all);
}

TEST(StageFaults, ABroadcasterRestartWith64Listeners) { restart(8, 64); }

// SIGINT at the broadcaster's host: EXIT to the driver, which tells every
// listener EXIT and pauses a second before it closes its socket.
void orderlyEnd(int hosts, int listeners) {
  STAGE(stage, hosts, listeners);
  stage.markFault();
  const HostEnd b = stage.endBroadcaster();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const std::vector<HostEnd> ls = stage.endListeners();
  const std::string name = "orderly broadcaster end, " + std::to_string(listeners) + " listeners";
  report(name.c_str(), b, ls, 0);
  printEvents(stage);
  std::vector<double> stalls;
  for (const HostEnd& l : ls) stalls.push_back(l.maxHandOverMs);
  std::sort(stalls.begin(), stalls.end());
  std::printf("  listener hosts' longest hand-over: median %.1f ms, max %.1f ms\n", stalls[stalls.size() / 2],
              stalls.back());
  expectSound(stage, b, ls);
}

TEST(StageFaults, AnOrderlyBroadcasterEndWith64Listeners) { orderlyEnd(8, 64); }

}  // namespace
