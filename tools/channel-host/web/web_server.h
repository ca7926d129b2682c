// channel-host's live view in the browser: a small read-only web server
// for one page (embedded in the program, nothing from outside) and the
// Server-Sent Events that carry the run's updates to it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tools/channel-host/web/live.h"

namespace chnhost {

// How often the page is sent an update: the rate of a display, whatever
// the run's.
constexpr int64_t WEB_UPDATE_PERIOD_MS = 40;
// The page streams served at once; one more is told to come back later.
constexpr int32_t WEB_MAX_STREAMS = 32;

class WebServer {
 public:
  explicit WebServer(LiveView& view);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Listens on address:port (port 0: one the system picks) and serves from
  // threads of its own; false with *error set ("cannot listen on ...").
  bool start(const std::string& address, int32_t port, std::string* error);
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
