// The live view as one of the run's outputs.
#include "tools/channel-host/outputs/web_output.h"

#include "tools/channel-host/web/recentre_route.h"

namespace chnhost {

// Serves the run's live view: start builds the view, then the server that reads it, and adds the
// recentre route before listening; cycle and status then publish the model into the view, so they
// need start to have run first.
bool WebOutput::start(const RunModel& model, const SayLine& say, std::string* error) {
  view_ = std::make_unique<LiveView>(model.dofs, makeRunToken());
  server_ = std::make_unique<WebServer>(*view_);
  server_->route("POST", WEB_RECENTRE_PATH, recentreRoute(*view_));
  if (!server_->start(settings_, error)) {
    // Without a server, end does nothing and url gives an empty string.
    server_.reset();
    return false;
  }
  say("channel-host: live view on " + server_->url());
  return true;
}

void WebOutput::cycle(const RunModel& model) { view_->publishCycle(model); }

void WebOutput::status(const RunModel& model) { view_->publishStatus(model); }

void WebOutput::end(const RunModel& model) {
  if (!server_) return;
  view_->publishStatus(model);
  server_->stop();
}

std::string WebOutput::url() const { return server_ ? server_->url() : ""; }

// Before start there is no view, and the answer is false.
bool WebOutput::recentreAsked() { return view_ && view_->takeRecentreAsked(); }

}  // namespace chnhost
