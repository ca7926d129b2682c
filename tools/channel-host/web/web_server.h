// channel-host's live view in the browser: a small web server for one page
// (embedded in the program, nothing from outside) and the Server-Sent
// Events that carry the run's updates to it. It holds on an open network:
// one thread serves every connection without blocking, each with bounded
// memory, a deadline on its request head and a cap per client address, so
// slow or idle clients cannot keep a viewer from the page.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tools/channel-host/web/live.h"

namespace chnhost {

// How often the page is sent an update: the rate of a display, whatever
// the run's.
constexpr int64_t WEB_UPDATE_PERIOD_MS = 40;
// The page streams served at once; one more is told to come back later.
constexpr int32_t WEB_MAX_STREAMS = 3000;
// Connections at once, in all and from one client address.
constexpr int32_t WEB_MAX_CONNECTIONS = 4000;
constexpr int32_t WEB_MAX_PER_ADDRESS = 64;
// A request head (its line and headers) must have come whole by then.
constexpr int64_t WEB_HEAD_DEADLINE_MS = 5000;
// A connection's memory for its request head, and the headers a request may have.
constexpr int32_t WEB_CONNECTION_MEMORY = 16 * 1024;
constexpr int32_t WEB_MAX_HEADER_LINES = 64;
// The longest request body (a POST's).
constexpr size_t WEB_MAX_BODY = 4096;

// A request as a route sees it: header names in lower case.
struct WebRequest {
  std::string method;  // "GET", "HEAD", "POST"
  std::string path;
  std::map<std::string, std::string> headers;
  std::string body;
};

struct WebReply {
  int status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // besides the ones every reply has
};

// A route's answer to one request (called on the server's thread: keep it short).
using WebRoute = std::function<WebReply(const WebRequest&)>;

struct WebServerSettings {
  std::string address = "127.0.0.1";
  int32_t port = 0;  // 0: one the system picks
  // The names a page on another address than loopback may be asked for by
  // (the Host header); the address the request came to counts always.
  std::vector<std::string> hostNames;
};

class WebServer {
 public:
  explicit WebServer(LiveView& view);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // A route of one method ("GET" also answers HEAD, "POST") and path, set
  // before start; the page's files and /events are there already.
  void route(const std::string& method, const std::string& path, WebRoute handler);
  // Listens and serves from a thread of its own; false with *error set
  // ("cannot listen on ...").
  bool start(const WebServerSettings& settings, std::string* error);
  // "http://127.0.0.1:8080/"
  std::string url() const;
  // Sends every open page the last update, ends their streams and stops;
  // safe to call twice or without a start.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace chnhost
