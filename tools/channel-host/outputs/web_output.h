// The live view of the run in the browser (--web): the web server and the
// view it reads, fed from the model on the host's cycle under a short lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tools/channel-host/outputs/run_output.h"
#include "tools/channel-host/web/live.h"
#include "tools/channel-host/web/web_server.h"

namespace chnhost {

class WebOutput : public RunOutput {
 public:
  // Serves on the settings' address and port (port 0: one the system picks).
  explicit WebOutput(WebServerSettings settings) : settings_(std::move(settings)) {}
  // Listens and says where ("channel-host: live view on http://...");
  // false with *error set ("cannot listen on ...").
  bool start(const RunModel& model, const SayLine& say, std::string* error) override;
  void cycle(const RunModel& model) override;
  void status(const RunModel& model) override;
  // Every page gets the last status with the drivers' ends, then the
  // server stops.
  void end(const RunModel& model) override;
  bool recentreAsked() override;
  // "http://127.0.0.1:8080/", once started.
  std::string url() const;

 private:
  WebServerSettings settings_;
  std::unique_ptr<LiveView> view_;
  std::unique_ptr<WebServer> server_;
};

}  // namespace chnhost
