#include "server/server.h"

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "config/flags.h"
#include "config/strict_check.h"
#include "log/log.h"
#include "log/output.h"
#include "log/setup.h"
#include "server/service_notify.h"
#include "server/signals.h"

namespace qm::server {

Server::Server(std::string name, std::string version, config::Config common_config,
               std::shared_ptr<metrics::MetricsRegistry> registry)
    : Name(std::move(name)),
      Version(std::move(version)),
      CommonConfig(std::move(common_config)),
      promReg(std::move(registry)) {}

qm::Error Server::SetUp() {
  config::ParseCommandLine();
  if (qm::Error err = config::EnforceConfigFlags()) {
    log::Error("SetUp error: {}", err.message());
    return err;
  }
  loadConfig();
  if (qm::Error err = setupLog()) {
    log::Error("SetUp error: {}", err.message());
    return err;
  }
  if (qm::Error err = setupHttpServer()) {
    log::Error("SetUp error: {}", err.message());
    return err;
  }
  if (qm::Error err = config::Unpack(config::flags().config, ExporterConfig)) {
    log::Error("Failed to unpack config: {}", err.message());
    log::Info("Use default config");
  }
  log::Info("Using command-line parameters to override configuration parameters");
  ExporterConfig.ScrapeUri = config::flags().scrape_uri;
  return {};
}

void Server::loadConfig() { config::LoadConfig(config::flags().config, CommonConfig); }

qm::Error Server::setupLog() { return log::SetupFileLog(CommonConfig.Logging); }

qm::Error Server::Run() {
  // Wait until the handlers are in place, so that a signal from now on always stops gracefully.
  auto registered = std::make_shared<std::promise<void>>();
  std::future<void> ready = registered->get_future();
  std::thread([this, registered] {
    HandleSignals([this] { Exit(); }, [registered] { registered->set_value(); });
  }).detach();
  ready.wait();
  log::Info("{} sucessfully setup. SetUp running.", Name);
  log::Info("Runing  {}", Name);
  qm::Error err = server->ListenAndServe();
  if (err == http::Listener::ErrServerClosed()) return {};
  log::Error("ListenAndServe Error: {}\n", err.message());
  return err;
}

void Server::Exit() {
  std::call_once(callback, [this] { ExitSignal.Fire(); });
}

void Server::SetError(qm::Error error) {
  std::lock_guard lock(error_mu_);
  Error = std::move(error);
}

qm::Error Server::GetError() const {
  std::lock_guard lock(error_mu_);
  return Error;
}

void Server::Stop() {
  NotifyStopping();
  log::Info("Stopping Server");
  log::LogOutput("Shutting down server...");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  qm::Error err = server ? server->Shutdown(deadline) : qm::Error();
  if (!err) {
    log::Info("Server gracefully stopped");
  } else if (err == http::Listener::ErrDeadlineExceeded() ||
             std::chrono::steady_clock::now() >= deadline) {
    log::Warn("Server shutdown timed out");
  } else {
    log::Error("Server Shutdown Error: {}", err.message());
  }
}

void Server::Use(std::vector<HandlerFunc> steps) {
  for (auto& step : steps) handlers.push_back(std::move(step));
}

}  // namespace qm::server
