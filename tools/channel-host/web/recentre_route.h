// The page's one request that changes the run: POST /recentre, the button
// that makes the live outputs' centre the pose now. Only the page itself can
// make it: the server takes only requests that name it as their Host, and
// this route only those that come from the page's own origin and carry the
// run's token, which the page reads from its event stream's layout (another
// site's page cannot read that stream: it is served without any
// cross-origin grant).
#pragma once

#include <string>

#include "tools/channel-host/web/live.h"
#include "tools/channel-host/web/web_server.h"

namespace chnhost {

constexpr const char* WEB_RECENTRE_PATH = "/recentre";

// 32 hex digits from the system's random source, made once a run.
std::string makeRunToken();

// Whether a POST is the page's own: its Origin is http://HOST for the
// request's Host, a Sec-Fetch-Site it sends is same-origin, and its token
// (X-Run-Token) is the run's.
bool recentreRequestAllowed(const std::string& origin, const std::string& fetchSite, const std::string& host,
                            const std::string& givenToken, const std::string& runToken);

// The route: 204 with the recentre asked of the view, or 403.
WebRoute recentreRoute(LiveView& view);

}  // namespace chnhost
