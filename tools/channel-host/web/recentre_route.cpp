// The recentre request's checks and the run's token.
#include "tools/channel-host/web/recentre_route.h"

#include <cstdio>
#include <random>

namespace chnhost {

// Decides whether a recentre request comes from the run's own page and, if so, leaves the wish
// with the LiveView for the host's cycle to pick up. The token made here joins four random words
// of eight zero-padded hex digits each; the view hands it to the page, which must send it back.
std::string makeRunToken() {
  std::random_device source;
  std::string token;
  for (int i = 0; i < 4; ++i) {
    char part[9];
    std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(source()));
    token += part;
  }
  return token;
}

bool recentreRequestAllowed(const std::string& origin, const std::string& fetchSite, const std::string& host,
                            const std::string& givenToken, const std::string& runToken) {
  if (host.empty() || origin != "http://" + host) return false;
  if (!fetchSite.empty() && fetchSite != "same-origin") return false;
  // The loop below indexes givenToken by runToken's length, so the sizes must match first.
  if (givenToken.size() != runToken.size()) return false;
  // Every character compared, so the time taken tells nothing of the token.
  unsigned differ = 0;
  for (size_t i = 0; i < runToken.size(); ++i) differ |= static_cast<unsigned char>(givenToken[i] ^ runToken[i]);
  return differ == 0;
}

// The handler keeps a reference, so the view must outlive the route.
WebRoute recentreRoute(LiveView& view) {
  return [&view](const WebRequest& request) {
    const auto header = [&request](const char* name) {
      const auto found = request.headers.find(name);
      return found == request.headers.end() ? std::string() : found->second;
    };
    WebReply reply;
    if (!recentreRequestAllowed(header("origin"), header("sec-fetch-site"), header("host"), header("x-run-token"),
                                view.runToken())) {
      reply.status = 403;
      reply.body = "403 Forbidden\n";
      return reply;
    }
    view.askRecentre();
    reply.status = 204;
    return reply;
  };
}

}  // namespace chnhost
