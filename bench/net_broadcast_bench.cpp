// The broadcaster's cycle with 1 to 200 listeners against a raw fan-out of
// the same bytes. As root the broadcaster lives on a test host and its
// listeners on four others (network namespaces on one bridge); elsewhere
// all of it runs on 127.0.0.1. In both runs the listeners are processes
// (one per host) with a thread per connection that, each cycle, sends a
// 16-byte PING and then reads the cycle (a batch of six value frames and an
// UPDATE, 112 bytes). The broadcaster's cycle is the kit's:
// driverBroadcastService polls every PING, six driverBroadcastSetDofValue calls
// fill the batch, driverBroadcastSendData sends the batch and the UPDATE to all.
// The raw cycle receives the PINGs and sends the same 112 bytes with plain
// socket calls. Two more rows: the cost per listener at 200 listeners
// against the cost at 8 (flat is 1), and the listeners one broadcaster
// serves at 60 cycles a second, from the rate at 200.
//
// Usage: net_broadcast_bench [--quick] OUT.tsv
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ZEV/core/byteorder.h"
#include "ZEV/net/broadcast.h"
#include "ZEV/net/frame.h"
#include "ZEV/net/netlink.h"
#include "bench/bench_rows.h"
#include "platform/platform.h"
#include "tests/support/testnet.h"

namespace {

constexpr int kDofs = 6;
constexpr size_t kFrame = 16;
constexpr size_t kCycleBytes = (kDofs + 1) * kFrame;
constexpr int kListenerCounts[] = {1, 8, 64, 200};
constexpr int kFlatFrom = 8;
constexpr int kMost = 200;
constexpr double kStageRate = 60.0;
// Test hosts: the broadcaster on host 0, its listeners spread over the rest.
constexpr int kListenerHosts = 4;

// Where the broadcaster and its listeners live: test hosts, or loopback
// when none can be made (net is then null).
struct Place {
  const testsupport::TestNet* net = nullptr;
  uint32_t address = INADDR_LOOPBACK;  // the broadcaster's, host order
};
Place place;

double nowSeconds() { return static_cast<double>(platMonotonicNs()) / 1e9; }

bool sendAll(int fd, const void* data, size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const ssize_t n = send(fd, bytes, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool readAll(int fd, void* data, size_t size) {
  auto* bytes = static_cast<unsigned char*>(data);
  while (size > 0) {
    const ssize_t n = recv(fd, bytes, size, 0);
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void noDelay(int fd) {
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

sockaddr_in broadcasterAddress(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(place.address);
  return address;
}

// One listener: each cycle a PING, then the cycle's bytes, until the other
// side closes.
void listenerLoop(int fd) {
  unsigned char ping[kFrame] = {};
  ping[12] = NET_MSG_PING;
  unsigned char cycle[kCycleBytes];
  while (sendAll(fd, ping, kFrame) && readAll(fd, cycle, kCycleBytes)) {
  }
  close(fd);
}

// A listeners' process: n connections made one after the other, each
// greeted with 16 bytes before the next, each then served by a thread.
[[noreturn]] void runListeners(uint16_t port, int n, int host) {
  if (place.net != nullptr && !place.net->enter(host)) _exit(1);
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in address = broadcasterAddress(port);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) _exit(1);
    noDelay(fd);
    unsigned char greeting[kFrame];
    if (!readAll(fd, greeting, kFrame)) _exit(1);
    threads.emplace_back(listenerLoop, fd);
  }
  for (std::thread& t : threads) t.join();
  _exit(0);
}

// The listeners' processes, one per listener host (one on loopback), the
// n connections shared out among them.
std::vector<pid_t> startListeners(uint16_t port, int n) {
  const int hosts = place.net != nullptr ? std::min(n, kListenerHosts) : 1;
  std::vector<pid_t> children;
  for (int h = 0; h < hosts; ++h) {
    const int share = n / hosts + (h < n % hosts ? 1 : 0);
    const pid_t child = fork();
    if (child == 0) runListeners(port, share, 1 + h);
    children.push_back(child);
  }
  return children;
}

void waitListeners(const std::vector<pid_t>& children) {
  for (pid_t child : children) waitpid(child, nullptr, 0);
}

// The broadcaster's side of a run lives on host 0 while the visit lasts.
void visitBroadcasterHost(std::optional<testsupport::HostVisit>& visit) {
  if (place.net != nullptr) visit.emplace(*place.net, 0);
}

int listeningSocket(uint16_t* port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  socklen_t length = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, SOMAXCONN) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return -1;
  }
  *port = ntohs(address.sin_port);
  return fd;
}

uint16_t portForBroadcaster() {
  uint16_t port = 0;
  const int fd = listeningSocket(&port);
  close(fd);
  return port;
}

// Cycles per second of the kit's broadcaster with n listeners.
double broadcasterRate(int n, double seconds) {
  std::optional<testsupport::HostVisit> visit;
  visitBroadcasterHost(visit);
  const uint16_t port = portForBroadcaster();
  std::vector<pid_t> children;
  {
    benchrows::QuietStderr quiet;
    driverBroadcastStart(port);
    children = startListeners(port, n);
  }
  float value = 0.0f;
  const auto cycle = [&value] {
    driverBroadcastService();
    for (int dof = 0; dof < kDofs; ++dof) driverBroadcastSetDofValue(dof, value + static_cast<float>(dof));
    driverBroadcastSendData();
    value += 1.0f;
  };
  {
    benchrows::QuietStderr quiet;  // the newcomers are accepted in full cycles
    while (broadcaster.listeners.count < n) cycle();
  }
  long cycles = 0;
  const double start = nowSeconds();
  double elapsed = 0.0;
  while (elapsed < seconds) {
    cycle();
    ++cycles;
    elapsed = nowSeconds() - start;
  }
  broadcasterReset();
  waitListeners(children);
  return static_cast<double>(cycles) / elapsed;
}

// Cycles per second of a raw fan-out of the same bytes to n listeners.
double rawRate(int n, double seconds) {
  std::optional<testsupport::HostVisit> visit;
  visitBroadcasterHost(visit);
  uint16_t port = 0;
  const int listener = listeningSocket(&port);
  const std::vector<pid_t> children = startListeners(port, n);
  std::vector<int> fds;
  unsigned char frame[kFrame] = {};
  frame[12] = NET_MSG_ACK;
  for (int i = 0; i < n; ++i) {
    const int fd = accept(listener, nullptr, nullptr);
    noDelay(fd);
    sendAll(fd, frame, kFrame);
    fds.push_back(fd);
  }
  close(listener);
  unsigned char cycle[kCycleBytes] = {};
  // As the broadcaster does in the cycle that accepts a listener, each gets
  // one cycle before its first PING is read: one cycle in flight on both sides.
  for (int fd : fds) sendAll(fd, cycle, kCycleBytes);
  float value = 0.0f;
  long cycles = 0;
  const double start = nowSeconds();
  double elapsed = 0.0;
  while (elapsed < seconds) {
    for (int fd : fds) readAll(fd, frame, kFrame);
    for (int dof = 0; dof < kDofs; ++dof) {
      unsigned char* f = cycle + static_cast<size_t>(dof) * kFrame;
      putFloatBe(f, value + static_cast<float>(dof));
      put16be(f + 4, static_cast<uint16_t>(dof));
      put32be(f + 8, static_cast<uint32_t>(dof == 0 ? kDofs : dof + 1));
      f[12] = NET_MSG_SETDOFVALUE;
    }
    cycle[kDofs * kFrame + 12] = NET_MSG_UPDATE;
    for (int fd : fds) sendAll(fd, cycle, kCycleBytes);
    value += 1.0f;
    ++cycles;
    elapsed = nowSeconds() - start;
  }
  for (int fd : fds) close(fd);
  waitListeners(children);
  return static_cast<double>(cycles) / elapsed;
}

std::string rowName(int n) { return "broadcast, " + std::to_string(n) + " listeners"; }
const std::string kFlatRow =
    "broadcast, cost per listener, " + std::to_string(kMost) + " against " + std::to_string(kFlatFrom);
const std::string kServedRow = "broadcast, listeners served at 60 Hz";

double microsecondsPerListener(double rate, int n) { return 1e6 / (rate * n); }

// Test hosts when they can be made; the line says where the run is.
std::unique_ptr<testsupport::TestNet> makePlace() {
  auto net = std::make_unique<testsupport::TestNet>(kListenerHosts + 1);
  if (!net->skipReason().empty() || !net->failure().empty()) {
    std::printf("listeners on 127.0.0.1: %s\n",
                (net->failure().empty() ? net->skipReason() : net->failure()).c_str());
    net.reset();
    return net;
  }
  uint32_t address = 0;
  inet_pton(AF_INET, net->host(0).address.c_str(), &address);
  place = Place{net.get(), ntohl(address)};
  std::printf("broadcaster on a test host, listeners on %d others\n", kListenerHosts);
  return net;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> planned;
  for (int n : kListenerCounts) planned.push_back(rowName(n));
  planned.push_back(kFlatRow);
  planned.push_back(kServedRow);
  return benchrows::benchMain(argc, argv, planned, [](benchrows::BenchTable& table, bool quick) {
    const std::unique_ptr<testsupport::TestNet> net = makePlace();
    const double seconds = quick ? 0.1 : 1.0;
    std::map<int, double> kit;
    std::map<int, double> fanOut;
    for (int n : kListenerCounts) {
      // Alternated rounds, the best of each, so a busy moment hurts neither side alone.
      double ours = 0.0;
      double raw = 0.0;
      for (int round = 0; round < (quick ? 1 : 3); ++round) {
        raw = std::max(raw, rawRate(n, seconds));
        ours = std::max(ours, broadcasterRate(n, seconds));
      }
      table.row(rowName(n), ours, raw, "cycles/s");
      kit[n] = ours;
      fanOut[n] = raw;
    }
    table.row(kFlatRow, microsecondsPerListener(kit[kMost], kMost), microsecondsPerListener(kit[kFlatFrom], kFlatFrom),
              "us/listnr");
    table.row(kServedRow, kit[kMost] * kMost / kStageRate, fanOut[kMost] * kMost / kStageRate, "listeners");
  });
}
