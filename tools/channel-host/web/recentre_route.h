// The page's one request that changes the run: POST /recentre, the button
// that makes the live outputs' centre the pose now. Only the page itself can
// make it: the request names this server as its Host (checked before any
// route), comes from the page's own origin, and carries the run's token,
// which the page reads from its event stream (another site's page cannot
// read that stream: it is served without any cross-origin grant).
#pragma once

#include <string>

namespace chnhost {

constexpr const char* WEB_RECENTRE_PATH = "/recentre";
constexpr const char* WEB_TOKEN_HEADER = "X-Run-Token";

// 32 hex digits from the system's random source, made once a run.
std::string makeRunToken();

// The event that gives the page the token: "event: run\ndata: {"token":"..."}\n\n".
std::string runTokenEvent(const std::string& token);

// Whether a POST is the page's own: its Origin is http://HOST for the
// request's Host, a Sec-Fetch-Site it sends is same-origin, and its token is
// the run's.
bool recentreRequestAllowed(const std::string& origin, const std::string& fetchSite, const std::string& host,
                            const std::string& givenToken, const std::string& runToken);

}  // namespace chnhost
