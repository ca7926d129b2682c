// channel-host's live view in the browser, against real runs of
// `channel-host --sim --web` with the tracker: HTTP over real loopback
// sockets (the page, the event stream's rate and extremes, bad requests, a
// reader that stalls, many readers) and a real browser (headless chromium)
// whose page must show the values the same run printed as CSV.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <zlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ZEV/core/byteorder.h"
#include "tests/support/process.h"
#include "tests/udp_support.h"
#include "tests/support/testnet.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::string host() { return testsupport::binPath("channel-host"); }
std::string tracker() { return testsupport::binPath("tracker"); }

// ---- loopback sockets

// A port nobody listens on now: the system's pick for a socket closed again.
int freePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) != 0) {
    close(fd);
    return -1;
  }
  close(fd);
  return ntohs(a.sin_port);
}

// A connection to 127.0.0.1:port, closed with the object; receiveBuffer > 0
// makes its receive buffer that small (before it connects); from is the
// loopback address it comes from.
class Connection {
 public:
  explicit Connection(int port, int receiveBuffer = 0, uint32_t from = INADDR_LOOPBACK)
      : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    if (receiveBuffer > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    if (from != INADDR_LOOPBACK) {
      sockaddr_in source{};
      source.sin_family = AF_INET;
      source.sin_addr.s_addr = htonl(from);
      bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Connection() { close(fd_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  bool send(const std::string& text) {
    return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  // What arrives within the time, until the peer closes (then *closed).
  std::string receiveFor(milliseconds time, bool* closed = nullptr) {
    std::string got;
    const auto until = Clock::now() + time;
    bool ended = false;
    while (!ended && Clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
      if (poll(&p, 1, static_cast<int>(std::max<long>(left, 0))) <= 0) continue;
      char buffer[65536];
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) ended = true;
      if (n > 0) got.append(buffer, static_cast<size_t>(n));
    }
    if (closed != nullptr) *closed = ended;
    return got;
  }
  // A whole response to a request that closes the connection.
  std::string exchange(const std::string& request, bool* closed = nullptr) {
    if (!send(request)) {
      if (closed != nullptr) *closed = true;
      return "";
    }
    return receiveFor(milliseconds(5000), closed);
  }

 private:
  int fd_;
  bool connected_ = false;
};

std::string request(const std::string& method, const std::string& path, int port, const std::string& more = "") {
  return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + more +
         "Connection: close\r\n\r\n";
}

int statusOf(const std::string& response) {
  std::smatch m;
  return std::regex_search(response, m, std::regex("^HTTP/1\\.1 ([0-9]{3}) ")) ? std::stoi(m[1]) : 0;
}

std::string headerOf(const std::string& response, const std::string& name) {
  std::smatch m;
  const std::string head = response.substr(0, response.find("\r\n\r\n"));
  return std::regex_search(head, m, std::regex("\r\n" + name + ": ([^\r]*)", std::regex::icase)) ? m[1].str() : "";
}

std::string bodyOf(const std::string& response) {
  const size_t at = response.find("\r\n\r\n");
  return at == std::string::npos ? "" : response.substr(at + 4);
}

// ---- a run with its live view

// channel-host --sim --web 127.0.0.1:PORT --csv ... with its CSV rows read
// as they come (each with the time it arrived), so the pipe never fills.
class WebRun {
 public:
  WebRun(const std::vector<std::string>& options, const std::string& script, std::vector<std::string> driverArgs = {})
      : port_(freePort()) {
    std::vector<std::string> argv{host(), "--sim", "--csv", "--web", "127.0.0.1:" + std::to_string(port_)};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"--script", script, tracker()});
    argv.insert(argv.end(), driverArgs.begin(), driverArgs.end());
    testsupport::RunOptions run;
    run.timeoutMs = 60000;  // watchdog
    process_ = std::make_unique<testsupport::Background>(argv, run);
    reader_ = std::thread([this] {
      for (std::optional<std::string> line; (line = process_->readLine(30000));) {
        std::lock_guard<std::mutex> lock(mutex_);
        rows_.push_back({Clock::now(), *line});
      }
    });
  }
  ~WebRun() {
    process_->signal(SIGKILL);
    if (reader_.joinable()) reader_.join();
  }
  WebRun(const WebRun&) = delete;
  WebRun& operator=(const WebRun&) = delete;

  int port() const { return port_; }
  int pid() const { return process_->pid(); }
  // True once the server answers (within 10 s).
  bool serving() const {
    for (int i = 0; i < 200; ++i) {
      if (Connection(port_).connected()) return true;
      std::this_thread::sleep_for(milliseconds(50));
    }
    return false;
  }
  // Ctrl+C once the run cycles (a CSV row came, within 20 s): the run ends in
  // order. A Ctrl+C while the driver still starts ends it as a failed set-up.
  void interrupt() {
    for (int i = 0; i < 400 && cycleNow() == 0; ++i) std::this_thread::sleep_for(milliseconds(50));
    process_->signal(SIGINT);
  }
  // Waits for the end: the exit status and stderr whole.
  testsupport::RunResult finish() {
    reader_.join();
    return process_->wait(30000);
  }
  // The CSV rows by cycle (after finish()).
  std::map<long, std::string> rowsByCycle() const {
    std::map<long, std::string> rows;
    for (const auto& [when, line] : rows_) {
      if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) rows[std::stol(line)] = line;
    }
    return rows;
  }
  // The last cycle printed by now.
  long cycleNow() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = rows_.rbegin(); it != rows_.rend(); ++it) {
      if (!it->second.empty() && std::isdigit(static_cast<unsigned char>(it->second[0]))) return std::stol(it->second);
    }
    return 0;
  }

 private:
  int port_;
  std::unique_ptr<testsupport::Background> process_;
  std::thread reader_;
  std::mutex mutex_;
  std::vector<std::pair<Clock::time_point, std::string>> rows_;
};

// The fields of a CSV row.
std::vector<std::string> fields(const std::string& row) {
  std::vector<std::string> out;
  std::istringstream in(row);
  for (std::string f; std::getline(in, f, ',');) out.push_back(f);
  return out;
}

// One update event of the stream, its arrays as text.
struct Update {
  long cycle = 0;
  long cyclesSince = 0;
  std::vector<std::string> value, time, written, min, max;
  std::string json;
};

std::vector<std::string> jsonArray(const std::string& json, const std::string& key) {
  std::vector<std::string> out;
  const size_t at = json.find("\"" + key + "\":[");
  if (at == std::string::npos) return out;
  const size_t start = at + key.size() + 4;
  const std::string items = json.substr(start, json.find(']', start) - start);
  std::istringstream in(items);
  for (std::string item; std::getline(in, item, ',');) {
    if (item.size() >= 2 && item.front() == '"') item = item.substr(1, item.size() - 2);
    out.push_back(item);
  }
  return out;
}

long jsonLong(const std::string& json, const std::string& key) {
  const size_t at = json.find("\"" + key + "\":");
  return at == std::string::npos ? -1 : std::stol(json.substr(at + key.size() + 3));
}

std::vector<Update> updatesIn(const std::string& stream) {
  std::vector<Update> updates;
  const std::regex event("event: update\ndata: ([^\n]*)\n\n");
  for (auto it = std::sregex_iterator(stream.begin(), stream.end(), event); it != std::sregex_iterator(); ++it) {
    Update u;
    u.json = (*it)[1].str();
    u.cycle = jsonLong(u.json, "cycle");
    u.cyclesSince = jsonLong(u.json, "cyclesSince");
    u.value = jsonArray(u.json, "value");
    u.time = jsonArray(u.json, "time");
    u.written = jsonArray(u.json, "written");
    u.min = jsonArray(u.json, "min");
    u.max = jsonArray(u.json, "max");
    updates.push_back(u);
  }
  return updates;
}

// The stream's text: the response to GET /events read for the time.
std::string readEvents(int port, milliseconds time) {
  Connection c(port);
  if (!c.send(request("GET", "/events", port))) return "";
  return c.receiveFor(time);
}

const std::string kNames = "x,y,z,angle1,angle2,angle3";

// ---- the page and its files

TEST(WebView, PageAndItsFilesAreServedWithTheirTypesAndNothingFromOutside) {
  WebRun run({"--names", kNames}, "run 60s; exit");
  ASSERT_TRUE(run.serving());
  struct Case {
    std::string path;
    std::string type;
    std::string mark;  // in the body
  };
  const Case cases[] = {
      {"/", "text/html; charset=utf-8", "<title>channel-host live view</title>"},
      {"/index.html", "text/html; charset=utf-8", "<script src=\"app.js\"></script>"},
      {"/app.js", "text/javascript; charset=utf-8", "new EventSource(\"events\")"},
      {"/style.css", "text/css; charset=utf-8", "#traces"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Connection get(run.port());
    const std::string response = get.exchange(request("GET", c.path, run.port()));
    EXPECT_EQ(statusOf(response), 200) << response.substr(0, 300);
    EXPECT_EQ(headerOf(response, "Content-Type"), c.type);
    EXPECT_EQ(headerOf(response, "Content-Security-Policy"), "default-src 'self'");
    const std::string body = bodyOf(response);
    EXPECT_NE(body.find(c.mark), std::string::npos);
    // Nothing the page loads comes from elsewhere.
    EXPECT_EQ(body.find("http:"), std::string::npos);
    EXPECT_EQ(body.find("https:"), std::string::npos);
    EXPECT_EQ(body.find("//cdn"), std::string::npos);
    Connection head(run.port());
    const std::string headResponse = head.exchange(request("HEAD", c.path, run.port()));
    EXPECT_EQ(statusOf(headResponse), 200);
    EXPECT_EQ(bodyOf(headResponse), "");
  }
  // The stream starts with the run's DOFs and their names.
  const std::string stream = readEvents(run.port(), milliseconds(500));
  EXPECT_NE(stream.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << stream.substr(0, 300);
  EXPECT_EQ(headerOf(stream, "Content-Type"), "text/event-stream");
  EXPECT_EQ(headerOf(stream, "Transfer-Encoding"), "chunked");
  EXPECT_NE(stream.find("event: layout\ndata: {\"dofs\":[{\"driver\":0,\"dof\":0,\"name\":\"x\",\"type\":\"input\"},"),
            std::string::npos)
      << stream.substr(0, 600);
  // Then the run's token, which the page's own requests carry.
  EXPECT_TRUE(std::regex_search(
      stream, std::regex("\\{\"driver\":0,\"dof\":5,\"name\":\"angle3\",\"type\":\"input\"\\}\\],\"token\":\"[0-9a-f]{32}\"\\}\n\n")))
      << stream.substr(0, 900);
  run.interrupt();
  EXPECT_EQ(run.finish().exitCode, 0);
}

// ---- the event stream

// A --fast run cycles thousands of times a second; the stream carries an
// update at the display's rate, each with the latest values of its cycle
// and the extremes of every cycle since the update before, as the CSV rows
// of those cycles hold them.
TEST(WebView, UpdatesComeAtTheDisplaysRateWithTheExtremesOfTheCyclesBetween) {
  WebRun run({"--fast"}, "run 4s; exit");
  ASSERT_TRUE(run.serving());
  const milliseconds window(2000);
  const std::string stream = readEvents(run.port(), window);
  const testsupport::RunResult end = run.finish();
  ASSERT_EQ(end.exitCode, 0) << end.err;
  const std::vector<Update> updates = updatesIn(stream);
  // 25 a second: at most 50 in 2 s, and a few more for a busy machine's
  // late waits, but far from one per cycle.
  ASSERT_GE(updates.size(), 10u) << stream.substr(0, 2000);
  EXPECT_LE(updates.size(), 60u);
  const long cycles = updates.back().cycle - updates.front().cycle;
  EXPECT_GT(cycles, static_cast<long>(updates.size()) * 10) << "a --fast run cycles far more often than it updates";
  const std::map<long, std::string> rows = run.rowsByCycle();
  for (size_t k = 1; k < updates.size(); ++k) {
    const Update& u = updates[k];
    SCOPED_TRACE("update of cycle " + std::to_string(u.cycle));
    EXPECT_EQ(u.cyclesSince, u.cycle - updates[k - 1].cycle);
    ASSERT_TRUE(rows.contains(u.cycle));
    const std::vector<std::string> row = fields(rows.at(u.cycle));
    ASSERT_EQ(row.size(), 2 + 3 * u.value.size());
    for (size_t d = 0; d < u.value.size(); ++d) {
      EXPECT_EQ(u.value[d], row[2 + 3 * d]) << "dof " << d;
      EXPECT_EQ(u.time[d], row[3 + 3 * d]) << "dof " << d;
      EXPECT_EQ(u.written[d], row[4 + 3 * d]) << "dof " << d;
      float low = INFINITY;
      float high = -INFINITY;
      for (long c = updates[k - 1].cycle + 1; c <= u.cycle; ++c) {
        ASSERT_TRUE(rows.contains(c));
        const float v = std::stof(fields(rows.at(c))[2 + 3 * d]);
        low = std::min(low, v);
        high = std::max(high, v);
      }
      EXPECT_EQ(std::stof(u.min[d]), low) << "dof " << d;
      EXPECT_EQ(std::stof(u.max[d]), high) << "dof " << d;
    }
  }
}

// The status travels with the values: the error reports with their
// meanings and counts, the take, each driver's state; the last update
// says the run has ended and how each driver ended.
TEST(WebView, UpdatesCarryTheErrorReportsTheTakeAndEachDriversState) {
  testsupport::TempDir dir;
  std::filesystem::create_directories(dir.file("walk.0001"));
  // The tracker sets six DOFs: with three, each cycle reports the others.
  WebRun run({"--dofs", "3", "--rate", "100"}, "run 50; take-start walk 1 ascii 1s; take-stop; run 50; exit",
             {"-record", dir.file("walk.0000/walk")});
  ASSERT_TRUE(run.serving());
  const std::string stream = readEvents(run.port(), milliseconds(10000));
  const testsupport::RunResult end = run.finish();
  ASSERT_EQ(end.exitCode, 0) << end.err;
  const std::vector<Update> updates = updatesIn(stream);
  ASSERT_GE(updates.size(), 3u) << stream.substr(0, 1000);
  const std::regex reports("\"errorReports\":([0-9]+),\"errors\":\\[\\{\"driver\":0,\"code\":1,\"flags\":5,"
                           "\"count\":([0-9]+),\"meaning\":\"DOF index out of range\"\\}\\]");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(updates.back().json, m, reports)) << updates.back().json;
  EXPECT_EQ(m[1].str(), m[2].str());
  EXPECT_GT(std::stol(m[1]), 100);
  // The take as it ran, then stopped: its samples are the run's count of values.
  bool recording = false;
  for (const Update& u : updates) {
    recording = recording || u.json.find("\"take\":{\"name\":\"walk 1\",\"recording\":true,") != std::string::npos;
  }
  EXPECT_TRUE(recording);
  ASSERT_TRUE(std::regex_search(updates.back().json, m,
                                std::regex("\"take\":\\{\"name\":\"walk 1\",\"recording\":false,\"samples\":([1-9][0-9]*),"
                                           "\"path\":\"" + dir.file("walk.0001/walk") + "\",\"notRecorded\":null\\}")))
      << updates.back().json;
  EXPECT_NE(end.err.find("  take walk 1       : " + dir.file("walk.0001/walk") + ": " + m[1].str() + " DOF values\n"),
            std::string::npos)
      << end.err;
  EXPECT_TRUE(std::regex_search(updates[updates.size() / 2].json,
                                std::regex("\"drivers\":\\[\\{\"index\":0,\"pid\":[1-9][0-9]*,\"state\":\"running\"\\}\\]")));
  EXPECT_TRUE(std::regex_search(
      updates.back().json,
      std::regex("\"drivers\":\\[\\{\"index\":0,\"pid\":[1-9][0-9]*,\"state\":\"exited with code 0\"\\}\\],\"driverLines\":\\[.*\\],\"exitCode\":0,\"ended\":true\\}$")))
      << updates.back().json;
  // Only the last update says so.
  EXPECT_EQ(stream.find("\"ended\":true"), stream.rfind("\"ended\":true"));
}

// A reader that connects and never reads fills its small buffers; the host
// goes on cycling at its pace, another reader goes on getting updates, and
// the stalled one is dropped after the write time-out.
TEST(WebView, AStalledReaderBlocksNeitherTheCycleNorOtherReadersAndIsDropped) {
  // 200 DOFs make updates large enough to fill the buffers at once.
  WebRun run({"--rate", "100", "--dofs", "200"}, "run 60s; exit");
  ASSERT_TRUE(run.serving());
  Connection stalled(run.port(), 4096);
  ASSERT_TRUE(stalled.send(request("GET", "/events", run.port())));
  const long before = run.cycleNow();
  const milliseconds stall(4000);
  const std::string other = readEvents(run.port(), stall);
  const long after = run.cycleNow();
  // 400 cycles at 100 a second; a blocked cycle would stand still.
  EXPECT_GE(after - before, 200) << "cycles " << before << " to " << after;
  EXPECT_GE(updatesIn(other).size(), 20u);
  // By now the server has given up on it: what it had taken is read, then the end.
  bool closed = false;
  const std::string got = stalled.receiveFor(milliseconds(10000), &closed);
  EXPECT_TRUE(closed) << got.size() << " bytes and no end";
  EXPECT_NE(got.find("event: layout"), std::string::npos);
  // Dropped while the run goes on.
  const long later = run.cycleNow();
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_GT(run.cycleNow(), later);
  run.interrupt();
  const testsupport::RunResult end = run.finish();
  EXPECT_EQ(end.exitCode, 0) << end.err;
}

// Up to 32 pages are served at once, each its own stream; one more is told
// to come back later.
TEST(WebView, ManyReadersAllGetUpdatesAndOneTooManyIsToldToComeBack) {
  WebRun run({}, "run 60s; exit");
  ASSERT_TRUE(run.serving());
  constexpr int kStreams = 32;
  std::vector<std::unique_ptr<Connection>> readers;
  for (int i = 0; i < kStreams; ++i) {
    readers.push_back(std::make_unique<Connection>(run.port()));
    ASSERT_TRUE(readers.back()->send(request("GET", "/events", run.port())));
  }
  // Every reader reads at once, while one more asks.
  std::vector<std::string> streams(kStreams);
  std::vector<std::thread> reading;
  for (int i = 0; i < kStreams; ++i) {
    reading.emplace_back([&, i] { streams[i] = readers[i]->receiveFor(milliseconds(2000)); });
  }
  std::this_thread::sleep_for(milliseconds(500));
  Connection extra(run.port());
  const std::string refused = extra.exchange(request("GET", "/events", run.port()));
  for (std::thread& t : reading) t.join();
  EXPECT_EQ(statusOf(refused), 503) << refused;
  EXPECT_EQ(headerOf(refused, "Retry-After"), "2");
  for (int i = 0; i < kStreams; ++i) {
    SCOPED_TRACE("reader " + std::to_string(i));
    EXPECT_EQ(statusOf(streams[i]), 200);
    EXPECT_GE(updatesIn(streams[i]).size(), 3u) << streams[i].substr(0, 300);
  }
  readers.clear();
  std::string again;
  // The streams that went away leave room for new ones (each is dropped
  // at its next update's write): tries for up to 5 s.
  for (int i = 0; i < 50 && updatesIn(again).empty(); ++i) {
    std::this_thread::sleep_for(milliseconds(100));
    again = readEvents(run.port(), milliseconds(200));
  }
  EXPECT_FALSE(updatesIn(again).empty()) << again.substr(0, 300);
  run.interrupt();
  const testsupport::RunResult end = run.finish();
  EXPECT_EQ(end.exitCode, 0) << end.err;
}

// ---- bad requests

TEST(WebView, BadRequestsGetAnHttpErrorAndTheRunGoesOnToItsEnd) {
  WebRun run({}, "run 60s; exit");
  ASSERT_TRUE(run.serving());
  const int port = run.port();
  const std::string hostLine = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  struct Case {
    std::string name;
    std::string bytes;
    int status;  // 0: any 4xx, or the connection closed without an answer
  };
  const Case cases[] = {
      {"unknown path", request("GET", "/arena", port), 404},
      {"a path above the page", request("GET", "/../../etc/passwd", port), 0},
      {"POST", request("POST", "/", port, "Content-Length: 4\r\n") + "stop", 405},
      {"PUT to the stream", request("PUT", "/events", port, "Content-Length: 0\r\n"), 405},
      {"DELETE", request("DELETE", "/index.html", port), 405},
      {"another site's name", "GET / HTTP/1.1\r\nHost: attacker.example:" + std::to_string(port) + "\r\n\r\n", 403},
      {"garbage request line", "\x01\x02 garbage\r\n\r\n", 400},
      {"unknown method", "BREW / HTTP/1.1\r\n" + hostLine + "\r\n", 405},
      {"oversize header", "GET / HTTP/1.1\r\n" + hostLine + "X-Big: " + std::string(100000, 'a') + "\r\n\r\n", 0},
      {"oversize URI", "GET /" + std::string(100000, 'a') + " HTTP/1.1\r\n" + hostLine + "\r\n", 0},
      {"a large body", request("POST", "/events", port, "Content-Length: 100000000\r\n"), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connection conn(port);
    ASSERT_TRUE(conn.connected());
    bool closed = false;
    const std::string response = conn.exchange(c.bytes, &closed);
    const int status = statusOf(response);
    if (c.status != 0) {
      EXPECT_EQ(status, c.status) << response.substr(0, 300);
    } else {
      EXPECT_TRUE((status >= 400 && status < 500) || (response.empty() && closed)) << response.substr(0, 300);
    }
    if (c.status == 405) {
      EXPECT_EQ(headerOf(response, "Allow"), "GET, HEAD");
    }
  }
  // Still serving, and the run ends as it should.
  Connection after(port);
  EXPECT_EQ(statusOf(after.exchange(request("GET", "/", port))), 200);
  run.interrupt();
  const testsupport::RunResult end = run.finish();
  EXPECT_EQ(end.exitCode, 0) << end.err;
  EXPECT_NE(end.err.find("channel-host summary\n"), std::string::npos) << end.err;
  EXPECT_NE(end.err.find("channel-host: live view on http://127.0.0.1:" + std::to_string(port) + "/\n"),
            std::string::npos)
      << end.err;
}

// ---- the option

TEST(WebOption, BadAddressesAreUsageErrorsAndATakenPortEndsTheRunAtOnce) {
  const std::string bad =
      "\"; use --web [ADDR:]PORT, ADDR an IPv4 address or localhost and PORT from 0 to 65535; see --help\n";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"x", "bad value for --web: \"x" + bad},
      {"65536", "bad value for --web: \"65536" + bad},
      {"-1", "bad value for --web: \"-1" + bad},
      {"127.0.0.1:", "bad value for --web: \"127.0.0.1:" + bad},
      {":8080", "bad value for --web: \":8080" + bad},
      {"otherhost:8080", "bad value for --web: \"otherhost:8080" + bad},
      {"1.2.3:8080", "bad value for --web: \"1.2.3:8080" + bad},
      {"1.2.3.256:8080", "bad value for --web: \"1.2.3.256:8080" + bad},
      {"1.2.3.4.:8080", "bad value for --web: \"1.2.3.4.:8080" + bad},
      {"1..3.4:8080", "bad value for --web: \"1..3.4:8080" + bad},
  };
  for (const auto& [value, message] : cases) {
    SCOPED_TRACE(value);
    const testsupport::RunResult r = testsupport::runProgram({host(), "--web", value, tracker()});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, "channel-host: " + message);
    EXPECT_EQ(r.out, "");
  }
  const std::string badName = "\"; use --web-host NAME, NAME a host name of letters, digits, '.' and '-'; see --help\n";
  for (const std::string value : {"", "a b", "evil;name", "x/y"}) {
    SCOPED_TRACE(value);
    const testsupport::RunResult r = testsupport::runProgram({host(), "--web", "0", "--web-host", value, tracker()});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, "channel-host: bad value for --web-host: \"" + value + badName);
  }
  const testsupport::RunResult missing = testsupport::runProgram({host(), "--web"});
  EXPECT_EQ(missing.exitCode, 2);
  EXPECT_EQ(missing.err,
            "channel-host: option --web needs a value; use --web [ADDR:]PORT, ADDR an IPv4 address or localhost and "
            "PORT from 0 to 65535; see --help\n");

  // A port that is taken, and an address that is not this machine's: the
  // run ends before any driver starts.
  const int taken = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof a;
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(taken, 1), 0);
  ASSERT_EQ(getsockname(taken, reinterpret_cast<sockaddr*>(&a), &size), 0);
  const std::string port = std::to_string(ntohs(a.sin_port));
  const std::vector<std::pair<std::string, std::string>> unusable = {
      {"127.0.0.1:" + port, "channel-host: cannot listen on 127.0.0.1:" + port + ": Address already in use\n"},
      {port, "channel-host: cannot listen on 127.0.0.1:" + port + ": Address already in use\n"},
      {"192.0.2.1:" + port, "channel-host: cannot listen on 192.0.2.1:" + port + ": Cannot assign requested address\n"},
  };
  for (const auto& [value, message] : unusable) {
    SCOPED_TRACE(value);
    const testsupport::RunResult r =
        testsupport::runProgram({host(), "--sim", "--web", value, "--script", "run 3; exit", tracker()});
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(r.err, message);
    EXPECT_EQ(r.out, "");
  }
  close(taken);
  // Port 0: one the system picks, named at the start; localhost is the
  // loopback address.
  for (const std::string value : {"0", "localhost:0"}) {
    SCOPED_TRACE(value);
    const testsupport::RunResult any =
        testsupport::runProgram({host(), "--sim", "--quiet", "--web", value, "--script", "run 3; exit", tracker()});
    EXPECT_EQ(any.exitCode, 0) << any.err;
    EXPECT_TRUE(std::regex_search(any.err, std::regex("^channel-host: live view on http://127\\.0\\.0\\.1:[1-9][0-9]*/\n")))
        << any.err;
  }
}

// ---- a real browser

std::optional<std::string> chromium() {
  for (const char* path : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
    if (access(path, X_OK) == 0) return std::string(path);
  }
  return std::nullopt;
}

// Headless chromium on the page (as root it needs --no-sandbox); it waits
// until the run's stream ends, then dumps or shoots what it shows.
testsupport::RunResult browse(const std::string& program, const std::string& profile, const std::string& url,
                              const std::string& what) {
  testsupport::RunOptions options;
  options.timeoutMs = 60000;  // watchdog
  return testsupport::runProgram({program, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                                  "--disable-background-networking", "--disable-component-update",
                                  "--user-data-dir=" + profile, "--window-size=1280,1100",
                                  "--virtual-time-budget=20000", what, url},
                                 options);
}

// A PNG's size and the number of distinct colours of its pixels (8-bit
// RGB or RGBA without interlace, as chromium writes its screenshots).
struct PngFacts {
  bool read = false;
  uint32_t width = 0;
  uint32_t height = 0;
  size_t colours = 0;
};

uint32_t bigEndian32(const std::string& bytes, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

PngFacts pngFacts(const std::string& bytes) {
  PngFacts f;
  if (bytes.rfind("\x89PNG\r\n\x1a\n", 0) != 0 || bytes.size() < 33) return f;
  f.width = bigEndian32(bytes, 16);
  f.height = bigEndian32(bytes, 20);
  const int depth = bytes[24];
  const int type = bytes[25];
  const size_t channels = type == 6 ? 4 : type == 2 ? 3 : 0;
  if (depth != 8 || channels == 0 || bytes[28] != 0) return f;
  std::string compressed;
  for (size_t at = 8; at + 12 <= bytes.size();) {
    const uint32_t length = bigEndian32(bytes, at);
    if (bytes.compare(at + 4, 4, "IDAT") == 0) compressed += bytes.substr(at + 8, length);
    at += 12 + length;
  }
  const size_t stride = f.width * channels;
  std::vector<unsigned char> raw((stride + 1) * f.height);
  uLongf size = raw.size();
  if (uncompress(raw.data(), &size, reinterpret_cast<const Bytef*>(compressed.data()), compressed.size()) != Z_OK ||
      size != raw.size()) {
    return f;
  }
  // Undo each row's filter, then count the colours.
  std::vector<unsigned char> previous(stride, 0);
  std::vector<unsigned char> row(stride);
  std::set<uint32_t> colours;
  for (uint32_t y = 0; y < f.height; ++y) {
    const unsigned char* line = raw.data() + y * (stride + 1);
    const int filter = line[0];
    for (size_t x = 0; x < stride; ++x) {
      const int a = x >= channels ? row[x - channels] : 0;
      const int b = previous[x];
      const int c = x >= channels ? previous[x - channels] : 0;
      const int p = a + b - c;
      const int paeth = std::abs(p - a) <= std::abs(p - b) && std::abs(p - a) <= std::abs(p - c) ? a
                        : std::abs(p - b) <= std::abs(p - c)                                   ? b
                                                                                               : c;
      const int add = filter == 1 ? a : filter == 2 ? b : filter == 3 ? (a + b) / 2 : filter == 4 ? paeth : 0;
      row[x] = static_cast<unsigned char>(line[1 + x] + add);
    }
    for (size_t x = 0; x < stride; x += channels) colours.insert(row[x] << 16 | row[x + 1] << 8 | row[x + 2]);
    previous = row;
  }
  f.read = true;
  f.colours = colours.size();
  return f;
}

TEST(WebBrowser, ThePageShowsTheValuesOfTheCycleTheCsvHasForIt) {
  const std::optional<std::string> program = chromium();
  if (!program) GTEST_SKIP() << "chromium is not installed (make deps-test installs it)";
  testsupport::TempDir dir;
  std::filesystem::create_directories(dir.file("walk.0001"));
  // Long enough for a slow machine's browsers to start while it runs.
  WebRun run({"--names", kNames}, "run 2s; take-start walk 1 ascii 6s; exit", {"-record", dir.file("walk.0000/walk")});
  ASSERT_TRUE(run.serving());
  const std::string url = "http://127.0.0.1:" + std::to_string(run.port()) + "/";
  testsupport::RunResult dom;
  testsupport::RunResult shot;
  std::thread dumper([&] { dom = browse(*program, dir.file("profile1"), url, "--dump-dom"); });
  shot = browse(*program, dir.file("profile2"), url, "--screenshot=" + dir.file("page.png"));
  dumper.join();
  const testsupport::RunResult end = run.finish();
  ASSERT_EQ(end.exitCode, 0) << end.err;
  ASSERT_FALSE(dom.timedOut);
  ASSERT_EQ(dom.exitCode, 0) << dom.err;
  // The page, not an error page, and the values of one cycle.
  EXPECT_NE(dom.out.find("<title>channel-host live view</title>"), std::string::npos) << dom.out.substr(0, 500);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(dom.out, m, std::regex("<table id=\"values\" data-cycle=\"([0-9]+)\">")))
      << dom.out;
  const long cycle = std::stol(m[1]);
  const std::map<long, std::string> rows = run.rowsByCycle();
  ASSERT_TRUE(rows.contains(cycle)) << "cycle " << cycle;
  const std::vector<std::string> row = fields(rows.at(cycle));
  const std::vector<std::string> names = fields(kNames);
  for (size_t d = 0; d < names.size(); ++d) {
    SCOPED_TRACE("dof " + std::to_string(d));
    const std::regex cells("<tr data-driver=\"0\" data-dof=\"" + std::to_string(d) +
                           "\"><td>0</td><td>[0-9]+</td><td class=\"name\">([^<]*)</td><td class=\"value\">([^<]*)</td>"
                           "<td class=\"time\">([^<]*)</td><td class=\"written\">([^<]*)</td>");
    ASSERT_TRUE(std::regex_search(dom.out, m, cells));
    EXPECT_EQ(m[1].str(), names[d]);
    EXPECT_EQ(m[2].str(), row[2 + 3 * d]);
    EXPECT_EQ(m[3].str(), row[3 + 3 * d]);
    EXPECT_EQ(m[4].str(), row[4 + 3 * d]);
  }
  // The run's status as the terminal table has it.
  EXPECT_TRUE(std::regex_search(dom.out, std::regex("<span id=\"take\">walk 1 recording, [1-9][0-9]* DOF values</span>")))
      << dom.out;
  EXPECT_NE(dom.out.find("<td class=\"text\">exited with code 0</td>"), std::string::npos) << dom.out;
  EXPECT_NE(dom.out.find("the run has ended"), std::string::npos);
  // The device as it was when the run ended, not as if it still answered.
  EXPECT_NE(dom.out.find("<span class=\"device\">driver 0 answered until the run ended</span>"), std::string::npos)
      << dom.out;
  // The picture: the window's size, many colours.
  ASSERT_EQ(shot.exitCode, 0) << shot.err;
  const PngFacts png = pngFacts(testsupport::readFile(dir.file("page.png")));
  ASSERT_TRUE(png.read);
  EXPECT_EQ(png.width, 1280u);
  EXPECT_EQ(png.height, 1100u);
  // Text, traces and the box in their shades: a blank window has one colour.
  EXPECT_GE(png.colours, 100u);
}

// A device that stops answering and a take whose folder is missing: the
// page says so in words that stand out, greys the stale DOFs, shows the
// take's path and ends with channel-host's failed result.
TEST(WebBrowser, ThePageShowsASilentDeviceAndATakeThatIsNotRecorded) {
  const std::optional<std::string> program = chromium();
  if (!program) GTEST_SKIP() << "chromium is not installed (make deps-test installs it)";
  testsupport::TempDir dir;
  const std::string take = dir.file("walk.0001/walk");
  WebRun run({"--names", kNames, "--sim=--count 60", "--silent-after", "0.5"},
             "run 1s; take-start walk 1 ascii 7s; exit", {"-record", dir.file("walk.0000/walk")});
  ASSERT_TRUE(run.serving());
  const testsupport::RunResult dom =
      browse(*program, dir.file("profile"), "http://127.0.0.1:" + std::to_string(run.port()) + "/", "--dump-dom");
  const testsupport::RunResult end = run.finish();
  EXPECT_EQ(end.exitCode, 5) << "the missing take comes first: " << end.err;
  ASSERT_EQ(dom.exitCode, 0) << dom.err;
  const std::string& page = dom.out;
  EXPECT_NE(page.find("<span id=\"take\" class=\"alarm\">walk 1 NOT RECORDED (the folder " + dir.file("walk.0001") +
                      " does not exist)</span>"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("<span id=\"take-path\" class=\"note\">" + take + "</span>"), std::string::npos) << page;
  const size_t devices = page.find("<span id=\"devices\">");
  EXPECT_TRUE(std::regex_search(
      page, std::regex("<span class=\"device alarm\">driver 0 silent since [0-9]+\\.[0-9]{3} s, no new value for "
                       "[0-9]+ ms</span>")))
      << (devices == std::string::npos ? page : page.substr(devices, 300));
  for (int d = 0; d < 6; ++d) {
    EXPECT_NE(page.find("<tr data-driver=\"0\" data-dof=\"" + std::to_string(d) + "\" class=\"stale\">"),
              std::string::npos)
        << "dof " << d;
  }
  EXPECT_NE(page.find("the run has ended: channel-host exit code 5 (failed)"), std::string::npos) << page;
  // The drivers' lines: the failed take's line marked, the read errors once
  // with their count and their span in whole seconds (longer on a slow run).
  EXPECT_NE(page.find("<li class=\"alarm\">[driver 0] Could not write to take file "), std::string::npos) << page;
  EXPECT_TRUE(std::regex_search(
      page, std::regex("<li>\\[driver 0\\] Error Reading port<span class=\"count\"> x[1-9][0-9]+ in [1-9][0-9]* s</span></li>")))
      << page;
  EXPECT_EQ(page.find("<li>[driver 0] Error Reading port</li>"), std::string::npos) << "one line, counted";
  EXPECT_NE(page.find("<span id=\"connection\" class=\"state failed\">"), std::string::npos) << page;
}

// A driver killed by a signal is shown as a failure, with channel-host's
// result; an empty error table says "none"; beside the pose its legend,
// its scale and the numbers it draws.
TEST(WebBrowser, ADriverKilledBySignalIsAFailureAndThePoseHasItsLegendAndNumbers) {
  const std::optional<std::string> program = chromium();
  if (!program) GTEST_SKIP() << "chromium is not installed (make deps-test installs it)";
  testsupport::TempDir dir;
  WebRun run({"--names", kNames}, "run 30s; exit");
  ASSERT_TRUE(run.serving());
  // The driver's pid, from the stream.
  std::smatch m;
  const std::string stream = readEvents(run.port(), milliseconds(1500));
  ASSERT_TRUE(std::regex_search(stream, m, std::regex("\"drivers\":\\[\\{\"index\":0,\"pid\":([1-9][0-9]*),")))
      << stream.substr(0, 2000);
  const int driver = std::stoi(m[1]);
  testsupport::RunResult dom;
  std::thread browser([&] {
    dom = browse(*program, dir.file("profile"), "http://127.0.0.1:" + std::to_string(run.port()) + "/", "--dump-dom");
  });
  // Once the page has had its first updates (a slow machine's browser takes
  // its time to start), the driver is killed.
  std::this_thread::sleep_for(milliseconds(5000));
  kill(driver, SIGKILL);
  browser.join();
  const testsupport::RunResult end = run.finish();
  EXPECT_EQ(end.exitCode, 1) << end.err;
  ASSERT_EQ(dom.exitCode, 0) << dom.err;
  const std::string& page = dom.out;
  EXPECT_NE(page.find("<tr class=\"alarm\"><td>0</td><td>" + std::to_string(driver) +
                      "</td><td class=\"text\">killed by signal 9 (Killed) (died)</td></tr>"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("the run has ended: channel-host exit code 1 (failed)"), std::string::npos) << page;
  EXPECT_NE(page.find("<p id=\"errors-none\" class=\"note\">none</p>"), std::string::npos) << page;
  EXPECT_NE(page.find("axes: x red, y green, z blue; a grid square is "), std::string::npos) << page;
  // The numbers beside the pose are the values table's.
  ASSERT_TRUE(std::regex_search(page, m, std::regex("<table id=\"pose-numbers\">[\\s\\S]*?<tbody><tr><td>0</td>((<td>[^<]*</td>){6})</tr>")))
      << page;
  std::string fromValues;
  for (int d = 0; d < 6; ++d) {
    std::smatch v;
    ASSERT_TRUE(std::regex_search(page, v, std::regex("data-dof=\"" + std::to_string(d) +
                                                      "\"[^>]*>(<td[^>]*>[^<]*</td>){3}<td class=\"value\">([^<]*)</td>")));
    fromValues += "<td>" + v[2].str() + "</td>";
  }
  EXPECT_EQ(m[1].str(), fromValues);
}

// Who is on the stage: the broadcaster's page has a row for its listener
// (name, address, connected for, cycles, PING delay, drops), the
// listener's page its link to the broadcaster, marked once it is lost.
TEST(WebBrowser, ThePagesShowTheBroadcastersListenersAndTheListenersLink) {
  const std::optional<std::string> program = chromium();
  if (!program) GTEST_SKIP() << "chromium is not installed (make deps-test installs it)";
  testsupport::TempDir dir;
  const std::string stagePort = std::to_string(freePort());
  // The listener outlives the broadcaster's run, so its row is there to the end.
  // A broadcaster with a listener pauses a second as it ends: its host waits
  // up to 5 s for that, so a slow (instrumented) build still ends in order.
  WebRun broadcaster({"--timeout", "5000"}, "run 6s; exit", {"-mode", "BROAD_LOCAL", stagePort});
  WebRun listener({}, "run 9s; exit", {"-mode", "LISTEN", "127.0.0.1", stagePort});
  ASSERT_TRUE(broadcaster.serving());
  ASSERT_TRUE(listener.serving());
  testsupport::RunResult listenerDom;
  std::thread other([&] {
    listenerDom = browse(*program, dir.file("profile2"), "http://127.0.0.1:" + std::to_string(listener.port()) + "/",
                         "--dump-dom");
  });
  const testsupport::RunResult broadcasterDom = browse(
      *program, dir.file("profile1"), "http://127.0.0.1:" + std::to_string(broadcaster.port()) + "/", "--dump-dom");
  other.join();
  const testsupport::RunResult broadcasterEnd = broadcaster.finish();
  EXPECT_EQ(broadcasterEnd.exitCode, 0) << broadcasterEnd.err;
  // The broadcaster ended first: the listener's values had stopped.
  EXPECT_EQ(listener.finish().exitCode, 6);
  ASSERT_EQ(broadcasterDom.exitCode, 0) << broadcasterDom.err;
  ASSERT_EQ(listenerDom.exitCode, 0) << listenerDom.err;
  const std::string& page = broadcasterDom.out;
  EXPECT_NE(page.find("<section id=\"stage\">"), std::string::npos) << page;
  EXPECT_NE(page.find("<span id=\"stage-counts\" class=\"note\">1 now, most 1, 1 joins</span>"), std::string::npos)
      << page;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      page, m,
      std::regex("<table id=\"listeners\">[\\s\\S]*?<tbody><tr><td class=\"text\">[^<]+</td><td class=\"text\">"
                 "127\\.0\\.0\\.1:[1-9][0-9]*</td><td>([0-9]+) s</td><td>([1-9][0-9]*)</td><td>([0-9]+\\.[0-9]) ms</td>"
                 "<td>0</td></tr></tbody>")))
      << page;
  EXPECT_LE(std::stol(m[1]), 9);
  EXPECT_LT(std::stod(m[3]), 1000.0) << "within the deadline";
  EXPECT_NE(page.find("<p id=\"link\" hidden=\"\">"), std::string::npos) << "a broadcaster has no link";
  // The listener's page: no listeners, its link to the broadcaster, lost
  // when the broadcaster's run ended.
  const std::string& linked = listenerDom.out;
  EXPECT_NE(linked.find("<table id=\"listeners\" hidden=\"\">"), std::string::npos) << linked;
  EXPECT_TRUE(std::regex_search(linked, std::regex("<p id=\"link\" class=\"alarm\"><span class=\"label\">link</span> "
                                                   "<span id=\"link-text\">127\\.0\\.0\\.1:" + stagePort +
                                                   " lost since [^<]+, 0 reconnects</span></p>")))
      << linked;
}

// Six drivers: the first four's traces and rows are shown, the last two's
// fold away under one line that names them.
TEST(WebBrowser, DriversBeyondFourAreFoldedAwayUnderOneLine) {
  const std::optional<std::string> program = chromium();
  if (!program) GTEST_SKIP() << "chromium is not installed (make deps-test installs it)";
  testsupport::TempDir dir;
  WebRun run({"--drivers", "6"}, "run 4s; exit");
  ASSERT_TRUE(run.serving());
  const testsupport::RunResult dom =
      browse(*program, dir.file("profile"), "http://127.0.0.1:" + std::to_string(run.port()) + "/", "--dump-dom");
  EXPECT_EQ(run.finish().exitCode, 0);
  ASSERT_EQ(dom.exitCode, 0) << dom.err;
  const std::string& page = dom.out;
  const size_t folded = page.find("<details id=\"more-drivers\"><summary id=\"more-drivers-summary\">drivers 4 to 5: "
                                  "their traces and values</summary><div id=\"more-traces\">");
  ASSERT_NE(folded, std::string::npos) << page;
  const size_t shown = page.find("<div id=\"traces\">");
  ASSERT_NE(shown, std::string::npos) << page;
  const std::string shownTraces = page.substr(shown, folded - shown);
  const std::string foldedTraces = page.substr(folded, page.find("</details>", folded) - folded);
  for (int k = 0; k < 6; ++k) {
    SCOPED_TRACE(k);
    const std::string title = "<span>driver " + std::to_string(k) + ": DOF " + std::to_string(6 * k) + "</span>";
    EXPECT_NE((k < 4 ? shownTraces : foldedTraces).find(title), std::string::npos) << page;
    EXPECT_EQ((k < 4 ? foldedTraces : shownTraces).find(title), std::string::npos) << page;
    const std::string row = "<tr data-driver=\"" + std::to_string(k) + "\" data-dof=\"" + std::to_string(6 * k) + "\"";
    EXPECT_NE(page.find(row + (k < 4 ? "><td>" : " class=\"folded\" hidden=\"\"><td>")), std::string::npos) << row;
  }
}

// While a remote driver waits for its device half, the page says so.
TEST(WebView, ARemoteDriverThatStartsIsShownWaitingForItsRemoteHalf) {
  testsupport::TempDir dir;
  const std::string rsh = dir.file("rsh");
  testsupport::writeFile(rsh, "#!/bin/sh\nexec sleep 60\n");
  std::filesystem::permissions(rsh, std::filesystem::perms::owner_all);
  testsupport::RunOptions options;
  options.setEnv["OV_DRIVER_RSH"] = rsh;
  options.timeoutMs = 60000;
  const int port = freePort();
  testsupport::Background run({host(), "--sim", "--quiet", "--web", "127.0.0.1:" + std::to_string(port), tracker(),
                               "-mode", "LOCAL_SERVER", "localhost", "2000", "DRIVER_NO_CUS_FILE", "tcp", "/bin/",
                               "tracker"},
                              options);
  bool serving = false;
  for (int i = 0; i < 200 && !serving; ++i) {
    serving = Connection(port).connected();
    if (!serving) std::this_thread::sleep_for(milliseconds(50));
  }
  ASSERT_TRUE(serving);
  const std::string stream = readEvents(port, milliseconds(1500));
  run.signal(SIGINT);
  const testsupport::RunResult end = run.wait(10000);
  EXPECT_FALSE(end.timedOut);
  EXPECT_EQ(end.exitCode, 3) << end.err;
  EXPECT_TRUE(std::regex_search(stream, std::regex("\"drivers\":\\[\\{\"index\":0,\"pid\":[1-9][0-9]*,"
                                                   "\"state\":\"starting: waiting for the remote half on localhost\"")))
      << stream.substr(0, 2000);
}

// ---- the page's recentre request

// The run's token, from the stream's layout.
std::string runToken(int port) {
  std::smatch m;
  const std::string stream = readEvents(port, milliseconds(500));
  return std::regex_search(stream, m, std::regex("event: layout\ndata: \\{\"dofs\":\\[.*\\],\"token\":\"([0-9a-f]{32})\"\\}"))
             ? m[1].str()
             : "";
}

// A POST to /recentre with these lines after the request line.
int postRecentre(int port, const std::string& headers) {
  Connection c(port);
  if (!c.send("POST /recentre HTTP/1.1\r\n" + headers + "Content-Length: 0\r\nConnection: close\r\n\r\n")) return 0;
  return statusOf(c.receiveFor(milliseconds(5000)));
}

// Only a request the page itself makes is taken: its own Host and Origin,
// the run's token, not from another site; the rest is refused and changes
// nothing; the stream and the summary then say who recentred and when.
TEST(WebView, TheRecentreRequestIsTakenOnlyFromThePageItself) {
  WebRun run({}, "run 30s; exit");
  ASSERT_TRUE(run.serving());
  const int port = run.port();
  const std::string token = runToken(port);
  ASSERT_EQ(token.size(), 32u);
  const std::string self = "127.0.0.1:" + std::to_string(port);
  const std::string own = "Host: " + self + "\r\nOrigin: http://" + self + "\r\n";
  const std::string withToken = "X-Run-Token: " + token + "\r\n";
  std::string otherToken = token;
  otherToken[0] = otherToken[0] == 'a' ? 'b' : 'a';
  const std::pair<const char*, std::string> refused[] = {
      {"no token", own},
      {"another token", own + "X-Run-Token: " + otherToken + "\r\n"},
      {"no origin", "Host: " + self + "\r\n" + withToken},
      {"another site's page", "Host: " + self + "\r\nOrigin: http://example.org\r\n" + withToken},
      {"another site, said so", own + "Sec-Fetch-Site: cross-site\r\n" + withToken},
      {"a name pointed at this machine", "Host: attacker.example:" + std::to_string(port) +
                                             "\r\nOrigin: http://attacker.example:" + std::to_string(port) + "\r\n" +
                                             withToken},
  };
  for (const auto& [what, headers] : refused) EXPECT_EQ(postRecentre(port, headers), 403) << what;
  {
    Connection c(port);
    ASSERT_TRUE(c.send(request("GET", "/recentre", port)));
    const std::string response = c.receiveFor(milliseconds(5000));
    EXPECT_EQ(statusOf(response), 405);
    EXPECT_EQ(headerOf(response, "Allow"), "POST");
  }
  EXPECT_NE(readEvents(port, milliseconds(300)).find("\"recentre\":null"), std::string::npos) << "nothing taken yet";
  EXPECT_EQ(postRecentre(port, own + "Sec-Fetch-Site: same-origin\r\n" + withToken), 204);
  std::string stream;
  for (int i = 0; i < 20 && stream.find("by the page") == std::string::npos; ++i) {
    stream = readEvents(port, milliseconds(300));
  }
  EXPECT_TRUE(std::regex_search(stream, std::regex("\"recentre\":\"set at cycle [1-9][0-9]* \\([0-9]+\\.[0-9]{3} s\\) by the page\"")))
      << stream.substr(0, 1500);
  run.interrupt();
  const testsupport::RunResult end = run.finish();
  EXPECT_EQ(end.exitCode, 0) << end.err;
  EXPECT_TRUE(std::regex_search(
      end.err, std::regex("\n  recentre          : 1 change, the last set at cycle [1-9][0-9]* \\([0-9.]+ s\\) by the page\n")))
      << end.err;
}

bool nodeWebSocketPresent() {
  return std::system("node --experimental-websocket -e 'process.exit(typeof WebSocket === \"function\" ? 0 : 1)' "
                     ">/dev/null 2>&1") == 0;
}

// The page's button, clicked in Chromium: the next datagram of the
// head-tracking output is the identity, while the CSV row of that cycle
// keeps the device's values; the page shows when.
TEST(WebBrowser, ThePagesButtonRecentresTheLiveOutputs) {
  const std::optional<std::string> program = chromium();
  if (!program) GTEST_SKIP() << "chromium is not installed (make deps installs it)";
  if (!nodeWebSocketPresent()) GTEST_SKIP() << "node with a WebSocket client is not installed";
  udptest::UdpReceiver receiver;
  ASSERT_TRUE(receiver.ok());
  // Read as they come, so none is lost to a full socket buffer.
  struct Reader {
    std::vector<std::string> datagrams;
    std::atomic<bool> stop{false};
    std::thread thread;
    void finish() {
      stop = true;
      if (thread.joinable()) thread.join();
    }
    ~Reader() { finish(); }
  } reader;
  reader.thread = std::thread([&] {
    while (!reader.stop) {
      if (std::optional<std::string> d = receiver.receive(50)) reader.datagrams.push_back(*d);
    }
    while (std::optional<std::string> d = receiver.receive(200)) reader.datagrams.push_back(*d);
  });
  const std::vector<std::string>& datagrams = reader.datagrams;
  testsupport::TempDir dir;
  WebRun run({"--rate", "30", "--udp", receiver.address()}, "run 60s; exit");
  ASSERT_TRUE(run.serving());
  const testsupport::RunResult pressed = testsupport::runProgram(
      {"/usr/bin/node", "--experimental-websocket", std::string(ZEV_SOURCE_DIR) + "/tests/process/browser/press_button.mjs",
       *program, dir.file("profile"), "http://127.0.0.1:" + std::to_string(run.port()) + "/", "recentre-button",
       "recentre"});
  run.interrupt();
  const testsupport::RunResult end = run.finish();
  reader.finish();
  ASSERT_EQ(pressed.exitCode, 0) << pressed.err;
  ASSERT_EQ(end.exitCode, 0) << end.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(pressed.out, m, std::regex("set at cycle ([1-9][0-9]*) \\([0-9]+\\.[0-9]{3} s\\) by the page\n")))
      << pressed.out;
  const size_t cycle = std::stoul(m[1]);
  ASSERT_GT(datagrams.size(), cycle);
  const auto numbers = [](const std::string& d) {
    std::vector<double> n;
    for (size_t i = 0; i + 8 <= d.size(); i += 8) n.push_back(getDoubleLe(reinterpret_cast<const unsigned char*>(d.data()) + i));
    return n;
  };
  const std::vector<double> first = numbers(datagrams[cycle - 1]);
  ASSERT_EQ(first.size(), 6u);
  for (size_t i = 0; i < 6; ++i) EXPECT_NEAR(first[i], 0.0, 1e-9) << "number " << i << " of cycle " << cycle;
  const std::vector<double> before = numbers(datagrams[cycle - 2]);
  EXPECT_GT(std::abs(before[0]) + std::abs(before[1]) + std::abs(before[2]), 1e-6) << "the device's pose before";
  const std::map<long, std::string> rows = run.rowsByCycle();
  ASSERT_TRUE(rows.count(static_cast<long>(cycle)));
  EXPECT_FALSE(std::regex_search(rows.at(static_cast<long>(cycle)), std::regex("^[0-9]+,[0-9.]+,0,"))) << "the row is raw";
}

// ---- attacks from the network

// The server's resident memory in KiB, from /proc.
long residentKb(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// The viewer's page and the first update of its stream, from 127.0.0.1: how
// long they took, or none when one did not come within 10 s.
std::optional<milliseconds> viewerWait(int port) {
  const auto start = Clock::now();
  if (statusOf(Connection(port).exchange(request("GET", "/", port))) != 200) return std::nullopt;
  Connection stream(port);
  if (!stream.send(request("GET", "/events", port))) return std::nullopt;
  std::string got;
  while (updatesIn(got).empty() && Clock::now() - start < milliseconds(10000)) got += stream.receiveFor(milliseconds(50));
  if (updatesIn(got).empty()) return std::nullopt;
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

// A request of 2500 ranges, eight at once, gets the whole file each time,
// never parts; a head of a million short lines is refused once the
// connection's memory for it is full; 65 header lines are too many. The
// server grows by little over all of it.
TEST(WebAttack, ManyRangesAndEndlessHeadersAreAnsweredWithinBoundedMemory) {
  WebRun run({}, "run 60s; exit");
  ASSERT_TRUE(run.serving());
  const int port = run.port();
  const std::string whole = bodyOf(Connection(port).exchange(request("GET", "/app.js", port)));
  ASSERT_FALSE(whole.empty());
  const long before = residentKb(run.pid());
  std::string ranges = "Range: bytes=-1";
  for (int i = 1; i < 2500; ++i) ranges += ",-1";
  ranges += "\r\n";
  std::vector<std::string> answers(8);
  std::vector<std::thread> askers;
  for (std::string& answer : answers) {
    askers.emplace_back([&] { answer = Connection(port).exchange(request("GET", "/app.js", port, ranges)); });
  }
  for (std::thread& t : askers) t.join();
  for (const std::string& answer : answers) {
    EXPECT_EQ(statusOf(answer), 200) << answer.substr(0, 300);
    EXPECT_EQ(bodyOf(answer), whole);
    EXPECT_EQ(answer.find("multipart"), std::string::npos);
  }
  // A million lines of "X-Filler: 1" (13 MB), sent until the server stops taking them.
  Connection endless(port);
  ASSERT_TRUE(endless.send("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n"));
  std::string lines;
  for (int i = 0; i < 5000; ++i) lines += "X-Filler: 1\r\n";
  size_t sent = 0;
  for (int chunk = 0; chunk < 200 && endless.send(lines); ++chunk) sent += lines.size();
  bool closed = false;
  const std::string refused = endless.receiveFor(milliseconds(5000), &closed);
  EXPECT_TRUE(statusOf(refused) == 431 || statusOf(refused) == 400 || (refused.empty() && closed))
      << refused.substr(0, 300);
  EXPECT_LT(sent, 200 * lines.size()) << "the server took the whole million lines";
  std::string many;
  for (int i = 0; i < 65; ++i) many += "X-Line-" + std::to_string(i) + ": 1\r\n";
  EXPECT_EQ(statusOf(Connection(port).exchange(request("GET", "/", port, many))), 431);
  const long after = residentKb(run.pid());
  EXPECT_LT(after - before, 32 * 1024) << before << " kB before, " << after << " kB after";
  EXPECT_TRUE(viewerWait(port).has_value()) << "the run's cycles go on";
  run.interrupt();
  EXPECT_EQ(run.finish().exitCode, 0);
}

constexpr uint32_t kLoopbackNet = 0x7F000000u;

// 45 and then 200 clients that send their request a byte a second, and 2000
// event streams that read nothing, each set from addresses of their own
// within the cap per address: a viewer still has the page and its first
// update within 3 s. The slow clients' heads are cut at their deadline
// although each byte came well within the idle time-out.
TEST(WebAttack, SlowClientsAndIdleStreamsDoNotKeepAViewerFromThePageAndItsFirstUpdate) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < 2400) GTEST_SKIP() << "2400 descriptors are needed, the limit is " << limit.rlim_cur;
  WebRun run({}, "run 120s; exit");
  ASSERT_TRUE(run.serving());
  const int port = run.port();
  const std::string head = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nX-Slow: ";
  for (const int slowCount : {45, 200}) {
    SCOPED_TRACE(std::to_string(slowCount) + " slow clients");
    std::vector<std::unique_ptr<Connection>> slow;
    for (int i = 0; i < slowCount; ++i) {
      slow.push_back(std::make_unique<Connection>(port, 0, kLoopbackNet + 2 + static_cast<uint32_t>(i / 50)));
      ASSERT_TRUE(slow.back()->connected());
    }
    std::atomic<bool> done{false};
    std::thread trickle([&] {
      for (int second = 0; second < 10 && !done; ++second) {
        for (auto& c : slow) c->send(std::string(1, head[static_cast<size_t>(second) % head.size()]));
        for (int i = 0; i < 20 && !done; ++i) std::this_thread::sleep_for(milliseconds(50));
      }
    });
    const std::optional<milliseconds> waited = viewerWait(port);
    ASSERT_TRUE(waited.has_value());
    EXPECT_LT(waited->count(), 3000);
    // Within 8 s, a byte a second: the idle time-out (10 s) never came.
    int cut = 0;
    for (auto& c : slow) {
      bool closed = false;
      c->receiveFor(milliseconds(100), &closed);
      if (!closed) c->receiveFor(milliseconds(8000), &closed);
      cut += closed ? 1 : 0;
    }
    done = true;
    trickle.join();
    EXPECT_EQ(cut, slowCount) << "heads cut at their deadline";
  }
  std::vector<std::unique_ptr<Connection>> streams;
  for (int i = 0; i < 2000; ++i) {
    streams.push_back(std::make_unique<Connection>(port, 4096, kLoopbackNet + 10 + static_cast<uint32_t>(i / 32)));
    ASSERT_TRUE(streams.back()->send(request("GET", "/events", port))) << i;
  }
  const std::optional<milliseconds> waited = viewerWait(port);
  ASSERT_TRUE(waited.has_value());
  EXPECT_LT(waited->count(), 3000) << "beside 2000 streams";
  streams.clear();
  run.interrupt();
  EXPECT_EQ(run.finish().exitCode, 0);
}

// The Host must name this server: on loopback a loopback name in any letter
// case; on another address the address itself or a name --web-host allows
// (here on a test host's own address, in its network namespace).
TEST(WebAttack, TheHostHeaderMustNameThisServerOnEveryAddress) {
  WebRun run({}, "run 60s; exit");
  ASSERT_TRUE(run.serving());
  const int port = run.port();
  const std::string p = ":" + std::to_string(port);
  auto statusFor = [&](const std::string& hostLine) {
    return statusOf(Connection(port).exchange("GET / HTTP/1.1\r\n" + hostLine + "Connection: close\r\n\r\n"));
  };
  for (const auto& [line, status] : std::vector<std::pair<std::string, int>>{
           {"Host: LocalHost" + p + "\r\n", 200},
           {"Host: 127.0.0.1\r\n", 200},
           {"Host: attacker.example" + p + "\r\n", 403},
           {"Host: localhost.attacker.example" + p + "\r\n", 403},
           {"", 403}}) {
    EXPECT_EQ(statusFor(line), status) << line;
  }
  run.interrupt();
  EXPECT_EQ(run.finish().exitCode, 0);

  testsupport::TestNet net(1);
  REQUIRE_TEST_HOSTS(net);
  const std::string address = net.host(0).address;
  const uint16_t webPort = 8080;
  std::unique_ptr<testsupport::Background> remote;
  {
    testsupport::HostVisit visit(net, 0);
    ASSERT_TRUE(visit.ok());
    remote = std::make_unique<testsupport::Background>(std::vector<std::string>{
        host(), "--sim", "--quiet", "--web", address + ":" + std::to_string(webPort), "--web-host", "stage-tablet.local",
        "--script", "run 60s; exit", tracker()});
  }
  const std::string q = ":" + std::to_string(webPort);
  for (const auto& [line, status] : std::vector<std::pair<std::string, int>>{
           {"Host: " + address + q + "\r\n", 200},
           {"Host: Stage-Tablet.Local" + q + "\r\n", 200},
           {"Host: attacker.example" + q + "\r\n", 403},
           {"Host: localhost" + q + "\r\n", 403}}) {
    const int fd = net.connectFrom(0, address, webPort, 20000);
    ASSERT_GE(fd, 0);
    const std::string text = "GET / HTTP/1.1\r\n" + line + "Connection: close\r\n\r\n";
    ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    std::string got;
    char buffer[4096];
    for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) got.append(buffer, static_cast<size_t>(n));
    close(fd);
    EXPECT_EQ(statusOf(got), status) << line << got.substr(0, 200);
  }
  // Ended once its cycles run (an update came), so the end is the run's.
  const int fd = net.connectFrom(0, address, webPort, 20000);
  ASSERT_GE(fd, 0);
  const std::string events = "GET /events HTTP/1.1\r\nHost: " + address + q + "\r\n\r\n";
  ::send(fd, events.data(), events.size(), MSG_NOSIGNAL);
  std::string stream;
  const auto until = Clock::now() + milliseconds(20000);
  while (updatesIn(stream).empty() && Clock::now() < until) {
    pollfd ready{fd, POLLIN, 0};
    char buffer[4096];
    if (poll(&ready, 1, 100) <= 0) continue;
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    stream.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  EXPECT_FALSE(updatesIn(stream).empty()) << stream.substr(0, 300);
  remote->signal(SIGINT);
  EXPECT_EQ(remote->wait(20000).exitCode, 0);
}

}  // namespace
