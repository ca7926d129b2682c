// The remote driver's host-paced cycle on loopback, 6 and 1000 DOFs: the
// host core drives a LOCAL_SERVER kit driver whose remote half, a
// REMOTE_CLIENT, is launched through local-rsh. Both halves are this
// program started again with NETBENCH_ROLE=kit. Against it, a raw TCP
// ping-pong between two processes that puts the same bytes on the wire in
// the same pieces: one GETOP frame to the device side, then the batch of
// DOF values in one send and the UPDATE frame in another, received as the
// server does (the batch's first frame, its rest, the UPDATE). The remote
// cycle carries the host's hand-over with the server through the arena as
// well, which the raw ping-pong leaves out: the host-paced cycle benchmark
// measures that part alone.
//
// Usage: net_remote_bench [--quick] OUT.tsv   (bench/bench_rows.h)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ZEV/core/byteorder.h"
#include "ZEV/net/frame.h"
#include "ZEV/zev.h"
#include "bench/bench_rows.h"
#include "bench/kit_host.h"
#include "platform/platform.h"
#include "platform/socket.h"
#include "platform/spawn.h"

namespace {

using benchhost::KitRun;
using benchhost::KitStart;

constexpr const char* kLabel = "net_remote_bench";
constexpr int32_t kTimeoutMs = 5000;
// The server waits up to 10 s for its remote half before it attaches.
constexpr int32_t kReadyTimeoutMs = 15000;
constexpr int kWarmUpCycles = 10;
constexpr size_t kFrame = NET_FRAME_SIZE;
constexpr uint32_t kLoopback = 0x7f000001;  // 127.0.0.1

struct Durations {
  int rounds;
  double seconds;
};
constexpr Durations kFull{5, 1.0};
constexpr Durations kQuick{1, 0.1};
Durations durations = kFull;

constexpr int32_t kDofCounts[] = {6, 1000};

std::string rowName(int32_t dofs) { return "remote cycle, " + std::to_string(dofs) + " DOFs"; }

int envInt(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::atoi(v) : 0;
}

double nowSeconds() { return static_cast<double>(platMonotonicNs()) / 1e9; }

// ---- frames of the raw ping-pong, in the wire form the kit uses

void putFrame(unsigned char* frame, int type, float value, int dof, int count) {
  std::memset(frame, 0, kFrame);
  putFloatBe(frame, value);
  put16be(frame + 4, static_cast<uint16_t>(dof));
  put32be(frame + 8, static_cast<uint32_t>(count));
  frame[12] = static_cast<unsigned char>(type);
}

PlatSocketAddress loopbackAddress(uint16_t port) {
  PlatSocketAddress address{};
  address.family = PLAT_AF_INET;
  put16be(address.port, port);
  put32be(address.address, kLoopback);
  return address;
}

void noDelay(int32_t socket) {
  int32_t tcp = 0;
  if (platProtocolNumber("tcp", &tcp)) platSocketSetNoDelay(socket, tcp);
}

// ---- the raw device side

// Each GETOP frame is answered with the cycle's values (DOF 0 the count,
// DOF 1 the seconds since the first cycle, the rest the count, as the kit
// driver sets them) in one send and an UPDATE frame in another; a GETOP
// that says EXIT ends it.
int rawPeer() {
  const int dofs = envInt("NETBENCH_DOFS");
  const int32_t socket = platSocketCreate();
  const PlatSocketAddress address = loopbackAddress(static_cast<uint16_t>(envInt("NETBENCH_PORT")));
  if (socket < 0 || !platSocketConnect(socket, &address)) return 1;
  noDelay(socket);
  std::vector<unsigned char> batch(static_cast<size_t>(dofs) * kFrame);
  unsigned char frame[kFrame];
  const int64_t start = platMonotonicNs();
  float count = 0.0f;
  while (platSocketReceiveAll(socket, frame, kFrame) && get32be(frame + 8) != DRIVER_OP_EXIT) {
    count += 1.0f;
    const auto seconds = static_cast<float>(static_cast<double>(platMonotonicNs() - start) / 1e9);
    for (int i = 0; i < dofs; ++i) {
      putFrame(batch.data() + static_cast<size_t>(i) * kFrame, NET_MSG_SETDOFVALUE, i == 1 ? seconds : count, i,
               i == 0 ? dofs : i + 1);
    }
    putFrame(frame, NET_MSG_UPDATE, 0.0f, 0, 0);
    if (!platSocketSendAll(socket, batch.data(), batch.size()) || !platSocketSendAll(socket, frame, kFrame)) break;
  }
  platSocketClose(socket);
  return 0;
}

// ---- the host side

// The raw host side's connection to its peer, this program started again.
struct RawLink {
  int32_t pid = -1;
  int32_t socket = -1;
};

int32_t spawnRawPeer(const char* self, int32_t dofs, uint16_t port) {
  const std::string env[] = {"NETBENCH_ROLE=raw", "NETBENCH_DOFS=" + std::to_string(dofs),
                             "NETBENCH_PORT=" + std::to_string(port)};
  const char* envp[] = {env[0].c_str(), env[1].c_str(), env[2].c_str(), nullptr};
  const char* argv[] = {self, nullptr};
  const PlatSpawnRequest request{self, argv, envp, PLAT_OUTPUT_TO_STDERR};
  return platSpawn(request, nullptr);
}

bool rawConnect(const char* self, int32_t dofs, RawLink& link) {
  const int32_t listening = platSocketCreate();
  const PlatSocketAddress address = loopbackAddress(0);
  uint16_t port = 0;
  if (listening < 0 || !platSocketBind(listening, &address) || !platSocketListen(listening, 1) ||
      !platSocketLocalAddress(listening, nullptr, &port)) {
    std::perror("net_remote_bench: no listening socket for the raw peer");
  } else if ((link.pid = spawnRawPeer(self, dofs, port)) < 0) {
    std::perror("net_remote_bench: cannot start the raw peer");
  } else if (platSocketWaitReadable(listening, kTimeoutMs) != 1 || (link.socket = platSocketAccept(listening)) < 0) {
    std::fprintf(stderr, "net_remote_bench: the raw peer did not connect\n");
  } else {
    noDelay(link.socket);
  }
  if (listening >= 0) platSocketClose(listening);
  return link.socket >= 0;
}

// One cycle: GETOP out; the batch's first frame, the rest of it and the
// UPDATE in; DOF 0's value out of the frames.
bool rawCycle(const RawLink& link, std::vector<unsigned char>& batch, float* first) {
  unsigned char frame[kFrame];
  putFrame(frame, NET_MSG_GETOP, 0.0f, 0, DRIVER_OP_RUN);
  if (!platSocketSendAll(link.socket, frame, kFrame) || !platSocketReceiveAll(link.socket, batch.data(), kFrame)) {
    return false;
  }
  const size_t rest = batch.size() - kFrame;
  if (rest > 0 && !platSocketReceiveAll(link.socket, batch.data() + kFrame, rest)) return false;
  if (!platSocketReceiveAll(link.socket, frame, kFrame)) return false;
  *first = getFloatBe(batch.data());
  return true;
}

void rawClose(RawLink& link) {
  if (link.socket >= 0) {
    unsigned char frame[kFrame];
    putFrame(frame, NET_MSG_GETOP, 0.0f, 0, DRIVER_OP_EXIT);
    platSocketSendAll(link.socket, frame, kFrame);
    platSocketClose(link.socket);
  }
  if (link.pid > 0 && platWaitChild(link.pid, kTimeoutMs, nullptr) != 1) {
    platKillChild(link.pid);
    platWaitChild(link.pid, kTimeoutMs, nullptr);
  }
}

// Every cycle measured must have brought the device side's next count.
double checkedRate(long cycles, float before, float after, double seconds, const char* side) {
  if (after - before != static_cast<float>(cycles)) {
    std::fprintf(stderr, "net_remote_bench: %s: %ld cycles brought counts %.0f to %.0f\n", side, cycles,
                 static_cast<double>(before), static_cast<double>(after));
    return 0.0;
  }
  return static_cast<double>(cycles) / seconds;
}

// Raw cycles per second.
double rawRate(const char* self, int32_t dofs) {
  RawLink link;
  double rate = 0.0;
  std::vector<unsigned char> batch(static_cast<size_t>(dofs) * kFrame);
  float before = 0.0f;
  float after = 0.0f;
  bool ok = rawConnect(self, dofs, link);
  for (int i = 0; ok && i < kWarmUpCycles; ++i) ok = rawCycle(link, batch, &before);
  long cycles = 0;
  const double start = nowSeconds();
  while (ok && nowSeconds() - start < durations.seconds) {
    ok = rawCycle(link, batch, &after);
    ++cycles;
  }
  if (ok) {
    rate = checkedRate(cycles, before, after, nowSeconds() - start, "raw ping-pong");
  } else if (link.socket >= 0) {
    std::fprintf(stderr, "net_remote_bench: the raw peer went away\n");
  }
  rawClose(link);
  return rate;
}

// The server: this program as a LOCAL_SERVER kit driver whose remote half,
// this program again as its REMOTE_CLIENT, is launched through local-rsh
// on this machine ("localhost", launched on even so).
bool startRemoteDriver(const char* self, const std::string& rsh, KitRun& run, int32_t dofs) {
  const std::string path = self;
  const size_t slash = path.rfind('/');
  KitStart start;
  start.argv = {path, "-mode", "LOCAL_SERVER", "localhost", "2000", "DRIVER_NO_CUS_FILE", "tcp",
                path.substr(0, slash + 1), path.substr(slash + 1)};
  start.env = {"NETBENCH_ROLE=kit", "NETBENCH_DOFS=" + std::to_string(dofs), "OV_DRIVER_RSH=" + rsh,
               "OV_DRIVER_ALLOW_LOCAL_SOCKETS=1"};
  start.setup.dofCount = dofs;
  start.readyTimeoutMs = kReadyTimeoutMs;
  start.handoverTimeoutMs = kTimeoutMs;
  return benchhost::startKitDriver(run, start);
}

// Remote driver cycles per second.
double remoteRate(const char* self, const std::string& rsh, int32_t dofs) {
  KitRun run(kLabel);
  double rate = 0.0;
  if (startRemoteDriver(self, rsh, run, dofs)) {
    bool ok = true;
    for (int i = 0; ok && i < kWarmUpCycles; ++i) ok = run.cycle();
    const float before = ok ? run.values[0][0].value : 0.0f;
    long cycles = 0;
    const double start = nowSeconds();
    while (ok && nowSeconds() - start < durations.seconds) {
      ok = run.cycle();
      ++cycles;
    }
    if (ok) rate = checkedRate(cycles, before, run.values[0][0].value, nowSeconds() - start, "remote driver");
  }
  benchhost::stopKitDriver(run);
  return rate;
}

void measure(benchrows::BenchTable& table, const char* self, const std::string& rsh) {
  for (int32_t dofs : kDofCounts) {
    // Rounds alternate the sides; the best of each counts, as the least
    // disturbed by other work on the machine.
    double remote = 0.0;
    double raw = 0.0;
    for (int round = 0; round < durations.rounds; ++round) {
      raw = std::max(raw, rawRate(self, dofs));
      remote = std::max(remote, remoteRate(self, rsh, dofs));
    }
    table.row(rowName(dofs), remote, raw, "cycles/s");
  }
}

// local-rsh lies in the build's bin folder, beside this program's bench folder.
std::string localRshBeside(const char* self) {
  const std::string path = self;
  return path.substr(0, path.rfind('/') + 1) + "../bin/local-rsh";
}

}  // namespace

int main(int argc, char** argv) {
  const char* role = std::getenv("NETBENCH_ROLE");
  if (role != nullptr && std::strcmp(role, "kit") == 0) {
    return benchhost::kitDriverMain(argc, argv, envInt("NETBENCH_DOFS"));
  }
  if (role != nullptr && std::strcmp(role, "raw") == 0) return rawPeer();
  char self[4096];
  if (!platProgramPath(argv[0], self, sizeof self)) {
    std::perror("net_remote_bench: cannot find its own program");
    return 1;
  }
  const std::string rsh = localRshBeside(self);
  if (platAccess(rsh.c_str(), 0) != 0) {
    std::fprintf(stderr, "net_remote_bench: %s is missing (build first)\n", rsh.c_str());
    return 1;
  }
  std::vector<std::string> planned;
  for (int32_t dofs : kDofCounts) planned.push_back(rowName(dofs));
  return benchrows::benchMain(argc, argv, planned, [&](benchrows::BenchTable& table, bool quick) {
    if (quick) durations = kQuick;
    measure(table, self, rsh);
  });
}
