// Server: the one central service object. It owns the process's one event loop, runs the start-up
// steps in their fixed order, serves HTTP on the loop until the exit fires, and shuts the listener
// down gracefully.
//
// Thread-safety: everything runs on the main thread, which runs the loop: start-up writes the
// fields, the loop's handlers only read them. Exit may be called from any thread.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "config/config.h"
#include "context/scrape.h"
#include "error/error.h"
#include "http/listener.h"
#include "http/message.h"
#include "metrics/registry.h"
#include "server/request.h"
#include "server/scrape_queue.h"
#include "server/signals.h"
#include "server/web_setup.h"

namespace qm::server {

// The service: it wires every subsystem at start-up, serves, and shuts down.
class Server {
 public:
  Server(std::string name, std::string version, config::Config common_config);

  // Start-up: command line, configuration pass, log setup, HTTP setup, settings pass, scrape-URI
  // override. A failure of log or HTTP setup is returned; everything else is logged.
  qm::Error SetUp();
  // Starts watching for signals, then binds and serves on the loop; done is called on the loop
  // when the listener stops: with nothing when Stop shut it down, else with the listener's error.
  void Run(std::function<void(qm::Error)> done);
  // Fires the exit; only the first call does anything.
  void Exit();
  // Runs the loop until the exit has fired.
  void WaitForExit();
  // Graceful shutdown of the listener with a one-second deadline, running the loop meanwhile.
  void Stop();

  void SetError(qm::Error error) { Error = std::move(error); }
  qm::Error GetError() const { return Error; }

  // The metrics path: the middleware chain, then the exposition, deferred to the scrape queue.
  void ServeHTTP(const http::Request& request, http::Response& response) const;
  // The collectors the metrics path exposes; registered during start-up, before Run.
  metrics::Registry& registry() { return registry_; }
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
  // On the scrape queue's thread: gathers the registry for the scrape and finishes its answer.
  void serveScrape(const http::AnswerLater& later, Scrape scrape) const;

  // Runs the loop until cond holds; the loop never runs out of work while the Server lives.
  // Every connection ends on its own when memory runs out while serving it; memory that runs out
  // anywhere else costs the step that needed it, and the loop goes on.
  template <class Cond>
  void runUntil(const Cond& cond) {
    while (!cond()) {
      try {
        loop_.run_one();
      } catch (const std::bad_alloc&) {
        traceOutOfMemoryInLoop();
      }
    }
  }
  static void traceOutOfMemoryInLoop() noexcept;

  // First, so that it outlives everything that posts to it or waits on it.
  boost::asio::io_context loop_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> busy_{
      loop_.get_executor()};
  metrics::Registry registry_;
  std::vector<HandlerFunc> handlers;
  std::atomic<bool> ExitSignal{false};
  qm::Error Error;
  SignalWatcher signals_{loop_};
  std::unique_ptr<http::Listener> server;
  WebSecurity web_;  // from --web.config.file: TLS, basic auth, security headers
  // Last, so that it goes first: a scrape it drops ends its connection while the listener and
  // the registry are still there.
  mutable ScrapeQueue scrapes_;
};

}  // namespace qm::server
