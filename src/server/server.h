// Server: the one central service object. It owns the process's one event loop, runs the start-up
// steps in their fixed order, serves HTTP on the loop, and on the first Exit shuts the listener
// down gracefully; the shutdown's completion stops the loop, and RunLoop returns.
//
// Thread-safety: everything runs on the main thread, which runs the loop: start-up writes the
// fields, the loop's handlers only read them. Exit may be called from any thread.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/flags.h"
#include "error/error.h"
#include "http/listener.h"
#include "http/message.h"
#include "metrics/registry.h"
#include "metrics/scrape.h"
#include "server/request.h"
#include "server/scrape_queue.h"
#include "server/signals.h"
#include "server/web_setup.h"

namespace qm::server {

// How start-up ended: ready to serve when neither member is set.
struct SetUpOutcome {
  qm::Error error;  // the step that failed, logged as "SetUp error: <text>"
  // The process is to end at once (a help text, a refused command line, --check_config).
  std::optional<config::EarlyExit> early_exit;
};

// The service: it wires every subsystem at start-up, serves, and shuts down.
class Server {
 public:
  Server(std::string name, std::string version, config::Config common_config);

  // Start-up: command line, configuration pass, log setup, HTTP setup, settings pass, scrape-URI
  // override. A failure of log or HTTP setup (or of --strict_config) is returned; everything else
  // is logged.
  SetUpOutcome SetUp();
  // Starts watching for signals (the first SIGINT or SIGTERM calls Exit), then binds and serves
  // on the loop; done is called on the loop when the listener stops: with nothing when Stop shut
  // it down, else with the listener's error.
  void Run(std::function<void(qm::Error)> done);
  // Starts the graceful shutdown (Stop) on the loop; only the first call does anything.
  void Exit();
  // Runs the loop on the calling thread until the shutdown that Exit started has completed.
  // Every connection ends on its own when memory runs out while serving it; memory that runs out
  // anywhere else costs the step that needed it, and the loop goes on.
  void RunLoop();

  void SetError(qm::Error error) { Error = std::move(error); }
  qm::Error GetError() const { return Error; }

  // The metrics path: the middleware chain, then the exposition, deferred to the scrape queue.
  void ServeHTTP(const http::Request& request, http::Response& response) const;
  // The collectors the metrics path exposes; registered during start-up, before Run.
  metrics::Registry& registry() { return promReg; }
  // Appends middleware steps.
  void Use(std::vector<HandlerFunc> steps);

  const std::string Name;
  const std::string Version;
  config::Config CommonConfig;
  config::Settings ExporterConfig;

 private:
  // The start-up steps after the command line, in order, up to the first that fails.
  qm::Error setUpSteps();
  void loadConfig();
  qm::Error setupLog();
  qm::Error setupHttpServer();
  void unpackSettings();
  // The health check for a server of that name.
  static http::Handler healthzHandler(const std::string& name);
  // On the scrape queue's thread: gathers the registry for the scrape and finishes its answer.
  void serveScrape(const http::LaterAnswer& later, Scrape scrape) const;

  // Graceful shutdown of the listener with a one-second deadline, on the loop; its outcome is
  // logged and stops the loop.
  void Stop();
  static void logShutdownOutcome(const qm::Error& err,
                                 std::chrono::steady_clock::time_point deadline);
  static void traceOutOfMemoryInLoop() noexcept;

  // First, so that it outlives everything that posts to it or waits on it.
  boost::asio::io_context loop_{1};
  // The loop never runs out of work while the Server lives: only the shutdown's end stops it.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> busy_{
      loop_.get_executor()};
  metrics::Registry promReg;
  std::vector<HandlerFunc> handlers;
  std::atomic<bool> ExitSignal{false};  // set by the first Exit
  qm::Error Error;
  SignalWatcher signals_{loop_};
  std::unique_ptr<http::Listener> server;
  WebSecurity web_;  // from --web.config.file: TLS, basic auth, security headers
  // Last, so that it goes first: a scrape it drops ends its connection while the listener and
  // the registry are still there.
  mutable ScrapeQueue scrapes_;
};

}  // namespace qm::server
