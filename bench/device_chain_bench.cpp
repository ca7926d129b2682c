// The whole chain with the device: channel-host's core paces the tracker
// (the real driver, STANDARD mode) as fast as it answers, and the tracker
// reads tracker-sim on a pseudo-terminal each cycle. Against it, a raw
// chain of the same shape with plain system calls (bench/raw_handover.h):
// the host wakes a raw driver and waits for it with a time-out; the driver,
// woken, writes the poll byte to the simulator's terminal, reads its
// 17-byte record with the tracker's time-outs, puts the six words into the
// shared records and answers. Both chains use a simulator of their own.
//
// Beside the row it prints on stdout where a cycle's time goes, each as
// median and 99th percentile, for the tracker: the whole cycle and the
// host's release to the driver's hand-over (the device's round trip and
// the kit inside).
//
// Usage: device_chain_bench [--quick] OUT.tsv   (bench/bench_rows.h)
#include <fcntl.h>
#include <poll.h>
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
#include "bench/raw_handover.h"
#include "platform/platform.h"
#include "platform/spawn.h"
#include "tests/support/process.h"

namespace {

using benchhost::KitRun;
using benchhost::KitStart;

constexpr const char* kLabel = "device_chain_bench";
constexpr int32_t kTimeoutMs = 5000;
constexpr int kDofs = 6;
constexpr int kRecordSize = 17;
constexpr int kWarmUpCycles = 20;
const std::string kRowName = "whole chain with the device";

struct Durations {
  int rounds;
  double seconds;
  long rawCycles;
};
constexpr Durations kFull{5, 1.0, 4000};
constexpr Durations kQuick{1, 0.2, 500};
Durations durations = kFull;

double nowSeconds() { return static_cast<double>(platMonotonicNs()) / 1e9; }

int envInt(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::atoi(v) : 0;
}

// ---- the raw driver's cycle

// The device round trip as a raw driver does it with the tracker's
// guarantees: the poll byte out, then the record, each part of it waited
// for with a time-out (poll, then one read of what is there), at most 4
// tries; the six words into the records.
struct RawDevice {
  int fd;
  bool operator()(DofRecord* records, size_t dofs) const {
    const unsigned char request = 'P';
    if (write(fd, &request, 1) != 1) return false;
    unsigned char record[kRecordSize];
    size_t got = 0;
    for (int tries = 0; got < sizeof record && tries < 4; ++tries) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 200) != 1) continue;
      const ssize_t n = read(fd, record + got, sizeof record - got);
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    if (got < sizeof record) return true;  // the cycle goes on without values
    for (size_t i = 0; i < dofs && i < kDofs; ++i) {
      const auto word = static_cast<int16_t>(record[3 + 2 * i] | (record[4 + 2 * i] << 8));
      records[i].value = static_cast<float>(word);
      records[i].written = 1;
    }
    return true;
  }
};

// The device line opened raw, as a raw driver opens it.
int openRawDevice(const std::string& device) {
  const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios t{};
  if (fd < 0 || tcgetattr(fd, &t) != 0) return -1;
  cfmakeraw(&t);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  return tcsetattr(fd, TCSANOW, &t) == 0 ? fd : -1;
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
  Stage handOver;  // release to hand-over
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

// The raw chain over a fixed number of cycles, with a simulator of its own.
double rawChainRate(long cycles) {
  std::string device;
  const auto sim = startSim(&device);
  const int fd = sim ? openRawDevice(device) : -1;
  if (sim && fd < 0) std::fprintf(stderr, "%s: cannot open %s\n", kLabel, device.c_str());
  if (fd < 0) return 0.0;
  RawDevice work{fd};
  const double rate = benchraw::rawHandoverRate(kDofs, cycles, kTimeoutMs, work);
  close(fd);
  return rate;
}

ChainRun rawChain() {
  ChainRun out;
  out.rate = rawChainRate(durations.rawCycles);
  return out;
}

// The median round of each side by rate, with its stages.
ChainRun medianRun(std::vector<ChainRun>& runs) {
  std::sort(runs.begin(), runs.end(), [](const ChainRun& a, const ChainRun& b) { return a.rate < b.rate; });
  return runs[runs.size() / 2];
}

void measure(benchrows::BenchTable& table) {
  std::vector<ChainRun> kit;
  std::vector<ChainRun> raw;
  for (int round = 0; round < durations.rounds * 2 - 1; ++round) {
    raw.push_back(rawChain());
    kit.push_back(kitChain());
  }
  ChainRun k = medianRun(kit);
  const ChainRun r = medianRun(raw);
  table.row(kRowName, k.rate, r.rate, "cycles/s");
  std::printf("  stages, median / 99th percentile:\n");
  std::printf("    tracker:   cycle %s; release to hand-over %s\n", k.cycle.text().c_str(), k.handOver.text().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  // The raw chain alone for DEVBENCH_CYCLES cycles, its rate on stdout:
  // what make bench-calls counts the calls of.
  const char* role = std::getenv("DEVBENCH_ROLE");
  if (role != nullptr && std::strcmp(role, "raw") == 0) {
    const double rate = rawChainRate(envInt("DEVBENCH_CYCLES"));
    std::printf("raw chain: %.2f cycles/s\n", rate);
    return rate > 0.0 ? 0 : 1;
  }
  return benchrows::benchMain(argc, argv, {kRowName}, [&](benchrows::BenchTable& table, bool quick) {
    if (quick) durations = kQuick;
    measure(table);
  });
}
