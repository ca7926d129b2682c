// The remote driver's host-paced cycle on loopback, 6 and 1000 DOFs: the
// host core drives a LOCAL_SERVER kit driver whose remote half, a
// REMOTE_CLIENT, is launched through local-rsh. Both halves are this
// program started again with NETBENCH_ROLE=kit. Against it, a raw chain of
// the same work in three processes: this program as the host, releasing
// and waiting on an eventfd pair as the host core does; a raw server that,
// woken, copies the DOF records in from shared memory, sends one GETOP
// frame over TCP, receives the batch (its first frame, its rest) and the
// UPDATE, stores each value with its time and copies the records back out
// before it releases the host; and a raw device side that answers each
// GETOP with the batch in one send and the UPDATE in another, as the kit's
// client does. The raw server starts the raw device side itself, as the
// kit's server launches its remote half.
//
// Usage: net_remote_bench [--quick] OUT.tsv   (bench/bench_rows.h)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ZEV/core/byteorder.h"
#include "ZEV/hostlink/arena.h"
#include "ZEV/net/frame.h"
#include "ZEV/zev.h"
#include "bench/bench_rows.h"
#include "bench/kit_host.h"
#include "platform/platform.h"
#include "platform/socket.h"
#include "platform/spawn.h"
#include "tools/hostcore/host_arena.h"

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
// Where the host core puts the arena in its mapping.
constexpr int32_t kArenaOffset = 64;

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

// ---- the raw server

// Where the raw server finds the host's shared records and its two
// semaphores (inherited), and how many DOFs a cycle carries.
struct RawServerSetup {
  int dofs;
  int32_t wake;
  int32_t done;
  const char* shm;
};

int32_t spawnRawPeer(const char* self, int32_t dofs, uint16_t port) {
  const std::string env[] = {"NETBENCH_ROLE=raw", "NETBENCH_DOFS=" + std::to_string(dofs),
                             "NETBENCH_PORT=" + std::to_string(port)};
  const char* envp[] = {env[0].c_str(), env[1].c_str(), env[2].c_str(), nullptr};
  const char* argv[] = {self, nullptr};
  const PlatSpawnRequest request{self, argv, envp, PLAT_OUTPUT_TO_STDERR};
  return platSpawn(request, nullptr);
}

// The raw server's connection to its device side, started as this program again.
struct RawLink {
  int32_t pid = -1;
  int32_t socket = -1;
};

bool rawConnect(const char* self, int32_t dofs, RawLink& link) {
  const int32_t listening = platSocketCreate();
  const PlatSocketAddress address = loopbackAddress(0);
  uint16_t port = 0;
  if (listening < 0 || !platSocketBind(listening, &address) || !platSocketListen(listening, 1) ||
      !platSocketLocalAddress(listening, nullptr, &port)) {
    std::perror("net_remote_bench: no listening socket for the raw device side");
  } else if ((link.pid = spawnRawPeer(self, dofs, port)) < 0) {
    std::perror("net_remote_bench: cannot start the raw device side");
  } else if (platSocketWaitReadable(listening, kTimeoutMs) != 1 || (link.socket = platSocketAccept(listening)) < 0) {
    std::fprintf(stderr, "net_remote_bench: the raw device side did not connect\n");
  } else {
    noDelay(link.socket);
  }
  if (listening >= 0) platSocketClose(listening);
  return link.socket >= 0;
}

// One exchange with the device side: GETOP out; the batch's first frame,
// the rest of it and the UPDATE in.
bool rawExchange(const RawLink& link, std::vector<unsigned char>& batch) {
  unsigned char frame[kFrame];
  putFrame(frame, NET_MSG_GETOP, 0.0f, 0, DRIVER_OP_RUN);
  if (!platSocketSendAll(link.socket, frame, kFrame) || !platSocketReceiveAll(link.socket, batch.data(), kFrame)) {
    return false;
  }
  const size_t rest = batch.size() - kFrame;
  if (rest > 0 && !platSocketReceiveAll(link.socket, batch.data() + kFrame, rest)) return false;
  return platSocketReceiveAll(link.socket, frame, kFrame);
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

// Woken by the host: the records in, the exchange, each value stored with
// its time and marked written, the records out, the host released. The
// host's stop word after the records ends it.
int rawServer(const char* argv0) {
  const RawServerSetup setup{envInt("NETBENCH_DOFS"), envInt("NETBENCH_WAKE"), envInt("NETBENCH_DONE"),
                             std::getenv("NETBENCH_SHM")};
  bool created = false;
  int32_t handle = -1;
  void* view = platShmOpen(setup.shm, MAPPING_SIZE, &created, &handle);
  RawLink link;
  char self[4096];
  if (view == nullptr || !platProgramPath(argv0, self, sizeof self) ||
      !rawConnect(self, setup.dofs, link)) {
    return 1;
  }
  auto* shared = static_cast<char*>(view) + kArenaOffset;
  std::vector<DofRecord> local(static_cast<size_t>(setup.dofs));
  const size_t bytes = local.size() * sizeof(DofRecord);
  std::vector<unsigned char> batch(static_cast<size_t>(setup.dofs) * kFrame);
  const int64_t start = platMonotonicNs();
  int code = 0;
  for (;;) {
    if (platSemaWait(setup.wake) != 0) {
      code = 1;
      break;
    }
    std::memcpy(local.data(), shared, bytes);
    if (reinterpret_cast<int32_t*>(shared + bytes)[0] != 0) break;
    if (!rawExchange(link, batch)) {
      code = 1;
      break;
    }
    for (int i = 0; i < setup.dofs; ++i) {
      const unsigned char* f = batch.data() + static_cast<size_t>(i) * kFrame;
      DofRecord& r = local[static_cast<size_t>(static_cast<int16_t>(get16be(f + 4)))];
      r.value = getFloatBe(f);
      r.time = static_cast<float>(static_cast<double>(platMonotonicNs() - start) / 1e9);
      r.written = 1;
    }
    std::memcpy(shared, local.data(), bytes);
    platSemaRelease(setup.done);
  }
  rawClose(link);
  platShmUnmap(view, MAPPING_SIZE);
  return code;
}

// ---- the raw host

// The raw server keeps the two semaphores it works with: they are close-on-exec.
int32_t spawnRawServer(const char* self, int32_t dofs, const std::string& shm, int32_t wake, int32_t done) {
  const std::string env[] = {"NETBENCH_ROLE=rawserver", "NETBENCH_DOFS=" + std::to_string(dofs), "NETBENCH_SHM=" + shm,
                             "NETBENCH_WAKE=" + std::to_string(wake), "NETBENCH_DONE=" + std::to_string(done)};
  const char* envp[] = {env[0].c_str(), env[1].c_str(), env[2].c_str(), env[3].c_str(), env[4].c_str(), nullptr};
  const char* argv[] = {self, nullptr};
  const int32_t semaphores[] = {wake, done};
  const PlatSpawnRequest request{self, argv, envp, PLAT_OUTPUT_TO_STDERR, semaphores, 2};
  return platSpawn(request, nullptr);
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

// Raw chain cycles per second.
double rawRate(const char* self, int32_t dofs) {
  hostcore::HostArena mapping;
  std::string error;
  if (!hostcore::hostMappingCreate(mapping, hostcore::hostUniqueArenaName(), MAPPING_SIZE, kArenaOffset, 1, &error)) {
    std::fprintf(stderr, "net_remote_bench: %s\n", error.c_str());
    return 0.0;
  }
  auto* shared = static_cast<char*>(mapping.view) + kArenaOffset;
  const size_t bytes = static_cast<size_t>(dofs) * sizeof(DofRecord);
  const int32_t wake = platSemaCreate(0);
  const int32_t done = platSemaCreate(0);
  const int32_t pid = spawnRawServer(self, dofs, mapping.name, wake, done);
  if (pid < 0) std::perror("net_remote_bench: cannot start the raw server");
  std::vector<DofRecord> values(static_cast<size_t>(dofs));
  const auto cycle = [&] {
    platSemaRelease(wake);
    if (platSemaWaitTimeout(done, kReadyTimeoutMs) != 1) {
      std::fprintf(stderr, "net_remote_bench: the raw server did not answer\n");
      return false;
    }
    std::memcpy(values.data(), shared, bytes);
    return true;
  };
  bool ok = pid > 0;
  for (int i = 0; ok && i < kWarmUpCycles; ++i) ok = cycle();
  const float before = values[0].value;
  long cycles = 0;
  const double start = nowSeconds();
  while (ok && nowSeconds() - start < durations.seconds) {
    ok = cycle();
    ++cycles;
  }
  const double rate = ok ? checkedRate(cycles, before, values[0].value, nowSeconds() - start, "raw chain") : 0.0;
  reinterpret_cast<int32_t*>(shared + bytes)[0] = 1;
  benchhost::endRawPeer(pid, wake, done, mapping, kTimeoutMs);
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
  if (role != nullptr && std::strcmp(role, "rawserver") == 0) return rawServer(argv[0]);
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
