// A whole stage on loopback with the real programs, at 1, 8, 64 and 200
// listeners: a broadcaster (this program as a BROAD_LOCAL kit driver
// without a device) under channel-host --fast, and each listener the
// tracker in LISTEN mode under a channel-host --fast of its own. The
// stage's rate is the broadcaster host's cycles a second, read from its
// live view's updates once every listener is connected.
//
// Against it, the raw fan-out of the same work and the same number of
// processes, plain system calls (bench/raw_handover.h): a raw host wakes a
// raw broadcaster each cycle, which takes every listener's PING (one poll
// over them all while some are missing, one receive each) and sends the
// cycle (six value frames and the UPDATE, 112 bytes) to each in one send;
// each raw listener, woken by a raw host of its own, sends its PING, takes
// the cycle in (poll, receive) and hands the values over. As the real
// broadcaster does, each listener gets one cycle at its greeting, so one
// cycle is in flight on both sides.
//
// Usage: stage_bench [--quick] OUT.tsv   (bench/bench_rows.h)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ZEV/net/frame.h"
#include "bench/bench_rows.h"
#include "bench/channel_host_run.h"
#include "bench/kit_host.h"
#include "bench/raw_handover.h"
#include "platform/platform.h"

namespace {

constexpr const char* kLabel = "stage_bench";
constexpr int kDofs = 6;
constexpr size_t kFrame = NET_FRAME_SIZE;
constexpr size_t kCycleBytes = (kDofs + 1) * kFrame;
constexpr int kListenerCounts[] = {1, 8, 64, 200};
constexpr int kTimeoutMs = 5000;
// How long a stage may take to gather its listeners.
constexpr double kGatherSeconds = 60.0;

struct Durations {
  int rounds;
  double seconds;  // the real stage's measured span
  long rawCycles;
};
constexpr Durations kFull{3, 2.0, 4000};
constexpr Durations kQuick{1, 0.3, 200};
Durations durations = kFull;

std::string rowName(int n) { return "stage, " + std::to_string(n) + " listener hosts"; }

// ---- the real stage

// A program started with its stdout and stderr on one pipe (or /dev/null).
struct Started {
  pid_t pid = -1;
  int output = -1;
};

Started start(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool keepOutput) {
  Started s;
  int fds[2] = {-1, -1};
  if (keepOutput && pipe2(fds, O_CLOEXEC) != 0) return s;
  const int sink = keepOutput ? fds[1] : open("/dev/null", O_WRONLY | O_CLOEXEC);
  s.pid = benchhost::spawnWithOutput(argv, env, sink);
  close(sink);
  s.output = keepOutput ? fds[0] : -1;
  return s;
}

void stop(Started& s) {
  if (s.pid > 0) {
    kill(s.pid, SIGTERM);
    waitpid(s.pid, nullptr, 0);
  }
  if (s.output >= 0) close(s.output);
  s = Started{};
}

// Reads the broadcaster host's output line by line up to a deadline.
class Lines {
 public:
  explicit Lines(int fd) : fd_(fd) {}
  // The next line, or false at the deadline or the end.
  bool next(std::string* line, double deadline) {
    for (;;) {
      const size_t end = buffer_.find('\n');
      if (end != std::string::npos) {
        *line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return true;
      }
      const double left = deadline - benchraw::rawSeconds();
      pollfd p{fd_, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, static_cast<int>(left * 1000) + 1) != 1) return false;
      char chunk[4096];
      const ssize_t n = read(fd_, chunk, sizeof chunk);
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buffer_;
};

int connectLoopback(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

// The broadcaster's cycle count in the live view's next update after `at`.
bool nextCycle(int events, std::string& stream, long* cycle, double deadline) {
  const std::string key = "{\"cycle\":";
  for (;;) {
    const size_t at = stream.find(key);
    if (at != std::string::npos && stream.find('\n', at) != std::string::npos) {
      *cycle = std::atol(stream.c_str() + at + key.size());
      stream.erase(0, stream.find('\n', at) + 1);
      return true;
    }
    const double left = deadline - benchraw::rawSeconds();
    pollfd p{events, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left * 1000) + 1) != 1) return false;
    char chunk[8192];
    const ssize_t n = recv(events, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    stream.append(chunk, static_cast<size_t>(n));
  }
}

// A loopback port nothing listens on now, for the broadcaster.
uint16_t freePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  const bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0;
  if (fd >= 0) close(fd);
  return ok ? ntohs(a.sin_port) : 0;
}

// The real stage's cycles a second with n listeners; 0 (said on stderr)
// when it could not be gathered or measured.
double stageRate(const char* self, int n) {
  const std::string host = benchhost::buildProgram(self, "channel-host");
  const std::string tracker = benchhost::buildProgram(self, "tracker");
  const uint16_t port = freePort();
  Started broadcaster =
      start({host, "--fast", "--quiet", "--web", "0", "--script", "run 3600s; exit", self, "-mode", "BROAD_LOCAL",
             std::to_string(port)},
            {"STAGEBENCH_ROLE=kit", "OV_COM1=/dev/null"}, true);
  std::vector<Started> listeners;
  Lines lines(broadcaster.output);
  std::string line;
  uint16_t web = 0;
  const double gatherEnd = benchraw::rawSeconds() + kGatherSeconds;
  bool broadcasting = false;
  while ((web == 0 || !broadcasting) && lines.next(&line, gatherEnd)) {
    const size_t at = line.find("live view on http://127.0.0.1:");
    if (at != std::string::npos) web = static_cast<uint16_t>(std::atoi(line.c_str() + line.rfind(':') + 1));
    broadcasting = broadcasting || line.find("Broadcasting on PORT") != std::string::npos;
  }
  for (int i = 0; web != 0 && broadcasting && i < n; ++i) {
    listeners.push_back(start({host, "--fast", "--quiet", "--script", "run 3600s; exit", tracker, "-mode", "LISTEN",
                               "127.0.0.1", std::to_string(port)},
                              {}, false));
  }
  int connected = 0;
  while (web != 0 && connected < n && lines.next(&line, gatherEnd)) {
    if (line.find("Broadcaster got a new connection") != std::string::npos) ++connected;
  }
  double rate = 0.0;
  if (connected == n) {
    // The broadcaster's output is drained on from here, so it never blocks on it.
    std::thread drain([fd = broadcaster.output] {
      char chunk[4096];
      while (read(fd, chunk, sizeof chunk) > 0) {
      }
    });
    const int events = connectLoopback(web);
    const std::string request = "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::string stream;
    long first = 0;
    long last = 0;
    const double deadline = benchraw::rawSeconds() + durations.seconds + 10.0;
    if (events >= 0 && send(events, request.data(), request.size(), MSG_NOSIGNAL) > 0 &&
        nextCycle(events, stream, &first, deadline)) {
      const double begin = benchraw::rawSeconds();
      double now = begin;
      while (now - begin < durations.seconds && nextCycle(events, stream, &last, deadline)) now = benchraw::rawSeconds();
      if (now - begin >= durations.seconds && last > first) rate = static_cast<double>(last - first) / (now - begin);
    }
    if (events >= 0) close(events);
    for (Started& l : listeners) stop(l);
    kill(broadcaster.pid, SIGTERM);
    waitpid(broadcaster.pid, nullptr, 0);
    broadcaster.pid = -1;
    drain.join();
  }
  if (rate <= 0.0) {
    std::fprintf(stderr, "%s: the stage of %d listeners was not measured (%d connected)\n", kLabel, n, connected);
  }
  for (Started& l : listeners) stop(l);
  stop(broadcaster);
  return rate;
}

// ---- the raw stage

void noDelay(int fd) {
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

bool sendWhole(int fd, const unsigned char* bytes, size_t size) {
  return send(fd, bytes, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
}

// What arrived, polled for with the network deadline, until `size` bytes are in.
bool receiveWhole(int fd, unsigned char* bytes, size_t size) {
  size_t got = 0;
  while (got < size) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, kTimeoutMs) != 1) return false;
    const ssize_t n = recv(fd, bytes + got, size - got, 0);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// The cycle's bytes in the frames' wire form: DOF d the value count + d.
void fillCycle(unsigned char* cycle, float count) {
  std::memset(cycle, 0, kCycleBytes);
  for (int dof = 0; dof < kDofs; ++dof) {
    unsigned char* f = cycle + static_cast<size_t>(dof) * kFrame;
    const float value = count + static_cast<float>(dof);
    uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    const uint32_t valueBe = htonl(bits);
    const uint16_t dofBe = htons(static_cast<uint16_t>(dof));
    const uint32_t countBe = htonl(static_cast<uint32_t>(dof == 0 ? kDofs : dof + 1));
    std::memcpy(f, &valueBe, 4);
    std::memcpy(f + 4, &dofBe, 2);
    std::memcpy(f + 8, &countBe, 4);
    f[12] = NET_MSG_SETDOFVALUE;
  }
  cycle[kDofs * kFrame + 12] = NET_MSG_UPDATE;
}

// The raw listener's cycle: its PING out, the cycle in, the six values
// into the records.
struct RawListenerCycle {
  int fd;
  bool operator()(DofRecord* records, size_t dofs) const {
    unsigned char ping[kFrame] = {};
    ping[12] = NET_MSG_PING;
    unsigned char cycle[kCycleBytes];
    if (!sendWhole(fd, ping, kFrame) || !receiveWhole(fd, cycle, kCycleBytes)) return false;
    for (size_t i = 0; i < dofs && i < kDofs; ++i) {
      uint32_t valueBe = 0;
      std::memcpy(&valueBe, cycle + i * kFrame, 4);
      const uint32_t bits = ntohl(valueBe);
      std::memcpy(&records[i].value, &bits, sizeof bits);
      records[i].written = 1;
    }
    return true;
  }
};

// The raw broadcaster's cycle: every PING in (one poll over those still
// missing, one receive each), then the cycle out to each in one send.
struct RawBroadcasterCycle {
  std::vector<int> fds;
  float count = 1.0f;
  bool operator()(DofRecord* records, size_t dofs) {
    std::vector<pollfd> missing;
    for (int fd : fds) missing.push_back({fd, POLLIN, 0});
    unsigned char ping[kFrame];
    while (!missing.empty()) {
      if (poll(missing.data(), missing.size(), kTimeoutMs) <= 0) return false;
      std::vector<pollfd> still;
      for (const pollfd& p : missing) {
        if (p.revents == 0) {
          still.push_back({p.fd, POLLIN, 0});
        } else if (recv(p.fd, ping, kFrame, MSG_WAITALL) != static_cast<ssize_t>(kFrame)) {
          return false;
        }
      }
      missing.swap(still);
    }
    for (size_t i = 0; i < dofs; ++i) records[i].written = 0;
    unsigned char cycle[kCycleBytes];
    fillCycle(cycle, count);
    count += 1.0f;
    for (int fd : fds) {
      if (!sendWhole(fd, cycle, kCycleBytes)) return false;
    }
    return true;
  }
};

// The raw stage's cycles a second with n listeners over `cycles` cycles.
double rawStageRate(int n, long cycles) {
  const int listening = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listening < 0 || bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listening, SOMAXCONN) != 0 ||
      getsockname(listening, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("stage_bench: no listening socket for the raw stage");
    return 0.0;
  }
  std::fflush(nullptr);
  std::vector<pid_t> pairs;
  for (int i = 0; i < n; ++i) {
    const pid_t pair = fork();
    if (pair == 0) {
      // A listener and its host; one cycle more than the broadcaster's,
      // the one it gets at its greeting.
      close(listening);
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(1);
      noDelay(fd);
      unsigned char greeting[kFrame];
      if (!receiveWhole(fd, greeting, kFrame)) _exit(1);
      RawListenerCycle work{fd};
      _exit(benchraw::rawHandoverRate(kDofs, cycles + 1, kTimeoutMs, work) > 0.0 ? 0 : 1);
    }
    pairs.push_back(pair);
  }
  RawBroadcasterCycle work;
  unsigned char first[kFrame + kCycleBytes] = {};
  first[12] = NET_MSG_ACK;
  fillCycle(first + kFrame, 0.0f);
  bool ok = true;
  for (int i = 0; ok && i < n; ++i) {
    pollfd p{listening, POLLIN, 0};
    const int fd = poll(&p, 1, kTimeoutMs) == 1 ? accept4(listening, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    ok = fd >= 0;
    if (ok) {
      noDelay(fd);
      work.fds.push_back(fd);
      ok = sendWhole(fd, first, sizeof first);
    }
  }
  close(listening);
  const double rate = ok ? benchraw::rawHandoverRate(kDofs, cycles, kTimeoutMs, work) : 0.0;
  for (int fd : work.fds) close(fd);
  for (pid_t pair : pairs) {
    if (pair > 0) waitpid(pair, nullptr, 0);
  }
  if (rate <= 0.0) std::fprintf(stderr, "%s: the raw stage of %d listeners was not measured\n", kLabel, n);
  return rate;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0.0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const char* role = std::getenv("STAGEBENCH_ROLE");
  if (role != nullptr && std::strcmp(role, "kit") == 0) return benchhost::kitDriverMain(argc, argv, kDofs);
  // A free loopback port for bench/stage_once.sh's broadcaster.
  if (role != nullptr && std::strcmp(role, "port") == 0) {
    const uint16_t port = freePort();
    std::printf("%u\n", static_cast<unsigned>(port));
    return port != 0 ? 0 : 1;
  }
  // The raw stage alone for STAGEBENCH_CYCLES cycles with STAGEBENCH_LISTENERS
  // listeners, its rate on stdout: what make bench-calls counts the calls of.
  if (role != nullptr && std::strcmp(role, "raw") == 0) {
    const char* listeners = std::getenv("STAGEBENCH_LISTENERS");
    const char* cycles = std::getenv("STAGEBENCH_CYCLES");
    const double rate = rawStageRate(listeners != nullptr ? std::atoi(listeners) : 1, cycles != nullptr ? std::atol(cycles) : 0);
    std::printf("raw stage: %.2f cycles/s\n", rate);
    return rate > 0.0 ? 0 : 1;
  }
  char self[4096];
  if (!platProgramPath(argv[0], self, sizeof self)) {
    std::perror("stage_bench: cannot find its own program");
    return 1;
  }
  std::vector<std::string> planned;
  for (int n : kListenerCounts) planned.push_back(rowName(n));
  return benchrows::benchMain(argc, argv, planned, [&](benchrows::BenchTable& table, bool quick) {
    if (quick) durations = kQuick;
    for (int n : kListenerCounts) {
      std::vector<double> real;
      std::vector<double> raw;
      for (int round = 0; round < durations.rounds * 2 - 1; ++round) {
        raw.push_back(rawStageRate(n, durations.rawCycles));
        real.push_back(stageRate(self, n));
      }
      table.row(rowName(n), median(real), median(raw), "cycles/s");
    }
  });
}
