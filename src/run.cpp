#include "run.h"

#include <memory>
#include <thread>

#include "collector/proftpd.h"
#include "collector/registry.h"
#include "config/flags.h"
#include "log/log.h"
#include "log/setup.h"
#include "metrics/registry.h"
#include "server/server.h"

namespace qm {
namespace {

// The ProFTPD collector joins the collector registry during static initialisation, before the
// command line is parsed: the --config.file value it receives is therefore still empty.
const std::shared_ptr<collector::Exporter> kProftpdCollector = [] {
  std::shared_ptr<collector::Exporter> exporter =
      collector::NewExporter(config::flags().config_file);
  collector::collectorRegistry().Register(exporter);
  return exporter;
}();

}  // namespace

qm::Error Run(const std::string& name, const std::string& version) {
  log::InitDefaultLog();
  const std::string effective_version = version.empty() ? DefaultVersion : version;
  auto registry = std::make_shared<metrics::MetricsRegistry>();
  // The Server lives until the process ends: the listener, signal and connection tasks hold it.
  auto* server =
      new server::Server(name, effective_version, config::defaultCommonConfig(), registry);
  log::Info("{} version: {}\n", server->Name, server->Version);

  if (qm::Error err = server->SetUp()) {
    log::Error("SetUp error: {}", err.message());
    return err;
  }
  kProftpdCollector->SetParseTraces(config::flags().scrape_traces);
  std::thread([server] {
    if (qm::Error err = server->Run()) {
      log::Error("Run error: {}", err.message());
      server->SetError(err);
    }
    server->Exit();
  }).detach();

  server->WaitForExit();
  server->Stop();
  log::Info("Exit exporter server completed");
  return server->GetError();
}

}  // namespace qm
