// Broadcasters and listeners as real processes on 127.0.0.1: LISTEN
// drivers under their own channel-host, against a test peer playing the
// broadcaster and against the tracker broadcasting what tracker-sim sends;
// restarts, silent listeners, console close-downs; and, where test hosts
// can be made, a broadcaster on one host with listeners on two others.
#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <bit>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "driver/tracker_main.h"
#include "tests/driver_sim.h"
#include "tests/net_peers.h"
#include "tests/support/process.h"
#include "tests/support/testnet.h"

using peertest::Bytes;
using peertest::frameBytes;
using peertest::Peer;
using peertest::PeerListener;
using testsupport::Background;
using testsupport::binPath;

namespace {

const Bytes kAck = frameBytes('a');
const Bytes kPing = frameBytes('`');
const Bytes kExit = frameBytes(5);
const Bytes kUpdate = frameBytes(7);
const Bytes kListenerExit = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 99, 5, 0, 0, 0};

constexpr int kWaitMs = 20000;
// The hosts' patience with their drivers: a broadcaster's exit takes a
// second by itself, and in lock-step a slow host slows every other one.
const std::string kHostTimeoutMs = "10000";

// ---- programs

// channel-host running a LISTEN tracker. Its lines go to a file: a host
// whose output nobody reads would stop cycling, and a stopped listener
// holds its broadcaster and every other listener (they run in lock-step).
std::vector<std::string> listenerHostArgv(const std::string& out, const std::string& address, uint16_t port,
                                          const std::string& script) {
  std::vector<std::string> argv = {"/bin/sh", "-c", "out=$1; shift; exec \"$@\" > \"$out\"", "sh", out,
                                   binPath("channel-host"), "--jsonl", "--timeout", kHostTimeoutMs};
  if (!script.empty()) argv.insert(argv.end(), {"--script", script});
  argv.insert(argv.end(), {binPath("tracker"), "-mode", "LISTEN", address, std::to_string(port)});
  return argv;
}

struct ListenerHost {
  std::string out;
  std::unique_ptr<Background> process;
  bool finished = false;
  ListenerHost() = default;
  ListenerHost(ListenerHost&&) = default;
  ListenerHost& operator=(ListenerHost&&) = default;
  // A test that stops early still ends the host in order, so that it ends
  // its driver too (a killed host would leave the driver waiting for it).
  ~ListenerHost() {
    if (process && !finished) finish(true);
  }
  // Ends it (when still running, by SIGINT: the host then tells the driver
  // to exit) and returns its status and stderr, with its lines in .out.
  testsupport::RunResult finish(bool interrupt) {
    if (interrupt) process->signal(SIGINT);
    testsupport::RunResult result = process->wait(kWaitMs);
    finished = true;
    result.out = testsupport::readFile(out);
    return result;
  }
};

ListenerHost startListenerHost(const testsupport::TempDir& dir, uint16_t port, const std::string& script = "") {
  static int serial = 0;
  ListenerHost host;
  host.out = dir.file("host" + std::to_string(++serial) + ".jsonl");
  host.process = std::make_unique<Background>(listenerHostArgv(host.out, "127.0.0.1", port, script));
  return host;
}

// The tracker as a broadcaster, its stderr joined to its stdout so that
// the test reads its lines as they come.
std::vector<std::string> broadcasterArgv(uint16_t port) {
  return {"/bin/sh", "-c", "exec \"$0\" -OV_RUN -mode BROADCAST \"$1\" 2>&1", binPath("tracker"),
          std::to_string(port)};
}

std::unique_ptr<Background> startBroadcaster(const std::string& device, uint16_t port,
                                             const std::map<std::string, std::string>& env = {}) {
  testsupport::RunOptions options;
  for (const auto& [name, value] : env) options.setEnv[name] = value;
  options.setEnv["OV_COM1"] = device;
  return std::make_unique<Background>(broadcasterArgv(port), options);
}

// Reads lines until one begins with the prefix; all lines read on the way
// are added to seen.
bool waitForLine(Background& program, const std::string& prefix, std::string* seen = nullptr,
                 int timeoutMs = kWaitMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    std::optional<std::string> line = program.readLine(static_cast<int>(std::max<long>(1, left.count())));
    if (!line) return false;
    if (seen != nullptr) *seen += *line + "\n";
    if (line->rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// ---- what a host showed

struct HostCycle {
  long cycle = 0;
  std::vector<float> values;
  bool allWritten = true;
};

std::vector<HostCycle> parseCycles(const std::string& jsonl) {
  static const std::regex cycleRe("\"cycle\":(\\d+)");
  static const std::regex dofRe("\"value\":([^,]+),\"time\":[^,]+,\"written\":(\\d)");
  std::vector<HostCycle> cycles;
  size_t start = 0;
  while (start < jsonl.size()) {
    size_t end = jsonl.find('\n', start);
    if (end == std::string::npos) end = jsonl.size();
    const std::string line = jsonl.substr(start, end - start);
    start = end + 1;
    std::smatch m;
    if (!std::regex_search(line, m, cycleRe)) continue;
    HostCycle c;
    c.cycle = std::stol(m[1]);
    for (auto it = std::sregex_iterator(line.begin(), line.end(), dofRe); it != std::sregex_iterator(); ++it) {
      c.values.push_back(std::strtof((*it)[1].str().c_str(), nullptr));
      if ((*it)[2] != "1") c.allWritten = false;
    }
    cycles.push_back(c);
  }
  return cycles;
}

// The values a test broadcaster sends in its cycle k: exact in a float.
float testValue(int k, int dof) { return static_cast<float>(k * 8 + dof) + 0.25f; }

// The k whose values a host cycle shows, or -1.
int cycleOfValues(const HostCycle& c) {
  if (!c.allWritten || c.values.size() != 6) return -1;
  const int k = static_cast<int>(c.values[0] - 0.25f) / 8;
  for (int dof = 0; dof < 6; ++dof) {
    if (std::bit_cast<uint32_t>(c.values[dof]) != std::bit_cast<uint32_t>(testValue(k, dof))) return -1;
  }
  return k;
}

// ---- a test peer as the broadcaster

Bytes valueBatch(int k) {
  Bytes batch;
  for (int dof = 0; dof < 6; ++dof) {
    const Bytes f = frameBytes(3, std::bit_cast<uint32_t>(testValue(k, dof)), static_cast<uint16_t>(dof),
                               static_cast<uint32_t>(dof == 0 ? 6 : dof + 1));
    batch.insert(batch.end(), f.begin(), f.end());
  }
  return batch;
}

// Serves one cycle per PING until the listener sends something else, which
// is returned; *cycles counts the PINGs. In cycle invalidAt a frame of type
// 6 goes first.
Bytes serveCycles(const Peer& listener, int* cycles, int invalidAt = -1, int upTo = 1 << 30) {
  for (;;) {
    const Bytes frame = listener.read(16);
    if (frame != kPing || *cycles >= upTo) return frame;
    ++*cycles;
    if (*cycles == invalidAt) {
      EXPECT_TRUE(listener.send(frameBytes(6, 0, 0, 0)));
    }
    EXPECT_TRUE(listener.send(peertest::joined({valueBatch(*cycles), kUpdate})));
  }
}

TEST(ListenerUnderHost, ABroadcasterThatNeverGreetsIsGivenUpWhileTheHostCycles) {
  PeerListener broadcaster;
  ASSERT_TRUE(broadcaster.ok());
  testsupport::TempDir dir;
  ListenerHost host = startListenerHost(dir, broadcaster.port(), "run 4s; exit");
  Peer first = broadcaster.accept();
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(first.closedByPeer()) << "no ACK within the attempt's deadline";
  Peer second = broadcaster.accept();
  ASSERT_TRUE(second.ok()) << "the next attempt comes by itself";
  ASSERT_TRUE(second.send(kAck));
  int cycles = 0;
  EXPECT_EQ(serveCycles(second, &cycles), kListenerExit);
  const testsupport::RunResult result = host.finish(false);
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_GT(cycles, 0);
  // The host went on cycling while the greeting was awaited: it cycled
  // through all of its four seconds, not only those after the greeting.
  const std::vector<HostCycle> shown = parseCycles(result.out);
  EXPECT_GT(shown.size(), static_cast<size_t>(cycles) + 10);
  EXPECT_EQ(result.err.find("did not hand over within"), std::string::npos) << result.err;
}

TEST(ListenerUnderHost, EachCycleOfTheBroadcasterReachesTheHostOnceAndExactly) {
  PeerListener broadcaster;
  ASSERT_TRUE(broadcaster.ok());
  testsupport::TempDir dir;
  ListenerHost host = startListenerHost(dir, broadcaster.port(), "run 40; exit");
  Peer link = broadcaster.accept();
  ASSERT_TRUE(link.ok());
  ASSERT_TRUE(link.send(kAck));
  int cycles = 0;
  EXPECT_EQ(serveCycles(link, &cycles, 5), kListenerExit) << "the host's exit is told with 99";
  EXPECT_TRUE(link.closedByPeer());
  const testsupport::RunResult result = host.finish(false);
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(cycles, 40) << "one PING per host cycle";

  // The connecting pass hands the host what it had; every later pass hands
  // over the broadcaster's cycle of that pass, in order, each once.
  const std::vector<HostCycle> shown = parseCycles(result.out);
  ASSERT_EQ(shown.size(), 40u);
  EXPECT_EQ(cycleOfValues(shown[0]), -1);
  for (size_t i = 1; i < shown.size(); ++i) EXPECT_EQ(cycleOfValues(shown[i]), static_cast<int>(i) + 1) << i;
  EXPECT_EQ(result.err.find("Got an invalid 6\n"), result.err.rfind("Got an invalid 6\n"));
  EXPECT_NE(result.err.find("Listen to 127.0.0.1 on port " + std::to_string(broadcaster.port()) + "\n"),
            std::string::npos);
  EXPECT_NE(result.err.find("Got an invalid 6\n"), std::string::npos);
  EXPECT_NE(result.err.find("exited with code 0"), std::string::npos);
}

TEST(ListenerUnderHost, ABadOrBrokenCycleDropsTheConnectionAndNothingOfItReachesTheHost) {
  constexpr uint32_t kBadBits = 0x44268000;  // 666.0: marks every value of a bad cycle
  struct Fault {
    const char* what;
    Bytes sends;
    bool closes;  // the test closes after sending; else the listener must
  };
  const Fault faults[] = {
      {"a batch of 1001 frames", frameBytes(3, kBadBits, 0, 1001), false},
      {"a time batch of 100000 frames", frameBytes(4, kBadBits, 0, 100000), false},
      {"EXIT", kExit, false},
      {"a batch cut short", peertest::joined({frameBytes(3, kBadBits, 0, 3), frameBytes(3, kBadBits, 1, 2)}), true},
      {"a short frame", {0x44, 0x26, 0x80, 0, 0, 0, 0}, true},
  };
  PeerListener broadcaster;
  ASSERT_TRUE(broadcaster.ok());
  testsupport::TempDir dir;
  ListenerHost host = startListenerHost(dir, broadcaster.port());
  int cycles = 0;
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.what);
    Peer link = broadcaster.accept();
    ASSERT_TRUE(link.ok()) << "the listener came back";
    ASSERT_TRUE(link.send(kAck));
    // Good cycles first (the first one, of the connecting pass, the host
    // never sees), then the fault.
    EXPECT_EQ(serveCycles(link, &cycles, -1, cycles + 2), kPing);
    ASSERT_TRUE(link.send(f.sends));
    if (f.closes) {
      link.closeNow();
    } else {
      EXPECT_TRUE(link.closedByPeer()) << "the listener ended the connection";
    }
  }
  Peer last = broadcaster.accept();
  ASSERT_TRUE(last.ok());
  ASSERT_TRUE(last.send(kAck));
  EXPECT_EQ(serveCycles(last, &cycles, -1, cycles + 3), kPing);
  host.process->signal(SIGINT);
  ASSERT_TRUE(last.send(peertest::joined({valueBatch(++cycles), kUpdate})));
  EXPECT_EQ(serveCycles(last, &cycles), kListenerExit);
  const testsupport::RunResult result = host.finish(false);
  ASSERT_EQ(result.exitCode, 0) << result.err;
  std::set<int> seen;
  for (const HostCycle& c : parseCycles(result.out)) {
    for (float v : c.values) EXPECT_NE(std::bit_cast<uint32_t>(v), kBadBits) << "cycle " << c.cycle;
    const int k = cycleOfValues(c);
    if (k > 0) {
      EXPECT_TRUE(seen.insert(k).second) << "cycle " << k << " shown twice";
    }
  }
  EXPECT_GE(seen.size(), 8u) << "one good cycle of each connection, and more of the last";
}

// A batch that announces fewer than no frames is an empty one: the
// connection stays, and the batch after it in the same pass reaches the
// host.
TEST(ListenerUnderHost, ANegativeBatchAppliesNothingAndTheRestOfThePassGoesOn) {
  constexpr uint32_t kBadBits = 0x44268000;  // 666.0: would mark a value of the empty batch
  PeerListener broadcaster;
  ASSERT_TRUE(broadcaster.ok());
  testsupport::TempDir dir;
  ListenerHost host = startListenerHost(dir, broadcaster.port(), "run 12; exit");
  Peer link = broadcaster.accept();
  ASSERT_TRUE(link.ok());
  ASSERT_TRUE(link.send(kAck));
  int cycles = 0;
  EXPECT_EQ(serveCycles(link, &cycles, -1, 3), kPing);
  ++cycles;
  ASSERT_TRUE(link.send(peertest::joined({frameBytes(3, kBadBits, 0, 0xFFFFFFFEu), frameBytes(4, kBadBits, 1, 0xFFFFFFFDu),
                                          valueBatch(cycles), kUpdate})));
  EXPECT_EQ(serveCycles(link, &cycles), kListenerExit) << "one connection to the end";
  const testsupport::RunResult result = host.finish(false);
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(cycles, 12);
  const std::vector<HostCycle> shown = parseCycles(result.out);
  ASSERT_EQ(shown.size(), 12u);
  for (size_t i = 1; i < shown.size(); ++i) EXPECT_EQ(cycleOfValues(shown[i]), static_cast<int>(i) + 1) << i;
  EXPECT_EQ(result.err.find("Got an invalid"), std::string::npos) << result.err;
}

// ---- the tracker as the broadcaster

// A replay file of distinct rows and the DOF values the tracker makes of each.
struct Replay {
  testsupport::TempDir dir;
  std::string path = dir.file("words.txt");
  std::vector<std::array<uint32_t, 6>> rows;
  Replay() {
    std::string text;
    for (int r = 0; r < 1000; ++r) {
      int16_t words[6];
      for (int j = 0; j < 6; ++j) {
        words[j] = static_cast<int16_t>((r * 37 + j * 5003) % 65536 - 32768);
        text += std::to_string(words[j]) + (j < 5 ? " " : "\n");
      }
      float dofs[6];
      trackerDofValues(words, dofs);
      std::array<uint32_t, 6> bits{};
      for (int j = 0; j < 6; ++j) bits[static_cast<size_t>(j)] = std::bit_cast<uint32_t>(dofs[j]);
      rows.push_back(bits);
    }
    testsupport::writeFile(path, text);
  }
  // The row a host cycle shows exactly, or -1.
  int rowOf(const HostCycle& c) const {
    if (!c.allWritten || c.values.size() != 6) return -1;
    for (size_t r = 0; r < rows.size(); ++r) {
      bool same = true;
      for (size_t j = 0; j < 6 && same; ++j) same = std::bit_cast<uint32_t>(c.values[j]) == rows[r][j];
      if (same) return static_cast<int>(r);
    }
    return -2;
  }
};

// Every written cycle of a host shows one replay row exactly, rows in
// order; returns the rows shown.
std::set<int> rowsShown(const Replay& replay, const std::string& jsonl) {
  std::set<int> shown;
  int previous = -1;
  for (const HostCycle& c : parseCycles(jsonl)) {
    if (!c.allWritten) continue;
    const int row = replay.rowOf(c);
    EXPECT_GE(row, 0) << "cycle " << c.cycle << " shows values of no row";
    if (row < 0) continue;
    if (previous >= 0) {
      EXPECT_NE(row, previous) << "cycle " << c.cycle << " shows a row again";
    }
    shown.insert(row);
    previous = row;
  }
  return shown;
}

TEST(TrackerBroadcast, EveryListenerUnderItsOwnHostGetsTheSameValuesExactly) {
  Replay replay;
  drivertest::SimDevice sim = drivertest::startSim({"--replay", replay.path});
  ASSERT_FALSE(sim.path.empty());
  const uint16_t port = peertest::freePort();
  auto broadcaster = startBroadcaster(sim.path, port);
  std::string said;
  ASSERT_TRUE(waitForLine(*broadcaster, "Broadcasting on PORT : " + std::to_string(port), &said)) << said;
  ASSERT_TRUE(waitForLine(*broadcaster, binPath("tracker") + ": Standalone broadcast driver", &said)) << said;
  EXPECT_NE(said.find("Broadcasting on PORT : " + std::to_string(port) + "\n" + binPath("tracker") +
                      ": Standalone broadcast driver\n"),
            std::string::npos)
      << said;
  testsupport::TempDir dir;
  std::vector<ListenerHost> hosts;
  for (int i = 0; i < 3; ++i) {
    hosts.push_back(startListenerHost(dir, port, "run 150; exit"));
    ASSERT_TRUE(waitForLine(*broadcaster, "Broadcaster got a new connection - ", &said)) << said;
  }
  std::vector<std::set<int>> shown;
  for (ListenerHost& host : hosts) {
    const testsupport::RunResult result = host.finish(false);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    shown.push_back(rowsShown(replay, result.out));
    EXPECT_GT(shown.back().size(), 100u);
  }
  // They ran together for a while: the rows of those cycles reached all three.
  std::set<int> common;
  for (int row : shown[0]) {
    if (shown[1].count(row) != 0 && shown[2].count(row) != 0) common.insert(row);
  }
  EXPECT_GT(common.size(), 10u);

  broadcaster->signal(SIGINT);
  const testsupport::RunResult end = broadcaster->wait(kWaitMs);
  EXPECT_EQ(end.exitCode, 0);
  EXPECT_NE(end.out.find("Caught a Ctrl+C event\n"), std::string::npos) << end.out;
}

TEST(TrackerBroadcast, ALocalDriverThatAlsoBroadcastsGivesItsListenersWhatItsHostGets) {
  testsupport::TempDir dir;
  const uint16_t port = peertest::freePort();
  // The tracker under its own host with the simulator, broadcasting too.
  ListenerHost local;
  local.out = dir.file("local.jsonl");
  local.process = std::make_unique<Background>(std::vector<std::string>{
      "/bin/sh", "-c", "out=$1; shift; exec \"$@\" > \"$out\"", "sh", local.out, binPath("channel-host"),
      "--sim", "--jsonl", "--timeout", kHostTimeoutMs, "--script", "run 240; exit", binPath("tracker"), "-mode",
      "BROAD_LOCAL", std::to_string(port)});
  // The listener comes in when the broadcaster is up (it retries until then).
  ListenerHost listener = startListenerHost(dir, port, "run 120; exit");
  const testsupport::RunResult listened = listener.finish(false);
  const testsupport::RunResult broadcast = local.finish(false);
  ASSERT_EQ(broadcast.exitCode, 0) << broadcast.err;
  ASSERT_EQ(listened.exitCode, 0) << listened.err;
  EXPECT_NE(broadcast.err.find("Broadcasting on PORT : " + std::to_string(port) + "\n" + binPath("tracker") +
                               ": Starting up as a broadcast AND local driver !!\n"),
            std::string::npos)
      << broadcast.err;

  const auto bitsOf = [](const HostCycle& c) {
    std::vector<uint32_t> bits;
    for (float v : c.values) bits.push_back(std::bit_cast<uint32_t>(v));
    return bits;
  };
  std::set<std::vector<uint32_t>> hostSets;
  for (const HostCycle& c : parseCycles(broadcast.out)) {
    if (c.allWritten) hostSets.insert(bitsOf(c));
  }
  int received = 0;
  for (const HostCycle& c : parseCycles(listened.out)) {
    if (!c.allWritten) continue;
    EXPECT_EQ(hostSets.count(bitsOf(c)), 1u)
        << "listener cycle " << c.cycle << " has values its broadcaster's host never had";
    ++received;
  }
  EXPECT_GT(received, 20);
}

TEST(TrackerBroadcast, AListenerReconnectsWhenTheBroadcasterComesBack) {
  // Each broadcaster has a device of its own: the sim ends with its driver.
  drivertest::SimDevice firstSim = drivertest::startSim({});
  drivertest::SimDevice secondSim = drivertest::startSim({});
  ASSERT_FALSE(firstSim.path.empty());
  ASSERT_FALSE(secondSim.path.empty());
  const uint16_t port = peertest::freePort();
  auto first = startBroadcaster(firstSim.path, port);
  std::string said;
  ASSERT_TRUE(waitForLine(*first, "Broadcasting on PORT", &said)) << said;
  testsupport::TempDir dir;
  ListenerHost host = startListenerHost(dir, port);
  ASSERT_TRUE(waitForLine(*first, "Broadcaster got a new connection - ", &said)) << said;
  first->signal(SIGINT);
  const testsupport::RunResult firstEnd = first->wait(kWaitMs);
  EXPECT_EQ(firstEnd.exitCode, 0) << firstEnd.out;
  const size_t beforeRestart = parseCycles(testsupport::readFile(host.out)).size();

  auto second = startBroadcaster(secondSim.path, port);
  ASSERT_TRUE(waitForLine(*second, "Broadcasting on PORT", &said)) << said;
  ASSERT_TRUE(waitForLine(*second, "Broadcaster got a new connection - ", &said)) << said;
  // Values arrive again: a cycle after the restart with every DOF written.
  bool written = false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (!written && std::chrono::steady_clock::now() < end) {
    const std::vector<HostCycle> cycles = parseCycles(testsupport::readFile(host.out));
    for (size_t i = beforeRestart; i < cycles.size(); ++i) written = written || cycles[i].allWritten;
    usleep(50000);
  }
  EXPECT_TRUE(written) << "values arrive again after the restart";
  const testsupport::RunResult hostEnd = host.finish(true);
  EXPECT_EQ(hostEnd.exitCode, 0) << hostEnd.err;
  second->signal(SIGINT);
  EXPECT_EQ(second->wait(kWaitMs).exitCode, 0);
}

// A test peer as one listener of the tracker: greeted, then cycles.
struct TestListener {
  Peer link;
  explicit TestListener(uint16_t port) : link(Peer::connectTo(port)) {}
  bool greeted() const { return link.read(16) == kAck; }
  // The frames of one cycle, up to and with its UPDATE.
  bool readCycle(int timeoutMs = kWaitMs) const {
    for (int frames = 0; frames < 2000; ++frames) {
      const Bytes f = link.read(16, timeoutMs);
      if (f.size() != 16) return false;
      if (f == kUpdate) return true;
    }
    return false;
  }
  bool cycle() const { return link.send(kPing) && readCycle(); }
};

class TrackerWithTestListeners : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = drivertest::startSim({});
    ASSERT_FALSE(sim_.path.empty());
    port_ = peertest::freePort();
    startWith({});
  }
  // A new broadcaster on the port, with these settings.
  void startWith(const std::map<std::string, std::string>& env) {
    if (broadcaster_) {
      broadcaster_->signal(SIGKILL);
      broadcaster_->wait(kWaitMs);
      sim_ = drivertest::startSim({});
      ASSERT_FALSE(sim_.path.empty());
    }
    broadcaster_ = startBroadcaster(sim_.path, port_, env);
    std::string said;
    ASSERT_TRUE(waitForLine(*broadcaster_, "Broadcasting on PORT", &said)) << said;
  }
  // A listener connected and greeted, its first cycle read.
  std::unique_ptr<TestListener> join() {
    auto l = std::make_unique<TestListener>(port_);
    std::string said;
    EXPECT_TRUE(waitForLine(*broadcaster_, "Broadcaster got a new connection - ", &said)) << said;
    EXPECT_TRUE(l->greeted());
    EXPECT_TRUE(l->readCycle());
    return l;
  }
  drivertest::SimDevice sim_;
  uint16_t port_ = 0;
  std::unique_ptr<Background> broadcaster_;
};

TEST_F(TrackerWithTestListeners, WithoutADeadlineAListenerThatNeverPingsHoldsEveryoneUntilItLeaves) {
  startWith({{"OV_DRIVER_NET_DEADLINE_MS", "0"}});
  auto talker = join();
  ASSERT_TRUE(talker->cycle());
  // The silent one is accepted in the cycle of the talker's PING.
  auto silent = std::make_unique<TestListener>(port_);
  ASSERT_TRUE(talker->link.send(kPing));
  std::string said;
  ASSERT_TRUE(waitForLine(*broadcaster_, "Broadcaster got a new connection - ", &said)) << said;
  ASSERT_TRUE(silent->greeted());
  ASSERT_TRUE(talker->readCycle());
  // Newest first: the poll now waits for the silent one.
  ASSERT_TRUE(talker->link.send(kPing));
  EXPECT_TRUE(talker->link.quietFor(500));
  silent.reset();
  EXPECT_TRUE(talker->readCycle()) << "the others go on once it has gone";
  EXPECT_TRUE(talker->cycle());
}

TEST_F(TrackerWithTestListeners, ANewcomerWithoutAPingHoldsNobodyAndIsDroppedAtTheDeadline) {
  auto talker = join();
  ASSERT_TRUE(talker->cycle());
  auto silent = std::make_unique<TestListener>(port_);
  ASSERT_TRUE(talker->link.send(kPing));
  std::string said;
  ASSERT_TRUE(waitForLine(*broadcaster_, "Broadcaster got a new connection - ", &said)) << said;
  ASSERT_TRUE(silent->greeted());
  ASSERT_TRUE(talker->readCycle());
  ASSERT_TRUE(silent->readCycle()) << "a newcomer gets the cycle it joined in";
  // The talker is served every cycle meanwhile; within a few deadlines
  // the silent one is dropped with its line.
  said.clear();
  bool dropped = false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (int i = 0; !dropped && std::chrono::steady_clock::now() < end; ++i) {
    ASSERT_TRUE(talker->link.send(kPing)) << i;
    ASSERT_TRUE(talker->readCycle(2000)) << "cycle " << i << " was held";
    while (const std::optional<std::string> line = broadcaster_->readLine(5)) {
      said += *line + "\n";
      dropped = dropped || line->rfind("Broadcaster dropped ", 0) == 0;
    }
  }
  ASSERT_TRUE(dropped) << said;
  EXPECT_TRUE(std::regex_search(said, std::regex("(^|\n)Broadcaster dropped [^\n]+\\([0-9]+\\): no PING within 1000 ms\n")))
      << said;
  EXPECT_TRUE(silent->link.closedByPeer());
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(talker->cycle()) << i;
  // It comes back when it can, and both are served. Its first PING goes
  // with its connect, so the poll after its joining finds it: from there
  // on it is waited for, a cycle ahead.
  auto back = std::make_unique<TestListener>(port_);
  ASSERT_TRUE(back->link.send(kPing));
  ASSERT_TRUE(talker->link.send(kPing));
  ASSERT_TRUE(back->greeted());
  ASSERT_TRUE(talker->readCycle());
  ASSERT_TRUE(back->readCycle());
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(back->link.send(kPing));
    ASSERT_TRUE(talker->link.send(kPing));
    EXPECT_TRUE(talker->readCycle()) << i;
    EXPECT_TRUE(back->readCycle()) << i;
  }
}

TEST_F(TrackerWithTestListeners, HalfAFrameIsGivenUpAtTheDeadline) {
  auto talker = join();
  ASSERT_TRUE(talker->cycle());
  auto stuck = std::make_unique<TestListener>(port_);
  ASSERT_TRUE(talker->link.send(kPing));
  ASSERT_TRUE(stuck->greeted());
  ASSERT_TRUE(talker->readCycle());
  ASSERT_TRUE(stuck->readCycle());
  ASSERT_TRUE(stuck->link.send(Bytes(kPing.begin(), kPing.begin() + 7)));
  // The poll that meets the half PING holds its cycle a deadline, in this
  // cycle or the next: the talker's PING waits there already.
  ASSERT_TRUE(talker->cycle());
  ASSERT_TRUE(talker->link.send(kPing));
  EXPECT_TRUE(stuck->link.closedByPeer());
  EXPECT_TRUE(talker->readCycle());
  EXPECT_TRUE(talker->cycle());
}

TEST_F(TrackerWithTestListeners, TheAllowListRefusesOthersWithALineAndTakesThoseItNames) {
  startWith({{"OV_DRIVER_BROADCAST_ALLOW", "192.0.2.7, 198.51.100.1"}});
  TestListener refused(port_);
  std::string said;
  ASSERT_TRUE(waitForLine(*broadcaster_, "Unwanted listener from ", &said)) << said;
  EXPECT_NE(said.find("Unwanted listener from 127.0.0.1 refused: not in OV_DRIVER_BROADCAST_ALLOW\n"),
            std::string::npos)
      << said;
  EXPECT_TRUE(refused.link.closedByPeer());
  startWith({{"OV_DRIVER_BROADCAST_ALLOW", "192.0.2.7,127.0.0.1"}});
  auto allowed = join();
  EXPECT_TRUE(allowed->cycle());
}

// Every address of a long list counts, the last of 70 as well; a list that
// allows nobody says so at the start.
TEST_F(TrackerWithTestListeners, TheAllowListHoldsEveryEntryAndAnEmptyOneSaysNobodyMayListen) {
  std::string many;
  for (int i = 1; i < 70; ++i) many += "192.0.2." + std::to_string(i) + ",";
  startWith({{"OV_DRIVER_BROADCAST_ALLOW", many + "127.0.0.1"}});
  auto allowed = join();
  EXPECT_TRUE(allowed->cycle()) << "the 70th address";
  for (const char* list : {"", " , ", "no-such-host.invalid"}) {
    SCOPED_TRACE(list);
    broadcaster_->signal(SIGKILL);
    broadcaster_->wait(kWaitMs);
    sim_ = drivertest::startSim({});
    broadcaster_ = startBroadcaster(sim_.path, port_, {{"OV_DRIVER_BROADCAST_ALLOW", list}});
    std::string said;
    EXPECT_TRUE(waitForLine(*broadcaster_, "Broadcasting on PORT", &said)) << said;
    EXPECT_NE(said.find("OV_DRIVER_BROADCAST_ALLOW allows no address: nobody may listen\n"), std::string::npos) << said;
  }
}

TEST(BroadcasterUnderHost, CtrlCEndsTheRunWhileTheDriverIsStuckInANetworkWait) {
  // Without a network deadline the poll waits for a silent listener for
  // good; the host's own time-out is a minute.
  const uint16_t port = peertest::freePort();
  testsupport::RunOptions options;
  options.setEnv["OV_DRIVER_NET_DEADLINE_MS"] = "0";
  Background host({"/bin/sh", "-c", "exec \"$@\" 2>&1", "sh", binPath("channel-host"), "--quiet", "--timeout",
                   "60000", "--sim", binPath("tracker"), "-mode", "BROAD_LOCAL", std::to_string(port)},
                  options);
  ASSERT_TRUE(waitForLine(host, "Broadcasting on PORT"));
  TestListener silent(port);
  ASSERT_TRUE(silent.greeted());
  ASSERT_TRUE(silent.readCycle());
  ASSERT_TRUE(silent.link.quietFor(300)) << "the broadcaster waits for its PING";
  host.signal(SIGINT);
  const testsupport::RunResult end = host.wait(kWaitMs);
  EXPECT_NE(end.out.find(") still had not handed over 1000 ms after the run was told to end"), std::string::npos)
      << end.out;
  EXPECT_TRUE(silent.link.closedByPeer());
}

TEST_F(TrackerWithTestListeners, ConsoleEventsCloseDownWithExitToEveryListener) {
  struct Case {
    int signal;
    std::string says;  // "" for none
  };
  const Case cases[] = {
      {SIGINT, "Caught a Ctrl+C event\n"},
      {SIGHUP, "Caught a Ctrl+CLOSE event\n"},
      {SIGQUIT, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signal);
    TearDown();
    SetUp();
    auto talker = join();
    ASSERT_TRUE(talker->cycle());
    // One that never pings, accepted in the cycle of the talker's PING:
    // the poll waits for it when the event comes.
    auto silent = std::make_unique<TestListener>(port_);
    ASSERT_TRUE(talker->link.send(kPing));
    ASSERT_TRUE(silent->greeted());
    ASSERT_TRUE(talker->readCycle());
    ASSERT_TRUE(silent->readCycle());
    broadcaster_->signal(c.signal);
    for (const TestListener* l : {talker.get(), silent.get()}) {
      EXPECT_EQ(l->link.read(16), kExit);
      EXPECT_TRUE(l->link.closedByPeer());
    }
    const testsupport::RunResult end = broadcaster_->wait(kWaitMs);
    EXPECT_EQ(end.exitCode, 0);
    if (!c.says.empty()) {
      EXPECT_NE(end.out.find(c.says), std::string::npos) << end.out;
    }
    EXPECT_EQ(end.out.find("Caught an odd event"), std::string::npos);
  }
}

TEST_F(TrackerWithTestListeners, ACloseDownDoesNotWaitForeverForATransferThatHangs) {
  // Part of a PING and then nothing: the broadcaster reads the frame
  // (under its lock) and waits for the rest, here without a deadline.
  startWith({{"OV_DRIVER_NET_DEADLINE_MS", "0"}});
  TestListener stuck(port_);
  std::string said;
  ASSERT_TRUE(waitForLine(*broadcaster_, "Broadcaster got a new connection - ", &said)) << said;
  ASSERT_TRUE(stuck.greeted());
  ASSERT_TRUE(stuck.readCycle());
  ASSERT_TRUE(stuck.link.send(Bytes(kPing.begin(), kPing.begin() + 7)));
  usleep(300000);
  broadcaster_->signal(SIGINT);
  const testsupport::RunResult end = broadcaster_->wait(kWaitMs);
  EXPECT_EQ(end.exitCode, 0);
  EXPECT_NE(end.out.find("Caught a Ctrl+C event\nBroadcaster busy with a listener - closing without EXIT\n"),
            std::string::npos)
      << end.out;
  EXPECT_TRUE(stuck.link.closedByPeer()) << "no EXIT, but the connection ends with the process";
}

// The status stream, here a file the broadcaster's descriptor 3 appends
// to: a join, the listener's line once a second, a newcomer dropped for its
// silence and a listener that leaves with EXIT, each as it happened.
TEST_F(TrackerWithTestListeners, TheStatusStreamTellsWhoJoinedWasServedAndWhyTheyWentAway) {
  testsupport::TempDir dir;
  const std::string status = dir.file("status.jsonl");
  broadcaster_->signal(SIGKILL);
  broadcaster_->wait(kWaitMs);
  sim_ = drivertest::startSim({});
  ASSERT_FALSE(sim_.path.empty());
  testsupport::RunOptions options;
  options.setEnv["OV_COM1"] = sim_.path;
  options.setEnv["OV_DRIVER_STATUS_FD"] = "3";
  broadcaster_ = std::make_unique<Background>(
      std::vector<std::string>{"/bin/sh", "-c", "exec \"$0\" -OV_RUN -mode BROADCAST \"$1\" 2>&1 3>>\"$2\"",
                               binPath("tracker"), std::to_string(port_), status},
      options);
  std::string said;
  ASSERT_TRUE(waitForLine(*broadcaster_, "Broadcasting on PORT", &said)) << said;
  auto talker = join();
  auto silent = std::make_unique<TestListener>(port_);
  ASSERT_TRUE(silent->greeted());
  // Cycles until the stream has told the silent one's drop and a round of
  // listener lines after it (bounded in time).
  const std::regex droppedRe(
      "\\{\"event\":\"dropped\",\"name\":\"[^\"]+\",\"address\":\"127\\.0\\.0\\.1\",\"port\":[0-9]+,\"why\":\"no PING "
      "within 1000 ms\"\\}\n");
  const std::regex servedRe(
      "\\{\"event\":\"listener\",\"name\":\"[^\"]+\",\"address\":\"127\\.0\\.0\\.1\",\"port\":[0-9]+,\"since\":[0-9.]+,"
      "\"cycles\":([0-9]+),\"ping_ms\":[0-9.]+,\"unsent\":0\\}\n");
  std::string told;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    ASSERT_TRUE(talker->cycle());
    told = testsupport::readFile(status);
    std::smatch m;
    const size_t drop = told.find("\"event\":\"dropped\"");
    if (drop != std::string::npos) {
      const std::string after = told.substr(drop);
      if (std::regex_search(after, m, servedRe) && std::stol(m[1]) > 0) break;
    }
  }
  talker->link.send(peertest::frameBytes(5, 0, 0, 99));
  ASSERT_TRUE(waitForLine(*broadcaster_, "Broadcaster dropped ", &said)) << said;
  for (int i = 0; i < 100 && told.find("\"event\":\"left\"") == std::string::npos; ++i) {
    usleep(20000);
    told = testsupport::readFile(status);
  }
  EXPECT_TRUE(std::regex_search(
      told, std::regex("^\\{\"event\":\"joined\",\"name\":\"[^\"]+\",\"address\":\"127\\.0\\.0\\.1\",\"port\":[0-9]+\\}\n")))
      << told;
  EXPECT_TRUE(std::regex_search(told, droppedRe)) << told;
  EXPECT_TRUE(std::regex_search(told, servedRe)) << told;
  EXPECT_TRUE(std::regex_search(told, std::regex("\\{\"event\":\"left\",\"name\":\"[^\"]+\",\"address\":\"127\\.0\\.0\\.1\","
                                                 "\"port\":[0-9]+,\"why\":\"it sent EXIT\"\\}\n$")))
      << told;
}

// A listener's host shows its driver's link in every JSON line: connected,
// and connected again, one reconnect later, to the next broadcaster on the
// port; the summary tells the link as the run left it.
TEST_F(TrackerWithTestListeners, AListenersHostShowsItsLinkAndItsReconnects) {
  testsupport::TempDir dir;
  const std::string jsonl = dir.file("listener.jsonl");
  Background host({"/bin/sh", "-c", "exec \"$0\" --jsonl --timeout 5000 \"$1\" -mode LISTEN 127.0.0.1 \"$2\" >\"$3\"",
                   binPath("channel-host"), binPath("tracker"), std::to_string(port_), jsonl});
  std::string said;
  ASSERT_TRUE(waitForLine(*broadcaster_, "Broadcaster got a new connection - ", &said)) << said;
  const auto shown = [&](const std::string& what) {
    for (int i = 0; i < 500; ++i) {
      const std::string text = testsupport::readFile(jsonl);
      if (text.find(what) != std::string::npos) return text;
      usleep(20000);
    }
    return testsupport::readFile(jsonl);
  };
  const std::string peer = "\"peer\":\"127.0.0.1:" + std::to_string(port_) + "\"";
  const std::string connected = "\"link\":{" + peer + ",\"state\":\"connected\",\"since\":";
  std::string text = shown(connected);
  EXPECT_TRUE(std::regex_search(text, std::regex("\"link\":\\{" + peer + ",\"state\":\"connected\",\"since\":[0-9]+\\.[0-9]{3},"
                                                 "\"reconnects\":0\\}\\}\n")))
      << text.substr(0, 2000);
  startWith({});
  text = shown("\"reconnects\":1}");
  EXPECT_NE(text.find("\"link\":{" + peer + ",\"state\":\"lost\""), std::string::npos) << text.substr(0, 2000);
  EXPECT_NE(text.find(connected), std::string::npos);
  host.signal(SIGINT);
  const testsupport::RunResult end = host.wait(kWaitMs);
  EXPECT_EQ(end.exitCode, 0);
  EXPECT_NE((end.out + end.err).find("  link              : 127.0.0.1:" + std::to_string(port_) + ", "),
            std::string::npos)
      << end.out << end.err;
}

TEST_F(TrackerWithTestListeners, AnOddEventIsNamedAndLeftToTheSystem) {
  broadcaster_->signal(SIGTERM);
  const testsupport::RunResult end = broadcaster_->wait(kWaitMs);
  EXPECT_EQ(end.signal, SIGTERM);
  EXPECT_NE(end.out.find("Caught an odd event 6\n"), std::string::npos) << end.out;
}

// ---- across test hosts

TEST(TrackerBroadcastAcrossHosts, ListenersOnTwoOtherHostsGetTheValuesExactly) {
  testsupport::TestNet net(3);
  REQUIRE_TEST_HOSTS(net);
  Replay replay;
  drivertest::SimDevice sim = drivertest::startSim({"--replay", replay.path});
  ASSERT_FALSE(sim.path.empty());
  constexpr uint16_t kPort = 24680;  // the test hosts' own network: nothing else listens there
  testsupport::RunOptions options;
  options.setEnv["OV_COM1"] = sim.path;
  auto broadcaster = net.start(0, broadcasterArgv(kPort), options);
  std::string said;
  ASSERT_TRUE(waitForLine(*broadcaster, "Broadcasting on PORT", &said)) << said;
  testsupport::TempDir dir;
  std::vector<ListenerHost> hosts;
  for (int n = 1; n <= 2; ++n) {
    ListenerHost host;
    host.out = dir.file("host" + std::to_string(n) + ".jsonl");
    host.process = net.start(n, listenerHostArgv(host.out, net.host(0).address, kPort, "run 100; exit"));
    hosts.push_back(std::move(host));
    ASSERT_TRUE(waitForLine(*broadcaster, "Broadcaster got a new connection - ", &said)) << said;
  }
  for (ListenerHost& host : hosts) {
    const testsupport::RunResult result = host.finish(false);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_GT(rowsShown(replay, result.out).size(), 60u);
  }
  broadcaster->signal(SIGINT);
  EXPECT_EQ(broadcaster->wait(kWaitMs).exitCode, 0);
}

// A listener 20 ms away: the status stream's PING delay after the cycle's
// send is its round trip, 40 ms and a little.
TEST(TrackerBroadcastAcrossHosts, TheStatusStreamShowsAListenersRoundTripAsItsPingDelay) {
  testsupport::TestNet net(2);
  REQUIRE_TEST_HOSTS(net);
  REQUIRE_HOST_FAULT(net, testsupport::HostFault::Delay);
  ASSERT_TRUE(net.delay(1, 20)) << net.failure();
  drivertest::SimDevice sim = drivertest::startSim({});
  ASSERT_FALSE(sim.path.empty());
  constexpr uint16_t kPort = 24681;
  testsupport::TempDir dir;
  const std::string status = dir.file("status.jsonl");
  testsupport::RunOptions options;
  options.setEnv["OV_COM1"] = sim.path;
  options.setEnv["OV_DRIVER_STATUS_FD"] = "3";
  auto broadcaster = net.start(0, {"/bin/sh", "-c", "exec \"$0\" -OV_RUN -mode BROADCAST \"$1\" 2>&1 3>>\"$2\"",
                                   binPath("tracker"), std::to_string(kPort), status},
                               options);
  std::string said;
  ASSERT_TRUE(waitForLine(*broadcaster, "Broadcasting on PORT", &said)) << said;
  ListenerHost host;
  host.out = dir.file("listener.jsonl");
  host.process = net.start(1, listenerHostArgv(host.out, net.host(0).address, kPort, ""));
  ASSERT_TRUE(waitForLine(*broadcaster, "Broadcaster got a new connection - ", &said)) << said;
  // Its delays, from the listener's lines of the stream, once five have come (bounded in time).
  const std::regex delayRe("\"event\":\"listener\".*\"ping_ms\":([0-9.]+)");
  std::vector<double> delays;
  for (int i = 0; i < 200 && delays.size() < 5; ++i) {
    usleep(100000);
    delays.clear();
    std::istringstream in(testsupport::readFile(status));
    std::string line;
    std::smatch m;
    while (std::getline(in, line)) {
      if (std::regex_search(line, m, delayRe) && std::stod(m[1]) > 0) delays.push_back(std::stod(m[1]));
    }
  }
  host.process->signal(SIGINT);
  host.process->wait(kWaitMs);
  broadcaster->signal(SIGINT);
  broadcaster->wait(kWaitMs);
  ASSERT_GE(delays.size(), 5u);
  std::sort(delays.begin(), delays.end());
  const double median = delays[delays.size() / 2];
  std::printf("PING delay of a listener 20 ms away: median %.1f ms of %zu\n", median, delays.size());
  // The delay both ways is the least it can be; the listener's own turn
  // and a busy machine add a few milliseconds.
  EXPECT_GE(median, 39.0);
  EXPECT_LE(median, 55.0);
}

}  // namespace
