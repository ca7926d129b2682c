// The host-paced cycle of the real channel-host --fast and a kit driver
// without a device, against the raw minimum of the same hand-over
// (bench/raw_handover.h); the same cycle driven by channel-host's core with channel-host's live view open (its web server
// running, each cycle's values handed to it, a page reading its stream)
// against the cycle without; the same cycle sending its pose out over OSC
// and as the head-tracking datagram to receivers on loopback against the
// cycle without; and the rate a free-running kit driver
// achieves. The drivers are this program started again with HOSTBENCH_ROLE
// set.
//
// Usage: host_cycle_bench [--quick] OUT.tsv   (bench/bench_rows.h)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ZEV/hostlink/arena.h"
#include "bench/bench_rows.h"
#include "bench/channel_host_run.h"
#include "bench/kit_host.h"
#include "bench/raw_handover.h"
#include "platform/platform.h"
#include "platform/spawn.h"
#include "tools/channel-host/outputs/osc_output.h"
#include "tools/channel-host/outputs/udp_pose_output.h"
#include "tools/channel-host/outputs/web_output.h"
#include "tools/channel-host/run_model.h"
#include "tools/hostcore/host_arena.h"
#include "tests/udp_support.h"

namespace {

using namespace hostcore;
using namespace chnhost;
using benchhost::KitRun;
using benchhost::KitStart;

constexpr const char* kLabel = "host_cycle_bench";

constexpr int32_t kTimeoutMs = 5000;

// How long each measurement runs; a quick pass only shows that each works.
struct Durations {
  int rounds;
  long pacedCycles;
  double pacedSeconds;
  double freeRunSeconds;
  double freeRunSettleSeconds;
};
constexpr Durations kFull{5, 30000, 0.4, 10.0, 0.5};
constexpr Durations kQuick{1, 3000, 0.1, 1.0, 0.2};
Durations durations = kFull;

constexpr int32_t kDofCounts[] = {6, 1000};
constexpr float kFreeRunRates[] = {60.0f, 250.0f, 1000.0f};

std::string pacedRowName(int32_t dofs, bool stamping) {
  return "host-paced cycle, " + std::to_string(dofs) + " DOFs" + (stamping ? "" : ", no time stamps");
}
// The stamped cycle against the same cycle unstamped: what the stamps cost.
std::string stampRowName(int32_t dofs) { return "time stamps, " + std::to_string(dofs) + " DOFs"; }
const std::string kLiveRowName = "host-paced cycle, live view open";
constexpr int32_t kLiveDofs = 6;
const std::string kLiveOutRowName = "host-paced cycle, OSC and UDP out";
std::string freeRunRowName(float rate) { return "free run, " + std::to_string(static_cast<int>(rate)) + " Hz"; }

int envInt(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::atoi(v) : 0;
}

double nowSeconds() { return static_cast<double>(platMonotonicNs()) / 1e9; }

// ---- the host side

// The kit driver: this program in its driver role.
bool startKitDriver(const char* self, KitRun& run, int32_t dofs, bool freeRun, float rate, bool stamping) {
  KitStart start;
  start.argv = {self};
  start.env = {"HOSTBENCH_ROLE=kit", "HOSTBENCH_DOFS=" + std::to_string(dofs)};
  start.setup.dofCount = dofs;
  start.setup.freeRun = freeRun;
  start.setup.freeRunRate = rate;
  start.stamping = stamping;
  start.readyTimeoutMs = kTimeoutMs;
  start.handoverTimeoutMs = kTimeoutMs;
  return benchhost::startKitDriver(run, start);
}

// A page with the live view open: reads /events on its own thread until
// the server ends the stream, counting the updates that came.
class LivePage {
 public:
  explicit LivePage(int port) : reader_([this, port] { read(port); }) {}
  ~LivePage() { finish(); }
  LivePage(const LivePage&) = delete;
  LivePage& operator=(const LivePage&) = delete;
  // True once the stream has begun (within 5 s).
  bool streaming() const {
    for (int i = 0; i < 500 && !streaming_; ++i) platSleepMs(10);
    return streaming_;
  }
  // The updates read, once the stream has ended.
  long finish() {
    if (reader_.joinable()) reader_.join();
    return updates_;
  }

 private:
  void read(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string request = "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      std::perror("host_cycle_bench: cannot open the live view's stream");
      close(fd);
      return;
    }
    const std::string mark = "event: update\n";
    std::string tail;
    char buffer[16384];
    // Bounded: the server ends the stream when it stops.
    for (int idle = 0; idle < 100;) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) {
        ++idle;
        continue;
      }
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      streaming_ = true;
      tail.append(buffer, static_cast<size_t>(n));
      for (size_t at = tail.find(mark); at != std::string::npos; at = tail.find(mark, at + 1)) ++updates_;
      tail.erase(0, tail.size() > mark.size() ? tail.size() - mark.size() + 1 : 0);
    }
    close(fd);
  }

  std::atomic<bool> streaming_{false};
  std::atomic<long> updates_{0};
  std::thread reader_;
};

// The live view as channel-host runs it: the run's model the cycle fills,
// the live view output fed from it (its server on a loopback port of the
// system's choice), and a page reading it.
struct OpenLiveView {
  explicit OpenLiveView(int32_t dofs) : model({{0, 0, dofs}}, {}, {}), output(chnhost::WebServerSettings{"127.0.0.1", 0, {}}) {}
  RunModel model;
  WebOutput output;
  std::optional<LivePage> page;
};

// The live pose out as channel-host runs it: the run's model the cycle
// fills, an OSC output of the raw format and a head-tracking datagram output
// fed from it, each smoothing the pose and sending it relative to a centre,
// and receivers on loopback that a thread of their own reads.
PoseSetup smoothedPose() {
  PoseSetup setup;
  setup.pipeline.smooth = pose::OneEuroSettings{1.0, 0.007, 1.0};
  return setup;
}

class OpenLiveOut {
 public:
  explicit OpenLiveOut(int32_t dofs)
      : model({{0, 0, dofs}}, {}, {}),
        osc_({{"127.0.0.1", oscReceiver_.port()}, OscFormat::Raw, {}}, smoothedPose()),
        udp_({"127.0.0.1", udpReceiver_.port()}, smoothedPose()) {
    model.askRecentre(true, "the bench", 0.0);
  }
  ~OpenLiveOut() { finish(); }
  OpenLiveOut(const OpenLiveOut&) = delete;
  OpenLiveOut& operator=(const OpenLiveOut&) = delete;

  bool start() {
    std::string error;
    const SayLine quiet = [](const std::string&) {};
    if (!oscReceiver_.ok() || !udpReceiver_.ok() || !osc_.start(model, quiet, &error) ||
        !udp_.start(model, quiet, &error)) {
      std::fprintf(stderr, "host_cycle_bench: cannot start the live outputs: %s\n", error.c_str());
      return false;
    }
    reader_ = std::thread([this] { read(); });
    return true;
  }
  // As the session feeds its outputs: the tallies, then the cycle.
  void cycle() {
    osc_.tally(&tallies_[0]);
    udp_.tally(&tallies_[1]);
    osc_.cycle(model);
    udp_.cycle(model);
  }
  // The datagrams that reached the receivers; both must have had some.
  long finish() {
    model.endRun(0.0);
    osc_.flush(model);
    udp_.flush(model);
    platSleepMs(10);  // the last ones reach the receivers
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    return oscReceived_ > 0 && udpReceived_ > 0 ? oscReceived_ + udpReceived_ : 0;
  }

  RunModel model;

 private:
  void read() {
    while (!stop_) {
      if (oscReceiver_.receive(1)) ++oscReceived_;
      if (udpReceiver_.receive(1)) ++udpReceived_;
    }
  }

  udptest::UdpReceiver oscReceiver_;
  udptest::UdpReceiver udpReceiver_;
  OscOutput osc_;
  UdpPoseOutput udp_;
  OutputTally tallies_[2];
  std::atomic<bool> stop_{false};
  long oscReceived_ = 0;
  long udpReceived_ = 0;
  std::thread reader_;
};

enum class Beside { Nothing, LiveView, LiveOut };

// Kit cycles per second: the host core's paced cycle, with the live view
// open or the live pose sent out when asked.
double kitPacedRate(const char* self, int32_t dofs, bool stamping, Beside beside = Beside::Nothing) {
  const bool liveView = beside == Beside::LiveView;
  KitRun run(kLabel);
  std::optional<OpenLiveView> live;
  std::optional<OpenLiveOut> out;
  double rate = 0.0;
  bool ready = startKitDriver(self, run, dofs, false, 0.0f, stamping);
  if (ready && liveView) {
    live.emplace(dofs);
    std::string error;
    ready = live->output.start(live->model, [](const std::string&) {}, &error);
    if (!ready) std::fprintf(stderr, "host_cycle_bench: %s\n", error.c_str());
    const std::string url = ready ? live->output.url() : "";
    if (ready) live->page.emplace(std::stoi(url.substr(url.rfind(':') + 1)));
    ready = ready && live->page->streaming();
  }
  if (ready && beside == Beside::LiveOut) {
    out.emplace(dofs);
    ready = out->start();
  }
  if (ready) {
    long cycles = 0;
    bool ok = true;
    const double start = nowSeconds();
    while (ok && nowSeconds() - start < durations.pacedSeconds) {
      if (live) {
        ok = run.cycle(live->model.values);
        live->model.completeCycle(HOST_CMD_RUN, nowSeconds() - start);
        live->output.cycle(live->model);
      } else if (out) {
        ok = run.cycle(out->model.values);
        out->model.completeCycle(HOST_CMD_RUN, nowSeconds() - start);
        out->cycle();
      } else {
        ok = run.cycle();
      }
      ++cycles;
    }
    if (ok) rate = static_cast<double>(cycles) / (nowSeconds() - start);
  }
  if (live) {
    live->model.endRun(0.0);
    live->output.end(live->model);
    // A page that saw nothing measured nothing.
    if (live->page && live->page->finish() == 0 && rate > 0.0) {
      std::fprintf(stderr, "host_cycle_bench: no update reached the live view's page\n");
      rate = 0.0;
    }
  }
  if (out && out->finish() == 0 && rate > 0.0) {
    std::fprintf(stderr, "host_cycle_bench: no datagram reached the live outputs' receivers\n");
    rate = 0.0;
  }
  benchhost::stopKitDriver(run);
  return rate;
}

// channel-host --fast over a fixed number of cycles with this program as
// its kit driver.
double channelHostPacedRate(const char* self, int32_t dofs, bool stamping) {
  std::vector<std::string> argv = {benchhost::buildProgram(self, "channel-host"), "--fast", "--quiet", "--dofs",
                                   std::to_string(dofs), "--script",
                                   "run " + std::to_string(durations.pacedCycles) + "; exit"};
  if (!stamping) argv.push_back("--no-stamp");
  argv.push_back(self);
  return benchhost::channelHostRate(kLabel, argv,
                                    {"HOSTBENCH_ROLE=kit", "HOSTBENCH_DOFS=" + std::to_string(dofs), "OV_COM1=/dev/null"});
}

// The driver's own count and clock, read under its lock.
bool sampleFreeRun(KitRun& run, float* count, float* seconds) {
  if (!run.cycle()) return false;
  *count = run.values[0][0].value;
  *seconds = run.values[0][1].value;
  return true;
}

double freeRunRate(const char* self, float rate) {
  KitRun run(kLabel);
  double achieved = 0.0;
  float c0 = 0, t0 = 0, c1 = 0, t1 = 0;
  if (startKitDriver(self, run, 6, true, rate, true)) {
    platSleepMs(static_cast<uint32_t>(durations.freeRunSettleSeconds * 1000));
    if (sampleFreeRun(run, &c0, &t0)) {
      platSleepMs(static_cast<uint32_t>(durations.freeRunSeconds * 1000));
      if (sampleFreeRun(run, &c1, &t1) && t1 > t0) achieved = static_cast<double>(c1 - c0) / static_cast<double>(t1 - t0);
    }
  }
  benchhost::stopKitDriver(run);
  return achieved;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0.0 : values[values.size() / 2];
}

// A paced cycle's rate swings with where the two processes happen to run,
// so the sides are measured in turns, an odd number of times, and the
// median of each counts: the best of a few would measure that luck rather
// than the cycle.
int pacedRounds() { return durations.rounds * 2 - 1; }

// The cycle with the live view open against the same cycle without.
void liveViewRow(benchrows::BenchTable& table, const char* self) {
  std::vector<double> with;
  std::vector<double> without;
  for (int round = 0; round < pacedRounds(); ++round) {
    without.push_back(kitPacedRate(self, kLiveDofs, true));
    with.push_back(kitPacedRate(self, kLiveDofs, true, Beside::LiveView));
  }
  table.row(kLiveRowName, median(with), median(without), "cycles/s");
}

// The cycle sending its pose out over OSC and UDP against the same cycle
// without.
void liveOutRow(benchrows::BenchTable& table, const char* self) {
  std::vector<double> with;
  std::vector<double> without;
  for (int round = 0; round < pacedRounds(); ++round) {
    without.push_back(kitPacedRate(self, kLiveDofs, true));
    with.push_back(kitPacedRate(self, kLiveDofs, true, Beside::LiveOut));
  }
  table.row(kLiveOutRowName, median(with), median(without), "cycles/s");
}

void measure(benchrows::BenchTable& table, const char* self) {
  for (int32_t dofs : kDofCounts) {
    // Time stamping is on, as hosts normally ask; without it the kit reads
    // no clock per value.
    std::vector<double> kit;
    std::vector<double> unstamped;
    std::vector<double> raw;
    for (int round = 0; round < pacedRounds(); ++round) {
      raw.push_back(benchraw::rawHandoverRate(static_cast<size_t>(dofs), durations.pacedCycles, kTimeoutMs));
      kit.push_back(channelHostPacedRate(self, dofs, true));
      unstamped.push_back(channelHostPacedRate(self, dofs, false));
    }
    table.row(pacedRowName(dofs, true), median(kit), median(raw), "cycles/s");
    table.row(pacedRowName(dofs, false), median(unstamped), median(raw), "cycles/s");
    table.row(stampRowName(dofs), median(kit), median(unstamped), "cycles/s");
  }
  liveViewRow(table, self);
  liveOutRow(table, self);
  for (float rate : kFreeRunRates) {
    const double expected = 1000.0 / std::floor(1000.0 / static_cast<double>(rate));
    table.row(freeRunRowName(rate), freeRunRate(self, rate), expected, "Hz");
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* role = std::getenv("HOSTBENCH_ROLE");
  if (role != nullptr && std::strcmp(role, "kit") == 0) {
    return benchhost::kitDriverMain(argc, argv, envInt("HOSTBENCH_DOFS"));
  }
  // The raw hand-over alone for HOSTBENCH_CYCLES cycles, its rate on
  // stdout: what make bench-calls counts the calls of.
  if (role != nullptr && std::strcmp(role, "raw") == 0) {
    const double rate = benchraw::rawHandoverRate(static_cast<size_t>(envInt("HOSTBENCH_DOFS")),
                                                  envInt("HOSTBENCH_CYCLES"), kTimeoutMs);
    std::printf("raw hand-over: %.2f cycles/s\n", rate);
    return rate > 0.0 ? 0 : 1;
  }
  char self[4096];
  if (!platProgramPath(argv[0], self, sizeof self)) {
    std::perror("host_cycle_bench: cannot find its own program");
    return 1;
  }
  std::vector<std::string> planned;
  for (int32_t dofs : kDofCounts) {
    planned.push_back(pacedRowName(dofs, true));
    planned.push_back(pacedRowName(dofs, false));
    planned.push_back(stampRowName(dofs));
  }
  planned.push_back(kLiveRowName);
  planned.push_back(kLiveOutRowName);
  for (float rate : kFreeRunRates) planned.push_back(freeRunRowName(rate));
  return benchrows::benchMain(argc, argv, planned, [&](benchrows::BenchTable& table, bool quick) {
    if (quick) durations = kQuick;
    measure(table, self);
  });
}
