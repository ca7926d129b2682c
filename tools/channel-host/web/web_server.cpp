// The live view's web server: the page's files and /events, nothing else,
// read-only. One pump thread takes an update from the run at the display's
// rate and keeps the last few as events; each page's stream is a worker of
// the server's pool that writes what it has not yet sent. A page that does
// not read meets its socket's bounded buffer and the write time-out and is
// dropped; the host's cycle only ever waits for LiveView's short lock.
#include "tools/channel-host/web/web_server.h"

#include <httplib.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <thread>

#include "platform/socket.h"
#include "tools/channel-host/web/page.h"
#include "tools/channel-host/web/recentre_route.h"

namespace chnhost {

namespace {

using Clock = std::chrono::steady_clock;

// Events kept for a page that fell behind; one further behind skips ahead.
constexpr size_t kFeedEvents = 16;
// Each connection's kernel send buffer, so a page that stops reading holds
// little and meets the write time-out soon.
constexpr int32_t kSendBufferBytes = 64 * 1024;
constexpr time_t kTimeoutSeconds = 2;  // read, write and keep-alive
// Workers: every stream holds one while it is open; the rest serve files.
constexpr size_t kWorkers = WEB_MAX_STREAMS + 8;
constexpr std::chrono::milliseconds kHeartbeat{1000};
constexpr auto kDrainWait = std::chrono::seconds(1);
constexpr const char* kRetryMs = "2000";

struct Event {
  int64_t seq;
  std::string text;
};

// The last few events, for the streams to send.
class Feed {
 public:
  void push(std::string text, bool last) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++seq_;
      events_.push_back({seq_, std::move(text)});
      if (events_.size() > kFeedEvents) events_.pop_front();
      ended_ = last;
    }
    changed_.notify_all();
  }
  // The newest event's number, so a new stream starts there.
  int64_t newest() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seq_ > 0 ? seq_ - 1 : 0;
  }
  // The events after *seen, waiting up to `wait` for one; *ended once the
  // last one is among them.
  std::string after(int64_t* seen, std::chrono::milliseconds wait, bool* ended) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, wait, [&] { return seq_ > *seen; });
    std::string out;
    for (const Event& e : events_) {
      if (e.seq > *seen) out += e.text;
    }
    *seen = seq_;
    *ended = ended_;
    return out;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Event> events_;
  int64_t seq_ = 0;
  bool ended_ = false;
};

std::string sseEvent(const char* type, const std::string& data) {
  return std::string("event: ") + type + "\ndata: " + data + "\n\n";
}

const char* contentType(const std::string& name) {
  if (name.ends_with(".html")) return "text/html; charset=utf-8";
  if (name.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (name.ends_with(".css")) return "text/css; charset=utf-8";
  return "application/octet-stream";
}

const char* reason(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

bool loopback(const std::string& address) { return address.rfind("127.", 0) == 0; }

}  // namespace

struct WebServer::Impl {
  explicit Impl(LiveView& v)
      : view(v), layout(sseEvent("layout", formatLiveLayout(v.dofs()))), token(makeRunToken()) {}

  LiveView& view;
  const std::string layout;
  const std::string token;  // the run's: only the page's own requests carry it
  httplib::Server server;
  std::string address;
  int32_t port = 0;
  Feed feed;
  std::thread listener;
  std::thread pump;
  std::mutex stopMutex;
  std::condition_variable stopSignal;
  bool stopping = false;
  bool running = false;
  std::atomic<int32_t> streams{0};

  void configure();
  bool hostAllowed(const httplib::Request& req) const;
  void serveEvents(const httplib::Request& req, httplib::Response& res);
  void runPump();
};

void WebServer::Impl::configure() {
  server.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  // Exactly this address and port: a second server on it is refused.
  server.set_socket_options([](socket_t sock) {
    platSocketSetReuseAddress(sock);
    platSocketSetSendBuffer(sock, kSendBufferBytes);
  });
  server.set_read_timeout(kTimeoutSeconds);
  server.set_write_timeout(kTimeoutSeconds);
  server.set_keep_alive_timeout(kTimeoutSeconds);
  server.set_payload_max_length(4096);
  // The page may load only what this server serves.
  server.set_default_headers({{"Content-Security-Policy", "default-src 'self'"},
                              {"X-Content-Type-Options", "nosniff"},
                              {"Referrer-Policy", "no-referrer"},
                              {"Cache-Control", "no-store"}});
  server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (!hostAllowed(req)) {
      res.status = 403;
      return httplib::Server::HandlerResponse::Handled;
    }
    const bool recentre = req.path == WEB_RECENTRE_PATH;
    if (recentre ? req.method != "POST" : req.method != "GET" && req.method != "HEAD") {
      res.status = 405;
      res.set_header("Allow", recentre ? "POST" : "GET, HEAD");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::to_string(res.status) + " " + reason(res.status) + "\n", "text/plain; charset=utf-8");
  });
  for (const WebPageFile& file : webPageFiles()) {
    const std::string name = file.name;
    auto serve = [file](const httplib::Request&, httplib::Response& res) {
      res.set_content(reinterpret_cast<const char*>(file.data), file.size, contentType(file.name));
    };
    server.Get("/" + name, serve);
    if (name == "index.html") server.Get("/", serve);
  }
  server.Get("/events", [this](const httplib::Request& req, httplib::Response& res) { serveEvents(req, res); });
  server.Post(WEB_RECENTRE_PATH, [this](const httplib::Request& req, httplib::Response& res) {
    if (!recentreRequestAllowed(req.get_header_value("Origin"), req.get_header_value("Sec-Fetch-Site"),
                                req.get_header_value("Host"), req.get_header_value(WEB_TOKEN_HEADER), token)) {
      res.status = 403;
      return;
    }
    view.askRecentre();
    res.status = 204;
  });
}

// A page served on loopback is asked for by a loopback name: a web site
// whose name was pointed at this machine cannot read it.
bool WebServer::Impl::hostAllowed(const httplib::Request& req) const {
  if (!loopback(address)) return true;
  const std::string host = req.get_header_value("Host");
  std::string withPort(1, ':');  // by appends: GCC 12 at -O3 warns falsely on ":" + string
  withPort += std::to_string(port);
  for (const std::string& name : {address, std::string("localhost")}) {
    if (host == name || host == name + withPort) return true;
  }
  return false;
}

void WebServer::Impl::serveEvents(const httplib::Request& req, httplib::Response& res) {
  if (req.method == "HEAD") {
    res.set_header("Content-Type", "text/event-stream");
    return;
  }
  if (++streams > WEB_MAX_STREAMS) {
    --streams;
    res.status = 503;
    res.set_header("Retry-After", "2");
    return;
  }
  struct Stream {
    int64_t seen = 0;
    bool introduced = false;
  };
  auto stream = std::make_shared<Stream>();
  // Its worker is free again as soon as the stream ends.
  res.set_header("Connection", "close");
  res.set_chunked_content_provider(
      "text/event-stream",
      [this, stream](size_t, httplib::DataSink& sink) {
        std::string text;
        bool ended = false;
        if (!stream->introduced) {
          stream->introduced = true;
          stream->seen = feed.newest();
          text = std::string("retry: ") + kRetryMs + "\n\n" + layout + runTokenEvent(token);
        } else {
          text = feed.after(&stream->seen, kHeartbeat, &ended);
          // A comment now and then finds a page that went away.
          if (text.empty() && !ended) text = ": \n\n";
        }
        if (!text.empty() && !sink.write(text.data(), text.size())) return false;
        if (ended) sink.done();
        return true;
      },
      [this](bool) { --streams; });
}

void WebServer::Impl::runPump() {
  LiveUpdate update;
  bool last = false;
  while (!last) {
    {
      std::unique_lock<std::mutex> lock(stopMutex);
      stopSignal.wait_for(lock, std::chrono::milliseconds(WEB_UPDATE_PERIOD_MS), [this] { return stopping; });
      last = stopping;
    }
    const bool fresh = view.take(&update);
    if (fresh || last) feed.push(sseEvent("update", formatLiveUpdate(update)), last);
  }
}

WebServer::WebServer(LiveView& view) : impl_(std::make_unique<Impl>(view)) {}

WebServer::~WebServer() { stop(); }

bool WebServer::start(const std::string& address, int32_t port, std::string* error) {
  Impl& s = *impl_;
  s.configure();
  s.address = address;
  errno = 0;
  const bool bound = port == 0 ? (s.port = s.server.bind_to_any_port(address)) > 0
                               : s.server.bind_to_port(address, port);
  if (!bound) {
    const int why = errno;
    *error = "cannot listen on " + address + ":" + std::to_string(port) +
             (why != 0 ? std::string(": ") + std::strerror(why) : std::string());
    return false;
  }
  if (port != 0) s.port = port;
  s.running = true;
  s.pump = std::thread([&s] { s.runPump(); });
  s.listener = std::thread([&s] { s.server.listen_after_bind(); });
  // A stop before the server runs would not reach it.
  while (!s.server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

std::string WebServer::url() const { return "http://" + impl_->address + ":" + std::to_string(impl_->port) + "/"; }

void WebServer::stop() {
  Impl& s = *impl_;
  if (!s.running) return;
  s.running = false;
  {
    std::lock_guard<std::mutex> lock(s.stopMutex);
    s.stopping = true;
  }
  s.stopSignal.notify_all();
  s.pump.join();
  // The streams send the last update and end; a page that does not read
  // is not waited for long.
  const Clock::time_point until = Clock::now() + kDrainWait;
  while (s.streams > 0 && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  s.server.stop();
  s.listener.join();
}

}  // namespace chnhost

// A ThreadSanitizer build sees only what instrumented code does, and the
// web server library is not instrumented: its workers share a little of the
// library's own memory through function-local statics whose guarded first
// use the sanitizer cannot see, and it would report that as a race. What
// the library's code copies and compares is left to it; everything of ours,
// the handlers it calls included, stays checked.
#if defined(__SANITIZE_THREAD__)
#define CHNHOST_WEB_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define CHNHOST_WEB_TSAN 1
#endif
#endif
#ifdef CHNHOST_WEB_TSAN
extern "C" const char* __tsan_default_suppressions() { return "called_from_lib:libcpp-httplib.so\n"; }
#endif
