#include "run.h"

#include <memory>

#include "collector/proftpd.h"
#include "collector/scoreboard_source.h"
#include "config/flags.h"
#include "log/log.h"
#include "log/setup.h"
#include "metrics/registry.h"
#include "process/child_guard.h"
#include "server/server.h"
#include "state/state_store.h"
#include "systemlog/system_log_collector.h"
#include "transfers/transfer_collector.h"

namespace qm {
namespace {

// The collectors of the metrics path, once the command line is known and before the first scrape.
// --config.file is accepted and read by nothing.
void RegisterCollectors(metrics::Registry& registry) {
  const config::Flags& flags = config::flags();
  std::shared_ptr<collector::Exporter> proftpd = collector::NewExporter();
  proftpd->SetParseTraces(flags.scrape_traces);
  if (!flags.scoreboard_file.empty()) {
    collector::ScoreboardSource::Attach(
        *proftpd, std::make_shared<collector::ScoreboardSource>(flags.scoreboard_file));
  }
  registry.Register(std::move(proftpd));
  // Read only when a log is followed: without one there is nothing to keep.
  std::shared_ptr<state::StateStore> store;
  if (!flags.state_file.empty() && (!flags.transfer_log.empty() || !flags.system_log.empty())) {
    store = std::make_shared<state::StateStore>(flags.state_file);
  }
  // Each log is opened here, before the first scrape: at its end, or where the state left off.
  if (!flags.transfer_log.empty()) {
    registry.Register(
        transfers::NewTransferCollector(flags.transfer_log, flags.scrape_traces, store));
  }
  if (!flags.system_log.empty()) {
    registry.Register(
        systemlog::NewSystemLogCollector(flags.system_log, flags.scrape_traces, store));
  }
}

}  // namespace

RunOutcome Run(const std::string& name, const std::string& version) {
  log::InitDefaultLog();
  const std::string effective_version = version.empty() ? DefaultVersion : version;
  server::Server server(name, effective_version, config::defaultCommonConfig());
  log::Info("{} version: {}\n", server.Name, server.Version);

  const server::SetUpOutcome setup = server.SetUp();
  if (setup.early_exit) return {setup.early_exit->status, {}};
  if (setup.error) {
    // SetUp logged the failure where it gave up; the run function reports it again as its own.
    log::Error("SetUp error: {}", setup.error.message());
    return {1, setup.error};
  }
  RegisterCollectors(server.registry());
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
  // A scrape still hung in ftpwho when the shutdown deadline passed holds the scrape queue's
  // thread, which the Server joins as it goes: end the child first.
  KillRunningChildren();
  const qm::Error err = server.GetError();
  return {err ? 1 : 0, err};
}

}  // namespace qm
