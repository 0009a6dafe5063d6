// The system log collector: on every Collect it reads the lines ProFTPD added to its system log
// since the last scrape and hands over proftpd_logins_total{kind},
// proftpd_login_failures_total{reason}, proftpd_connections_refused_total{limit},
// proftpd_session_timeouts_total{timeout}, proftpd_sessions_opened_total{protocol} and
// proftpd_daemon_starts_total, with the exporter's own reading health beside the transfer log's:
// proftpd_exporter_system_log_unreadable_lines_total, proftpd_exporter_system_log_readable and
// proftpd_exporter_system_log_unread_bytes. Every series of every label value is there from the
// first scrape, at 0. Lines of other programs (a syslog file ProFTPD shares) are skipped, not
// counted as unreadable.
//
// Reading, traces, the saved state and thread-safety are those of every followed log
// (logfile/log_collector.h).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "logfile/log_collector.h"
#include "logfile/log_follower.h"
#include "metrics/registry.h"
#include "state/saved_counts.h"
#include "state/state_store.h"
#include "systemlog/system_log_line.h"

namespace qm::systemlog {

// What the system log has shown since start-up: per event, a count per label value.
struct SystemLogTotals {
  SystemLogTotals();

  std::array<std::vector<std::uint64_t>, kEventCount> events;
  std::uint64_t unreadableLines = 0;

  void Add(Event event, int value) { ++events[static_cast<int>(event)][value]; }
  void Add(const SystemLogTotals& other);
  std::uint64_t Count(Event event, int value) const {
    return events[static_cast<int>(event)][value];
  }

  // As the state file keeps them, and back.
  state::SavedCounts Save() const;
  static std::optional<SystemLogTotals> Restore(const state::SavedCounts& counts);
};

class SystemLogCollector : public logfile::LogCollector<SystemLogTotals> {
 public:
  // With a store, the counts and the reading's position are kept across restarts.
  SystemLogCollector(std::string path, bool showLines = true, logfile::FollowLimits limits = {},
                     std::shared_ptr<state::StateStore> store = nullptr);

 private:
  std::optional<std::string_view> Take(std::string_view line,
                                       SystemLogTotals& totals) const override;
  void EmitTotals(const SystemLogTotals& totals, metrics::SampleSink& sink) const override;
};

// The collector for the system log at path, started (at the file's end, or where the store's
// state left off).
std::shared_ptr<SystemLogCollector> NewSystemLogCollector(
    std::string path, bool showLines = true, std::shared_ptr<state::StateStore> store = nullptr);

}  // namespace qm::systemlog
