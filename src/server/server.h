// Server: the one central service object. It runs the start-up steps in their fixed order, serves
// HTTP until the exit event fires, and shuts the listener down gracefully.
//
// Thread-safety: every field but the exit event, its guard and the recorded error is written on
// the main thread during start-up and only read afterwards. Exit may be called from any task.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/config.h"
#include "http/listener.h"
#include "http/message.h"
#include "metrics/registry.h"
#include "server/request.h"
#include "server/web_setup.h"
#include "error/error.h"
#include "util/event.h"

namespace qm::server {

// The service: it wires every subsystem at start-up, serves, and shuts down.
class Server {
 public:
  Server(std::string name, std::string version, config::Config common_config,
         std::shared_ptr<metrics::MetricsRegistry> registry);

  // Start-up: command line, configuration pass, log setup, HTTP setup, settings pass, scrape-URI
  // override. A failure of log or HTTP setup is returned; everything else is logged.
  qm::Error SetUp();
  // Starts the signal task, then binds and serves until the listener stops. Success when Stop
  // shut it down.
  qm::Error Run();
  // Fires the exit event; only the first call does anything.
  void Exit();
  // Graceful shutdown of the listener with a one-second deadline.
  void Stop();

  // Waits until the exit event has fired.
  void WaitForExit() { ExitSignal.Wait(); }
  void SetError(qm::Error error);
  qm::Error GetError() const;

  // The metrics path: the middleware chain, then the exposition.
  void ServeHTTP(const http::Request& request, http::Response& response) const;
  // Appends middleware steps.
  void Use(std::vector<HandlerFunc> steps);

  const std::string Name;
  const std::string Version;
  config::Config CommonConfig;
  config::Settings ExporterConfig;

 private:
  void loadConfig();
  qm::Error setupLog();
  qm::Error setupHttpServer();
  void healthzHandler(const http::Request& request, http::Response& response) const;

  std::shared_ptr<metrics::MetricsRegistry> promReg;
  std::vector<HandlerFunc> handlers;
  OneShotEvent ExitSignal;
  std::once_flag callback;
  mutable std::mutex error_mu_;
  qm::Error Error;
  std::unique_ptr<http::Listener> server;
  WebSecurity web_;  // from --web.config.file: TLS, basic auth, security headers
};

}  // namespace qm::server
