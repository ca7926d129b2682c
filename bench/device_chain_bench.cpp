// The whole chain with the device: channel-host's core paces the tracker
// (the real driver, STANDARD mode) as fast as it answers, and the tracker
// reads tracker-sim on a pseudo-terminal each cycle. Against it, a raw
// chain of the same shape: this program as the host, releasing and waiting
// on an eventfd pair; a raw driver that, woken, writes the poll byte to the
// same simulator's terminal, reads its 17-byte record, puts the six words
// into the shared records and releases the host. Both chains use a
// simulator of their own.
//
// Beside the row it prints on stdout where a cycle's time goes, each as
// median and 99th percentile: for the tracker, the whole cycle and the
// host's release to the driver's hand-over (the device's round trip and
// the kit inside); for the raw chain, the whole cycle, the device's round
// trip (poll byte out to record in) and the rest, the hand-over.
//
// Usage: device_chain_bench [--quick] OUT.tsv   (bench/bench_rows.h)
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ZEV/hostlink/arena.h"
#include "bench/bench_rows.h"
#include "bench/kit_host.h"
#include "platform/platform.h"
#include "platform/spawn.h"
#include "tests/support/process.h"
#include "tools/hostcore/host_arena.h"

namespace {

using benchhost::KitRun;
using benchhost::KitStart;

constexpr const char* kLabel = "device_chain_bench";
constexpr int32_t kTimeoutMs = 5000;
constexpr int kDofs = 6;
constexpr int kRecordSize = 17;
constexpr int kWarmUpCycles = 20;
constexpr int32_t kArenaOffset = 64;
const std::string kRowName = "whole chain with the device";

struct Durations {
  int rounds;
  double seconds;
};
constexpr Durations kFull{5, 1.0};
constexpr Durations kQuick{1, 0.2};
Durations durations = kFull;

double nowSeconds() { return static_cast<double>(platMonotonicNs()) / 1e9; }

int envInt(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::atoi(v) : 0;
}

// What the raw driver leaves after the records each cycle: its device
// round trip, and the host's stop word.
struct RawTail {
  int64_t deviceNs;
  int32_t stop;
};

// ---- the raw driver

bool readExactly(int fd, unsigned char* bytes, size_t size) {
  while (size > 0) {
    const ssize_t n = read(fd, bytes, size);
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

int rawDriver() {
  const int fd = open(std::getenv("DEVBENCH_DEVICE"), O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios t{};
  if (fd < 0 || tcgetattr(fd, &t) != 0) return 1;
  cfmakeraw(&t);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (tcsetattr(fd, TCSANOW, &t) != 0) return 1;
  bool created = false;
  int32_t handle = -1;
  void* view = platShmOpen(std::getenv("DEVBENCH_SHM"), MAPPING_SIZE, &created, &handle);
  if (view == nullptr) return 1;
  auto* records = reinterpret_cast<DofRecord*>(static_cast<char*>(view) + kArenaOffset);
  auto* tail = reinterpret_cast<RawTail*>(records + kDofs);
  const int32_t wake = envInt("DEVBENCH_WAKE");
  const int32_t done = envInt("DEVBENCH_DONE");
  unsigned char record[kRecordSize];
  for (;;) {
    if (platSemaWait(wake) != 0) return 1;
    if (tail->stop != 0) break;
    const int64_t start = platMonotonicNs();
    const unsigned char poll = 'P';
    if (write(fd, &poll, 1) != 1 || !readExactly(fd, record, sizeof record)) return 1;
    tail->deviceNs = platMonotonicNs() - start;
    for (int i = 0; i < kDofs; ++i) {
      const auto word = static_cast<int16_t>(record[3 + 2 * i] | (record[4 + 2 * i] << 8));
      records[i].value = static_cast<float>(word);
      records[i].written = 1;
    }
    platSemaRelease(done);
  }
  close(fd);
  platShmUnmap(view, MAPPING_SIZE);
  return 0;
}

// ---- stages

struct Stage {
  std::vector<int64_t> ns;
  void add(int64_t v) { ns.push_back(v); }
  double percentileUs(double p) {
    if (ns.empty()) return 0.0;
    std::sort(ns.begin(), ns.end());
    return static_cast<double>(ns[static_cast<size_t>(p * static_cast<double>(ns.size() - 1))]) / 1000.0;
  }
  std::string text() {
    char out[64];
    std::snprintf(out, sizeof out, "%.1f / %.1f us", percentileUs(0.5), percentileUs(0.99));
    return out;
  }
};

struct ChainRun {
  double rate = 0.0;
  Stage cycle;
  Stage device;    // raw chain only
  Stage handOver;  // the kit: release to hand-over; raw: cycle less the device
};

// A simulator of its own: its device path is its first line.
std::unique_ptr<testsupport::Background> startSim(std::string* device) {
  auto sim = std::make_unique<testsupport::Background>(std::vector<std::string>{testsupport::binPath("tracker-sim")});
  const std::optional<std::string> line = sim->readLine(kTimeoutMs);
  if (!line) {
    std::fprintf(stderr, "%s: tracker-sim did not name its device\n", kLabel);
    return nullptr;
  }
  *device = *line;
  return sim;
}

ChainRun kitChain() {
  ChainRun out;
  std::string device;
  const auto sim = startSim(&device);
  if (!sim) return out;
  KitRun run(kLabel);
  KitStart start;
  start.argv = {testsupport::binPath("tracker")};
  start.env = {"OV_COM1=" + device};
  start.setup.dofCount = kDofs;
  start.readyTimeoutMs = kTimeoutMs;
  start.handoverTimeoutMs = kTimeoutMs;
  bool started = false;
  {
    benchrows::QuietStderr quiet;  // the tracker's start-up lines
    started = benchhost::startKitDriver(run, start);
  }
  if (!started) std::fprintf(stderr, "%s: the tracker did not start (its lines were silenced)\n", kLabel);
  if (started) {
    bool ok = true;
    for (int i = 0; ok && i < kWarmUpCycles; ++i) ok = run.cycle();
    long cycles = 0;
    const double begin = nowSeconds();
    while (ok && nowSeconds() - begin < durations.seconds) {
      const int64_t at = platMonotonicNs();
      ok = run.cycle();
      out.cycle.add(platMonotonicNs() - at);
      for (int64_t latency : run.latencies) out.handOver.add(latency);
      ++cycles;
    }
    if (ok) out.rate = static_cast<double>(cycles) / (nowSeconds() - begin);
  }
  benchhost::stopKitDriver(run);
  return out;
}

int32_t spawnRawDriver(const char* self, const std::vector<std::string>& env, int32_t wake, int32_t done) {
  std::vector<const char*> envp;
  for (const std::string& e : env) envp.push_back(e.c_str());
  envp.push_back(nullptr);
  const char* argv[] = {self, nullptr};
  const int32_t semaphores[] = {wake, done};
  const PlatSpawnRequest request{self, argv, envp.data(), PLAT_OUTPUT_TO_STDERR, semaphores, 2};
  return platSpawn(request, nullptr);
}

ChainRun rawChain(const char* self) {
  ChainRun out;
  std::string device;
  const auto sim = startSim(&device);
  hostcore::HostArena mapping;
  std::string error;
  if (!sim || !hostcore::hostMappingCreate(mapping, hostcore::hostUniqueArenaName(), MAPPING_SIZE, kArenaOffset, 1,
                                          &error)) {
    if (sim) std::fprintf(stderr, "%s: %s\n", kLabel, error.c_str());
    return out;
  }
  auto* records = reinterpret_cast<DofRecord*>(static_cast<char*>(mapping.view) + kArenaOffset);
  auto* tail = reinterpret_cast<RawTail*>(records + kDofs);
  const int32_t wake = platSemaCreate(0);
  const int32_t done = platSemaCreate(0);
  const int32_t pid = spawnRawDriver(self,
                                     {"DEVBENCH_ROLE=raw", "DEVBENCH_DEVICE=" + device, "DEVBENCH_SHM=" + mapping.name,
                                      "DEVBENCH_WAKE=" + std::to_string(wake), "DEVBENCH_DONE=" + std::to_string(done)},
                                     wake, done);
  if (pid < 0) std::perror("device_chain_bench: cannot start the raw driver");
  std::vector<DofRecord> values(kDofs);
  const auto cycle = [&] {
    platSemaRelease(wake);
    if (platSemaWaitTimeout(done, kTimeoutMs) != 1) {
      std::fprintf(stderr, "%s: the raw driver did not answer\n", kLabel);
      return false;
    }
    std::memcpy(values.data(), records, sizeof(DofRecord) * kDofs);
    return true;
  };
  bool ok = pid > 0;
  for (int i = 0; ok && i < kWarmUpCycles; ++i) ok = cycle();
  long cycles = 0;
  const double begin = nowSeconds();
  while (ok && nowSeconds() - begin < durations.seconds) {
    const int64_t at = platMonotonicNs();
    ok = cycle();
    const int64_t took = platMonotonicNs() - at;
    out.cycle.add(took);
    out.device.add(tail->deviceNs);
    out.handOver.add(took - tail->deviceNs);
    ++cycles;
  }
  if (ok) out.rate = static_cast<double>(cycles) / (nowSeconds() - begin);
  tail->stop = 1;
  benchhost::endRawPeer(pid, wake, done, mapping, kTimeoutMs);
  return out;
}

// The median round of each side by rate, with its stages.
ChainRun medianRun(std::vector<ChainRun>& runs) {
  std::sort(runs.begin(), runs.end(), [](const ChainRun& a, const ChainRun& b) { return a.rate < b.rate; });
  return runs[runs.size() / 2];
}

void measure(benchrows::BenchTable& table, const char* self) {
  std::vector<ChainRun> kit;
  std::vector<ChainRun> raw;
  for (int round = 0; round < durations.rounds * 2 - 1; ++round) {
    raw.push_back(rawChain(self));
    kit.push_back(kitChain());
  }
  ChainRun k = medianRun(kit);
  ChainRun r = medianRun(raw);
  table.row(kRowName, k.rate, r.rate, "cycles/s");
  std::printf("  stages, median / 99th percentile:\n");
  std::printf("    tracker:   cycle %s; release to hand-over %s\n", k.cycle.text().c_str(), k.handOver.text().c_str());
  std::printf("    raw chain: cycle %s; device round trip %s; hand-over %s\n", r.cycle.text().c_str(),
              r.device.text().c_str(), r.handOver.text().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const char* role = std::getenv("DEVBENCH_ROLE");
  if (role != nullptr && std::strcmp(role, "raw") == 0) return rawDriver();
  char self[4096];
  if (!platProgramPath(argv[0], self, sizeof self)) {
    std::perror("device_chain_bench: cannot find its own program");
    return 1;
  }
  return benchrows::benchMain(argc, argv, {kRowName}, [&](benchrows::BenchTable& table, bool quick) {
    if (quick) durations = kQuick;
    measure(table, self);
  });
}
