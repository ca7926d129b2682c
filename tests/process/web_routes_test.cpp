// The live view's server with a route of its own, in this process: a POST
// reaches its handler with its body and headers, a body over the cap is
// refused before the handler, and the route's path answers other methods
// with 405 and its Allow. Real sockets on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "tools/channel-host/web/live.h"
#include "tools/channel-host/web/web_server.h"

namespace {

// One request on a fresh connection to 127.0.0.1:port, and the whole answer.
std::string askOnce(int port, const std::string& text) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size())) {
    char buffer[4096];
    for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) got.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return got;
}

std::string post(int port, const std::string& body) {
  return "POST /recentre HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nOrigin: http://127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         body;
}

TEST(WebRoutes, APostReachesItsRouteWithItsBodyWithinTheCapAndOtherMethodsGet405) {
  chnhost::LiveView view({});
  chnhost::WebServer server(view);
  server.route("POST", "/recentre", [](const chnhost::WebRequest& r) {
    return chnhost::WebReply{200, "text/plain; charset=utf-8", r.method + " " + r.body + " from " + r.headers.at("origin"),
                             {{"X-Route", "recentre"}}};
  });
  std::string error;
  ASSERT_TRUE(server.start({"127.0.0.1", 0, {}}, &error)) << error;
  const std::string url = server.url();
  const int port = std::stoi(url.substr(url.rfind(':') + 1));

  const std::string done = askOnce(port, post(port, "now"));
  EXPECT_EQ(done.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << done;
  EXPECT_NE(done.find("\r\nX-Route: recentre\r\n"), std::string::npos) << done;
  EXPECT_TRUE(done.ends_with("\r\n\r\nPOST now from http://127.0.0.1")) << done;

  const std::string large = askOnce(port, post(port, std::string(chnhost::WEB_MAX_BODY + 1, 'x')));
  EXPECT_EQ(large.rfind("HTTP/1.1 413 ", 0), 0u) << large.substr(0, 200);

  const std::string get = askOnce(
      port, "GET /recentre HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(get.rfind("HTTP/1.1 405 ", 0), 0u) << get.substr(0, 200);
  EXPECT_NE(get.find("\r\nAllow: POST\r\n"), std::string::npos) << get.substr(0, 300);
  server.stop();
}

}  // namespace
