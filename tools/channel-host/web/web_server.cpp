// The live view's web server, over Debian's libmicrohttpd: one thread
// waits on every connection at once (epoll), so a slow or idle client holds
// no worker; each connection's memory for its head is capped, the head has
// a deadline as a whole, every client address a cap of its own, and a Range
// is never answered in parts (the whole file comes). The page's files and
// /events are its routes, and more can be set before the start.
//
// One pump thread takes an update from the run at the display's rate and
// keeps the last few as events; each page's stream sends the events it has
// not sent yet and is suspended while there are none, to be resumed by the
// pump. A page that does not read is dropped when its socket stays full;
// the host's cycle only ever waits for LiveView's short lock.
#include "tools/channel-host/web/web_server.h"

#include <microhttpd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/clock.h"
#include "platform/socket.h"
#include "platform/spawn.h"
#include "tools/channel-host/web/page.h"

namespace chnhost {

namespace {

// Events kept for a page that fell behind; one further behind skips ahead.
constexpr size_t kFeedEvents = 16;
// Each connection's kernel send buffer, so a page that stops reading holds
// little and is found soon.
constexpr int32_t kSendBufferBytes = 64 * 1024;
// A connection that neither reads nor writes for this long is closed.
constexpr unsigned kIdleSeconds = 10;
// A stream that could take nothing of what it has to send for this long is
// dropped: its page stopped reading.
constexpr int64_t kStalledStreamMs = 2000;
// Streams one client address may hold; more are told to come back later.
constexpr int32_t kStreamsPerAddress = 32;
constexpr int64_t kHeartbeatMs = 1000;
constexpr int64_t kDrainWaitMs = 1000;
constexpr int64_t kNsPerMs = 1000000;
constexpr size_t kStreamBlock = 4096;
// Descriptors kept for the run besides the connections.
constexpr int64_t kReservedDescriptors = 64;
constexpr const char* kRetryMs = "2000";

using Text = std::shared_ptr<const std::string>;

struct Event {
  int64_t seq;
  Text text;
  bool last;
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
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

WebReply errorReply(int status) { return {status, "text/plain; charset=utf-8", std::to_string(status) + " " + reason(status) + "\n", {}}; }

std::string lowerCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Dotted IPv4 text into a socket address; false when it is not one.
bool socketAddress(const std::string& text, int32_t port, PlatSocketAddress* out) {
  *out = PlatSocketAddress{};
  out->family = static_cast<uint16_t>(PLAT_AF_INET);
  out->port[0] = static_cast<unsigned char>((port >> 8) & 0xFF);
  out->port[1] = static_cast<unsigned char>(port & 0xFF);
  size_t at = 0;
  for (int part = 0; part < 4; ++part) {
    size_t end = at;
    int value = 0;
    while (end < text.size() && end - at < 3 && std::isdigit(static_cast<unsigned char>(text[end])) != 0) {
      value = value * 10 + (text[end++] - '0');
    }
    if (end == at || value > 255 || (part < 3 && (end >= text.size() || text[end] != '.'))) return false;
    out->address[part] = static_cast<unsigned char>(value);
    at = end + 1;
  }
  return at == text.size() + 1;
}

std::string addressText(uint32_t address) {
  char text[16] = "?";
  platIpv4Text(address, text, sizeof text);
  return text;
}

}  // namespace

struct WebServer::Impl {
  explicit Impl(LiveView& v) : view(v), layout(sseEvent("layout", formatLiveLayout(v.dofs(), v.runToken()))) {}

  // A page's stream: what it has sent of the feed.
  struct Stream {
    Impl* server = nullptr;
    MHD_Connection* connection = nullptr;
    uint32_t client = 0;
    int32_t fd = -1;
    int64_t movedNs = 0;  // when it last took bytes, or was resumed with some to send
    bool dropped = false;
    int64_t seen = 0;  // the last event sent whole
    Text current;      // being sent
    size_t offset = 0;
    bool introduced = false;
    bool ended = false;
    bool suspended = false;
  };
  // A connection's request head: when it began, while one is being read.
  struct Head {
    int32_t fd = -1;
    uint32_t client = 0;
    int64_t sinceNs = 0;
    bool reading = true;
  };
  // A request's state between the calls for it.
  struct Request {
    std::string body;
    bool tooLarge = false;
  };

  LiveView& view;
  const std::string layout;
  WebServerSettings settings;
  std::map<std::pair<std::string, std::string>, WebRoute> routes;
  MHD_Daemon* daemon = nullptr;
  int32_t listening = -1;
  int32_t port = 0;
  std::thread pump;
  std::mutex stopMutex;
  std::condition_variable stopSignal;
  bool stopping = false;
  bool running = false;

  // The feed and the streams, under one lock: the pump adds to the one and
  // resumes the other.
  std::mutex feedMutex;
  std::deque<Event> events;
  int64_t seq = 0;
  bool closing = false;  // stop: streams end at once
  std::list<Stream*> streams;
  std::unordered_map<uint32_t, int32_t> streamsFrom;

  std::mutex headMutex;
  std::unordered_map<MHD_Connection*, Head> heads;

  void setRoutes();
  bool hostAllowed(MHD_Connection* connection, int32_t fd) const;
  MHD_Result answer(MHD_Connection* connection, const WebReply& reply);
  MHD_Result handle(MHD_Connection* connection, const char* url, const char* method, const char* upload,
                    size_t* uploadSize, void** state);
  MHD_Result startStream(MHD_Connection* connection);
  ssize_t readStream(Stream& stream, char* buffer, size_t max);
  void endStream(Stream* stream);
  void push(std::string text, bool last);
  void sweepHeads();
  void runPump();

  static MHD_Result onRequest(void* cls, MHD_Connection* connection, const char* url, const char* method,
                              const char*, const char* upload, size_t* uploadSize, void** state) {
    return static_cast<Impl*>(cls)->handle(connection, url, method, upload, uploadSize, state);
  }
  static void onConnection(void* cls, MHD_Connection* connection, void**, MHD_ConnectionNotificationCode code);
  static void onCompleted(void* cls, MHD_Connection* connection, void** state, MHD_RequestTerminationCode);
  static ssize_t onStreamRead(void* cls, uint64_t, char* buffer, size_t max) {
    auto* stream = static_cast<Stream*>(cls);
    return stream->server->readStream(*stream, buffer, max);
  }
  static void onStreamFree(void* cls) {
    auto* stream = static_cast<Stream*>(cls);
    stream->server->endStream(stream);
  }
};

void WebServer::Impl::setRoutes() {
  for (const WebPageFile& file : webPageFiles()) {
    const std::string name = file.name;
    WebRoute serve = [file](const WebRequest&) {
      return WebReply{200, contentType(file.name), std::string(reinterpret_cast<const char*>(file.data), file.size), {}};
    };
    routes[{"GET", "/" + name}] = serve;
    if (name == "index.html") routes[{"GET", "/"}] = serve;
  }
}

void WebServer::Impl::onConnection(void* cls, MHD_Connection* connection, void**, MHD_ConnectionNotificationCode code) {
  Impl& s = *static_cast<Impl*>(cls);
  std::lock_guard<std::mutex> lock(s.headMutex);
  if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
    s.heads.erase(connection);
    return;
  }
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  Head head;
  head.fd = info != nullptr ? info->connect_fd : -1;
  if (head.fd >= 0) {
    platSocketPeerAddress(head.fd, &head.client, nullptr);
    platSocketSetSendBuffer(head.fd, kSendBufferBytes);
  }
  head.sinceNs = platMonotonicNs();
  s.heads[connection] = head;
}

// A request answered: the connection's next head (or its idle wait for
// one) starts its deadline now.
void WebServer::Impl::onCompleted(void* cls, MHD_Connection* connection, void** state, MHD_RequestTerminationCode) {
  Impl& s = *static_cast<Impl*>(cls);
  delete static_cast<Request*>(*state);
  *state = nullptr;
  std::lock_guard<std::mutex> lock(s.headMutex);
  const auto found = s.heads.find(connection);
  if (found == s.heads.end()) return;
  found->second.reading = true;
  found->second.sinceNs = platMonotonicNs();
}

// A page is asked for by a name of this server: a web site whose name was
// pointed at this machine (DNS rebinding) cannot read it. Loopback names
// count on loopback, the address the request came to always, and the
// names the settings allow.
bool WebServer::Impl::hostAllowed(MHD_Connection* connection, int32_t fd) const {
  const char* value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Host");
  if (value == nullptr) return false;
  std::string host = lowerCase(value);
  const std::string withPort = ":" + std::to_string(port);
  if (host.ends_with(withPort)) host.resize(host.size() - withPort.size());
  uint32_t local = 0;
  if (fd < 0 || !platSocketLocalAddress(fd, &local, nullptr)) return false;
  if (host == addressText(local)) return true;
  if ((local >> 24) == 127 && host == "localhost") return true;
  return std::any_of(settings.hostNames.begin(), settings.hostNames.end(),
                     [&](const std::string& name) { return lowerCase(name) == host; });
}

MHD_Result WebServer::Impl::answer(MHD_Connection* connection, const WebReply& reply) {
  MHD_Response* response =
      MHD_create_response_from_buffer(reply.body.size(), const_cast<char*>(reply.body.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  // The page may load only what this server serves.
  MHD_add_response_header(response, "Content-Security-Policy", "default-src 'self'");
  MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
  MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
  MHD_add_response_header(response, "Cache-Control", "no-store");
  MHD_add_response_header(response, "Content-Type", reply.contentType.c_str());
  for (const auto& [name, text] : reply.headers) MHD_add_response_header(response, name.c_str(), text.c_str());
  const MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(reply.status), response);
  MHD_destroy_response(response);
  return queued;
}

MHD_Result WebServer::Impl::handle(MHD_Connection* connection, const char* url, const char* method,
                                   const char* upload, size_t* uploadSize, void** state) {
  auto* request = static_cast<Request*>(*state);
  if (request == nullptr) {
    // The head is whole: its deadline no longer runs.
    int32_t fd = -1;
    {
      std::lock_guard<std::mutex> lock(headMutex);
      const auto found = heads.find(connection);
      if (found != heads.end()) {
        found->second.reading = false;
        fd = found->second.fd;
      }
    }
    request = new Request;
    *state = request;
    const std::string verb = method;
    if (MHD_get_connection_values(connection, MHD_HEADER_KIND, nullptr, nullptr) > WEB_MAX_HEADER_LINES) {
      return answer(connection, errorReply(431));
    }
    if (!hostAllowed(connection, fd)) return answer(connection, errorReply(403));
    const std::string lookUp = verb == "HEAD" ? "GET" : verb;
    if (routes.count({lookUp, url}) == 0 && !(lookUp == "GET" && std::strcmp(url, "/events") == 0)) {
      bool known = false;
      for (const auto& entry : routes) known = known || entry.first.second == url;
      if (!known && std::strcmp(url, "/events") != 0) return answer(connection, errorReply(404));
      WebReply refused = errorReply(405);
      std::string allow;
      for (const auto& entry : routes) {
        if (entry.first.second != url) continue;
        if (!allow.empty()) allow += ", ";
        allow += entry.first.first == "GET" ? "GET, HEAD" : entry.first.first;
      }
      refused.headers.push_back({"Allow", allow.empty() ? "GET, HEAD" : allow});
      return answer(connection, refused);
    }
    if (verb != "POST") {
      if (std::strcmp(url, "/events") == 0) return startStream(connection);
      return answer(connection, routes[{lookUp, url}](WebRequest{verb, url, {}, {}}));
    }
    return MHD_YES;  // the body comes in the calls that follow
  }
  if (*uploadSize != 0) {
    if (request->body.size() + *uploadSize > WEB_MAX_BODY) request->tooLarge = true;
    if (!request->tooLarge) request->body.append(upload, *uploadSize);
    *uploadSize = 0;
    return MHD_YES;
  }
  if (request->tooLarge) return answer(connection, errorReply(413));
  WebRequest whole{method, url, {}, request->body};
  MHD_get_connection_values(
      connection, MHD_HEADER_KIND,
      [](void* cls, MHD_ValueKind, const char* key, const char* value) {
        static_cast<WebRequest*>(cls)->headers[lowerCase(key)] = value != nullptr ? value : "";
        return MHD_YES;
      },
      &whole);
  return answer(connection, routes[{"POST", url}](whole));
}

MHD_Result WebServer::Impl::startStream(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  uint32_t client = 0;
  if (info != nullptr) platSocketPeerAddress(info->connect_fd, &client, nullptr);
  auto* stream = new Stream;
  stream->server = this;
  stream->connection = connection;
  stream->client = client;
  stream->fd = info != nullptr ? info->connect_fd : -1;
  stream->movedNs = platMonotonicNs();
  {
    std::lock_guard<std::mutex> lock(feedMutex);
    int32_t& fromClient = streamsFrom[client];
    if (static_cast<int32_t>(streams.size()) >= WEB_MAX_STREAMS || fromClient >= kStreamsPerAddress || closing) {
      if (fromClient == 0) streamsFrom.erase(client);
      delete stream;
      WebReply busy = errorReply(503);
      busy.headers.push_back({"Retry-After", "2"});
      busy.headers.push_back({"Connection", "close"});
      return answer(connection, busy);
    }
    ++fromClient;
    stream->seen = seq > 0 ? seq - 1 : 0;
    streams.push_back(stream);
  }
  MHD_Response* response = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, kStreamBlock, onStreamRead, stream,
                                                             onStreamFree);
  if (response == nullptr) {
    endStream(stream);
    return MHD_NO;
  }
  MHD_add_response_header(response, "Content-Type", "text/event-stream");
  MHD_add_response_header(response, "Cache-Control", "no-store");
  MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
  // Its connection is free again as soon as the stream ends.
  MHD_add_response_header(response, "Connection", "close");
  const MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_OK, response);
  MHD_destroy_response(response);
  return queued;
}

// On the server's thread: the next bytes of the stream, or a suspension
// until the pump has more.
ssize_t WebServer::Impl::readStream(Stream& stream, char* buffer, size_t max) {
  std::lock_guard<std::mutex> lock(feedMutex);
  if (closing) return MHD_CONTENT_READER_END_WITH_ERROR;
  if (!stream.current || stream.offset == stream.current->size()) {
    stream.current.reset();
    stream.offset = 0;
    if (!stream.introduced) {
      stream.introduced = true;
      stream.current = std::make_shared<const std::string>(std::string("retry: ") + kRetryMs + "\n\n" + layout);
    } else if (!stream.ended) {
      // The next event after the one sent; one too far behind skips ahead.
      for (const Event& e : events) {
        if (e.seq <= stream.seen) continue;
        stream.current = e.text;
        stream.seen = e.seq;
        stream.ended = e.last;
        break;
      }
    }
    if (!stream.current) {
      if (stream.ended) return MHD_CONTENT_READER_END_OF_STREAM;
      stream.suspended = true;
      MHD_suspend_connection(stream.connection);
      return 0;
    }
  }
  const size_t n = std::min(max, stream.current->size() - stream.offset);
  std::memcpy(buffer, stream.current->data() + stream.offset, n);
  stream.offset += n;
  stream.movedNs = platMonotonicNs();
  return static_cast<ssize_t>(n);
}

void WebServer::Impl::endStream(Stream* stream) {
  {
    std::lock_guard<std::mutex> lock(feedMutex);
    streams.remove(stream);
    const auto from = streamsFrom.find(stream->client);
    if (from != streamsFrom.end() && --from->second <= 0) streamsFrom.erase(from);
  }
  delete stream;
}

// A new event for every stream; the suspended ones are resumed for it.
void WebServer::Impl::push(std::string text, bool last) {
  std::lock_guard<std::mutex> lock(feedMutex);
  ++seq;
  events.push_back({seq, std::make_shared<const std::string>(std::move(text)), last});
  if (events.size() > kFeedEvents) events.pop_front();
  const int64_t now = platMonotonicNs();
  for (Stream* stream : streams) {
    if (stream->suspended) {
      stream->suspended = false;
      stream->movedNs = now;
      MHD_resume_connection(stream->connection);
    } else if (!stream->dropped && now - stream->movedNs > kStalledStreamMs * kNsPerMs && stream->fd >= 0) {
      // Shut, so the server finds the write failing and closes it.
      stream->dropped = true;
      platSocketShutdown(stream->fd);
    }
  }
}

// A head not whole by its deadline: its connection is shut, so the server
// closes it. Idle keep-alive connections go the same way.
void WebServer::Impl::sweepHeads() {
  const int64_t now = platMonotonicNs();
  std::lock_guard<std::mutex> lock(headMutex);
  for (auto& [connection, head] : heads) {
    if (!head.reading || now - head.sinceNs < WEB_HEAD_DEADLINE_MS * kNsPerMs || head.fd < 0) continue;
    head.reading = false;
    platSocketShutdown(head.fd);
  }
}

void WebServer::Impl::runPump() {
  LiveUpdate update;
  bool last = false;
  int64_t lastSentNs = platMonotonicNs();
  while (!last) {
    {
      std::unique_lock<std::mutex> lock(stopMutex);
      stopSignal.wait_for(lock, std::chrono::milliseconds(WEB_UPDATE_PERIOD_MS), [this] { return stopping; });
      last = stopping;
    }
    sweepHeads();
    const bool fresh = view.take(&update);
    const int64_t now = platMonotonicNs();
    if (fresh || last) {
      push(sseEvent("update", formatLiveUpdate(update)), last);
      lastSentNs = now;
    } else if (now - lastSentNs >= kHeartbeatMs * kNsPerMs) {
      // A comment now and then finds a page that went away.
      push(": \n\n", false);
      lastSentNs = now;
    }
  }
}

WebServer::WebServer(LiveView& view) : impl_(std::make_unique<Impl>(view)) { impl_->setRoutes(); }

WebServer::~WebServer() { stop(); }

void WebServer::route(const std::string& method, const std::string& path, WebRoute handler) {
  impl_->routes[{method, path}] = std::move(handler);
}

bool WebServer::start(const WebServerSettings& settings, std::string* error) {
  Impl& s = *impl_;
  s.settings = settings;
  const std::string where = settings.address + ":" + std::to_string(settings.port);
  PlatSocketAddress address{};
  if (!socketAddress(settings.address, settings.port, &address)) {
    *error = "cannot listen on " + where + ": not an IPv4 address";
    return false;
  }
  // Exactly this address and port: a second server on it is refused.
  s.listening = platSocketCreate();
  if (s.listening < 0 || !platSocketSetReuseAddress(s.listening) || !platSocketBind(s.listening, &address) ||
      !platSocketListen(s.listening, platSocketMaxBacklog()) ||
      !platSocketLocalAddress(s.listening, nullptr, nullptr)) {
    const int why = errno;
    if (s.listening >= 0) platSocketClose(s.listening);
    s.listening = -1;
    *error = "cannot listen on " + where + ": " + std::strerror(why);
    return false;
  }
  uint16_t bound = 0;
  platSocketLocalAddress(s.listening, nullptr, &bound);
  s.port = bound;
  // Every connection is a descriptor: as many as the process may have.
  const int64_t descriptors = platRaiseDescriptorLimit();
  const int64_t connections =
      std::clamp<int64_t>(descriptors - kReservedDescriptors, WEB_MAX_PER_ADDRESS, WEB_MAX_CONNECTIONS);
  s.daemon = MHD_start_daemon(
      MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME, 0, nullptr, nullptr, &Impl::onRequest, &s,
      MHD_OPTION_LISTEN_SOCKET, static_cast<MHD_socket>(s.listening), MHD_OPTION_CONNECTION_LIMIT,
      static_cast<unsigned>(connections), MHD_OPTION_PER_IP_CONNECTION_LIMIT, static_cast<unsigned>(WEB_MAX_PER_ADDRESS),
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(WEB_CONNECTION_MEMORY), MHD_OPTION_CONNECTION_TIMEOUT,
      kIdleSeconds, MHD_OPTION_NOTIFY_CONNECTION, &Impl::onConnection, &s, MHD_OPTION_NOTIFY_COMPLETED,
      &Impl::onCompleted, &s, MHD_OPTION_END);
  if (s.daemon == nullptr) {
    const int why = errno;
    platSocketClose(s.listening);
    s.listening = -1;
    *error = "cannot listen on " + where + ": the web server did not start" +
             (why != 0 ? std::string(": ") + std::strerror(why) : std::string());
    return false;
  }
  s.running = true;
  s.pump = std::thread([&s] { s.runPump(); });
  return true;
}

std::string WebServer::url() const {
  return "http://" + impl_->settings.address + ":" + std::to_string(impl_->port) + "/";
}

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
  // No new connection from here; the listening socket is ours to close.
  MHD_quiesce_daemon(s.daemon);
  // The streams send the last update and end; a page that does not read
  // is not waited for long.
  const int64_t until = platMonotonicNs() + kDrainWaitMs * kNsPerMs;
  auto open = [&s] {
    std::lock_guard<std::mutex> lock(s.feedMutex);
    return !s.streams.empty();
  };
  while (open() && platMonotonicNs() < until) platSleepMs(10);
  // The rest end at once; none may stay suspended when the server stops.
  {
    std::lock_guard<std::mutex> lock(s.feedMutex);
    s.closing = true;
    for (Impl::Stream* stream : s.streams) {
      if (!stream->suspended) continue;
      stream->suspended = false;
      MHD_resume_connection(stream->connection);
    }
  }
  const int64_t ended = platMonotonicNs() + kDrainWaitMs * kNsPerMs;
  while (open() && platMonotonicNs() < ended) platSleepMs(10);
  MHD_stop_daemon(s.daemon);
  s.daemon = nullptr;
  platSocketClose(s.listening);
  s.listening = -1;
}

}  // namespace chnhost
