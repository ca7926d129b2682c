// The remote driver's host-paced cycle on loopback, 6 and 1000 DOFs: the
// host core drives a LOCAL_SERVER kit driver whose remote half, a
// REMOTE_CLIENT, is launched through local-rsh. Both halves are this
// program started again with NETBENCH_ROLE=kit. Against it, the raw chain
// of the same work in three processes, plain system calls: this program as
// the host, waking a raw server half and waiting for it with a time-out
// (bench/raw_handover.h); the server half, woken, sends one GETOP frame
// over TCP and takes the batch and the UPDATE in as few receives as the
// bytes allow, stores each value with the cycle's one time stamp and
// answers the host; the device side answers each GETOP with the batch and
// the UPDATE in one send.
//
// Usage: net_remote_bench [--quick] OUT.tsv   (bench/bench_rows.h)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ZEV/hostlink/arena.h"
#include "ZEV/net/frame.h"
#include "ZEV/zev.h"
#include "bench/bench_rows.h"
#include "bench/kit_host.h"
#include "bench/raw_handover.h"
#include "platform/platform.h"

namespace {

using benchhost::KitRun;
using benchhost::KitStart;

constexpr const char* kLabel = "net_remote_bench";
constexpr int32_t kTimeoutMs = 5000;
// The server waits up to 10 s for its remote half before it attaches.
constexpr int32_t kReadyTimeoutMs = 15000;
constexpr int kWarmUpCycles = 10;
constexpr size_t kFrame = NET_FRAME_SIZE;

struct Durations {
  int rounds;
  double seconds;
  long rawCycles;
};
constexpr Durations kFull{5, 1.0, 10000};
constexpr Durations kQuick{1, 0.1, 300};
Durations durations = kFull;

constexpr int32_t kDofCounts[] = {6, 1000};

std::string rowName(int32_t dofs) { return "remote cycle, " + std::to_string(dofs) + " DOFs"; }

int envInt(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::atoi(v) : 0;
}

double nowSeconds() { return static_cast<double>(platMonotonicNs()) / 1e9; }

// ---- the raw chain, plain system calls in the frames' wire form

void putRawFrame(unsigned char* frame, int type, float value, int dof, int count) {
  std::memset(frame, 0, kFrame);
  uint32_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  const uint32_t valueBe = htonl(bits);
  const uint16_t dofBe = htons(static_cast<uint16_t>(dof));
  const uint32_t countBe = htonl(static_cast<uint32_t>(count));
  std::memcpy(frame, &valueBe, 4);
  std::memcpy(frame + 4, &dofBe, 2);
  std::memcpy(frame + 8, &countBe, 4);
  frame[12] = static_cast<unsigned char>(type);
}

float rawFrameValue(const unsigned char* frame) {
  uint32_t valueBe = 0;
  std::memcpy(&valueBe, frame, 4);
  const uint32_t bits = ntohl(valueBe);
  float value = 0.0f;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

int rawFrameDof(const unsigned char* frame) {
  uint16_t dofBe = 0;
  std::memcpy(&dofBe, frame + 4, 2);
  return static_cast<int16_t>(ntohs(dofBe));
}

// The device side: each GETOP (a blocking receive: it has nothing else to
// wait for) is answered with the cycle's values (DOF 0 the count, DOF 1
// the seconds since the first cycle, the rest the count, as the kit driver
// sets them) and the UPDATE, in one send. The server's close ends it.
int rawDeviceSide(int socket, int dofs) {
  std::vector<unsigned char> answer(static_cast<size_t>(dofs + 1) * kFrame);
  unsigned char frame[kFrame];
  const double start = benchraw::rawSeconds();
  float count = 0.0f;
  for (;;) {
    size_t got = 0;
    while (got < kFrame) {
      const ssize_t n = recv(socket, frame + got, kFrame - got, 0);
      if (n <= 0) return 0;
      got += static_cast<size_t>(n);
    }
    count += 1.0f;
    const auto seconds = static_cast<float>(benchraw::rawSeconds() - start);
    for (int i = 0; i < dofs; ++i) {
      putRawFrame(answer.data() + static_cast<size_t>(i) * kFrame, NET_MSG_SETDOFVALUE, i == 1 ? seconds : count, i,
                  i == 0 ? dofs : i + 1);
    }
    putRawFrame(answer.data() + static_cast<size_t>(dofs) * kFrame, NET_MSG_UPDATE, 0.0f, 0, 0);
    if (send(socket, answer.data(), answer.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(answer.size())) return 1;
  }
}

// The server half's cycle: GETOP out in one send; then what has arrived,
// one receive each time the socket is readable (waited for with the
// network deadline), until the batch and the UPDATE are in; each value
// into its record with the cycle's one time stamp.
struct RawServerCycle {
  int socket;
  std::vector<unsigned char> answer;
  double start = benchraw::rawSeconds();

  bool operator()(DofRecord* records, size_t dofs) {
    unsigned char frame[kFrame];
    putRawFrame(frame, NET_MSG_GETOP, 0.0f, 0, DRIVER_OP_RUN);
    if (send(socket, frame, kFrame, MSG_NOSIGNAL) != static_cast<ssize_t>(kFrame)) return false;
    size_t got = 0;
    while (got < answer.size()) {
      pollfd p{socket, POLLIN, 0};
      if (poll(&p, 1, kTimeoutMs) != 1) return false;
      const ssize_t n = recv(socket, answer.data() + got, answer.size() - got, 0);
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    const auto stamp = static_cast<float>(benchraw::rawSeconds() - start);
    for (size_t i = 0; i < dofs; ++i) {
      const unsigned char* f = answer.data() + i * kFrame;
      const int dof = rawFrameDof(f);
      if (dof < 0 || static_cast<size_t>(dof) >= dofs) return false;
      records[dof].value = rawFrameValue(f);
      records[dof].time = stamp;
      records[dof].written = 1;
    }
    return true;
  }
};

// A loopback TCP connection with Nagle off on both ends: *server gets the
// accepted end, the return value the connecting one; -1 on failure.
int rawLoopbackPair(int* server) {
  const int listening = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  *server = -1;
  if (listening >= 0 && client >= 0 && bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      listen(listening, 1) == 0 && getsockname(listening, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
      connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    *server = accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
  }
  if (listening >= 0) close(listening);
  if (*server < 0) {
    if (client >= 0) close(client);
    return -1;
  }
  const int one = 1;
  setsockopt(*server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return client;
}

// Raw chain cycles per second over a fixed number of cycles: the host, the
// server half it wakes (bench/raw_handover.h) and the device side, three
// processes as in the product.
double rawRate(int32_t dofs, long cycles) {
  int server = -1;
  const int client = rawLoopbackPair(&server);
  if (client < 0) {
    std::perror("net_remote_bench: no loopback connection for the raw chain");
    return 0.0;
  }
  std::fflush(nullptr);
  const pid_t device = fork();
  if (device == 0) {
    close(server);
    _exit(rawDeviceSide(client, dofs));
  }
  close(client);
  RawServerCycle work{server, std::vector<unsigned char>(static_cast<size_t>(dofs + 1) * kFrame)};
  const double rate = device > 0 ? benchraw::rawHandoverRate(static_cast<size_t>(dofs), cycles, kTimeoutMs, work) : 0.0;
  close(server);  // the device side's end
  if (device > 0) waitpid(device, nullptr, 0);
  return rate;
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
      raw = std::max(raw, rawRate(dofs, durations.rawCycles));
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
  // The raw chain alone for NETBENCH_CYCLES cycles, its rate on stdout:
  // what make bench-calls counts the calls of.
  if (role != nullptr && std::strcmp(role, "raw") == 0) {
    const double rate = rawRate(envInt("NETBENCH_DOFS"), envInt("NETBENCH_CYCLES"));
    std::printf("raw chain: %.2f cycles/s\n", rate);
    return rate > 0.0 ? 0 : 1;
  }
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
