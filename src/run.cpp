#include "run.h"

#include <memory>

#include "collector/proftpd.h"
#include "collector/registry.h"
#include "collector/scoreboard_source.h"
#include "config/flags.h"
#include "log/log.h"
#include "log/setup.h"
#include "metrics/registry.h"
#include "process/child_guard.h"
#include "server/server.h"
#include "systemlog/system_log_collector.h"
#include "transfers/transfer_collector.h"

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

RunOutcome Run(const std::string& name, const std::string& version) {
  log::InitDefaultLog();
  const std::string effective_version = version.empty() ? DefaultVersion : version;
  auto registry = std::make_shared<metrics::MetricsRegistry>();
  server::Server server(name, effective_version, config::defaultCommonConfig(), registry);
  log::Info("{} version: {}\n", server.Name, server.Version);

  const server::SetUpOutcome setup = server.SetUp();
  if (setup.early_exit) return {setup.early_exit->status, {}};
  if (setup.error) {
    // SetUp logged the failure where it gave up; the run function reports it again as its own.
    log::Error("SetUp error: {}", setup.error.message());
    return {1, setup.error};
  }
  kProftpdCollector->SetParseTraces(config::flags().scrape_traces);
  // Only now is the flag known, and no scrape has started yet.
  if (!config::flags().scoreboard_file.empty()) {
    collector::ScoreboardSource::Attach(
        *kProftpdCollector,
        std::make_shared<collector::ScoreboardSource>(config::flags().scoreboard_file));
  }
  // Only now is the flag known; the file is opened at its end before the first scrape.
  if (!config::flags().transfer_log.empty()) {
    collector::collectorRegistry().Register(transfers::NewTransferCollector(
        config::flags().transfer_log, config::flags().scrape_traces));
  }
  if (!config::flags().system_log.empty()) {
    collector::collectorRegistry().Register(systemlog::NewSystemLogCollector(
        config::flags().system_log, config::flags().scrape_traces));
  }
  server.Run([&server](qm::Error err) {
    if (err) {
      log::Error("Run error: {}", err.message());
      server.SetError(std::move(err));
    }
    server.Exit();
  });

  // Until a signal or the listener's end calls Exit, and Exit's graceful shutdown completes.
  server.RunLoop();
  log::Info("Exit exporter server completed");
  // A scrape still hung in ftpwho when the shutdown deadline passed holds the blocking-work
  // thread, which the Server joins as it goes: end the child first.
  KillRunningChildren();
  const qm::Error err = server.GetError();
  return {err ? 1 : 0, err};
}

}  // namespace qm
