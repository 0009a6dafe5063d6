/*
 * Takes the service from start-up to exit. SetUp handles the command line and runs the set-up
 * steps, Run ties signals to Exit and starts the listener, and RunLoop blocks its caller on the
 * loop. Exit posts Stop to that loop, and the callback of the listener's shutdown stops it, which
 * lets RunLoop return. SetUp must have succeeded before Run, which dereferences the listener made
 * by setupHttpServer.
 */
#include "server/server.h"

#include <boost/asio/post.hpp>
#include <chrono>
#include <memory>
#include <new>
#include <optional>

#include "config/flags.h"
#include "config/strict_check.h"
#include "log/log.h"
#include "log/output.h"
#include "log/setup.h"
#include "log/trace.h"
#include "server/service_notify.h"

namespace qm::server {

Server::Server(std::string name, std::string version, config::Config common_config)
    : Name(std::move(name)), Version(std::move(version)), CommonConfig(std::move(common_config)) {}

SetUpOutcome Server::SetUp() {
  // An early exit carries no error, so an empty error alone does not mean ready to serve.
  if (std::optional<config::EarlyExit> exit = config::ParseCommandLine()) return {{}, exit};
  if (std::optional<config::EarlyExit> exit = config::RunConfigCheck()) return {{}, exit};
  qm::Error err = setUpSteps();
  if (err) log::Error("SetUp error: {}", err.message());
  return {err, std::nullopt};
}

qm::Error Server::setUpSteps() {
  if (qm::Error err = config::StrictConfigError()) return err;
  // Must precede the next two steps, which read CommonConfig.
  loadConfig();
  if (qm::Error err = setupLog()) return err;
  if (qm::Error err = setupHttpServer()) return err;
  unpackSettings();
  log::Info("Using command-line parameters to override configuration parameters");
  // Assigned after unpackSettings, so the flag's value replaces the one from the file.
  ExporterConfig.ScrapeUri = config::flags().scrape_uri;
  return {};
}

void Server::loadConfig() { config::LoadConfig(config::flags().config, CommonConfig); }

qm::Error Server::setupLog() { return log::SetupFileLog(CommonConfig.Logging); }

void Server::unpackSettings() {
  if (qm::Error err = config::Unpack(config::flags().config, ExporterConfig)) {
    log::Error("Failed to unpack config: {}", err.message());
    log::Info("Use default config");
  }
}

void Server::Run(std::function<void(qm::Error)> done) {
  // Registered before anything else, so that a signal from now on always stops gracefully.
  signals_.HandleSignals([this] { Exit(); });
  log::Info("{} sucessfully setup. SetUp running.", Name);
  log::Info("Runing  {}", Name);
  server->ListenAndServe([done = std::move(done)](qm::Error err) {
    if (err == http::Listener::ShutDownError()) return done({});
    log::Error("ListenAndServe Error: {}\n", err.message());
    done(std::move(err));
  });
}

void Server::Exit() {
  // A handler of its own: Exit may come from another thread, or from inside the listener's
  // completion, which the shutdown must not re-enter.
  if (!ExitSignal.exchange(true)) boost::asio::post(loop_, [this] { Stop(); });
}

void Server::RunLoop() {
  for (;;) {
    try {
      // An exception leaves the io_context unstopped, so run can be called again without a
      // restart. Exceptions other than bad_alloc leave RunLoop.
      loop_.run();
      return;
    } catch (const std::bad_alloc&) {
      traceOutOfMemoryInLoop();
    }
  }
}

void Server::Stop() {
  NotifyStopping();
  log::Info("Stopping Server");
  log::LogOutput("Shutting down server...");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  // Connections still busy at the deadline are abandoned with the loop.
  auto finished = [this, deadline](const qm::Error& err) {
    logShutdownOutcome(err, deadline);
    // Needed even when the listener has finished: busy_ still counts as work, so run would not
    // return by itself.
    loop_.stop();
  };
  if (server) {
    server->Shutdown(deadline, std::move(finished));
  } else {
    // Without a listener nothing else would call back, and RunLoop would keep waiting.
    finished({});
  }
}

void Server::logShutdownOutcome(const qm::Error& err,
                                std::chrono::steady_clock::time_point deadline) {
  // Any error that arrives at or after the deadline is logged as a time-out too, whatever its
  // kind.
  if (!err) {
    log::Info("Server gracefully stopped");
  } else if (err == http::Listener::DeadlineExceededError() ||
             std::chrono::steady_clock::now() >= deadline) {
    log::Warn("Server shutdown timed out");
  } else {
    log::Error("Server Shutdown Error: {}", err.message());
  }
}

// Called from RunLoop's catch block, where an exception thrown by the logging itself would end the
// loop.
void Server::traceOutOfMemoryInLoop() noexcept {
  try {
    log::Trace("http: out of memory outside any connection");
  } catch (...) {  // nothing more can be said without memory
  }
}

// Order matters: ServeHTTP runs the steps as appended and stops at the first that sets Error.
void Server::Use(std::vector<HandlerFunc> steps) {
  for (auto& step : steps) handlers.push_back(std::move(step));
}

}  // namespace qm::server
