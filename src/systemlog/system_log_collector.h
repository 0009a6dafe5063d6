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
// A line that cannot be read is traced with its reason and, when showLines is set, the line itself
// (escaped, cut to 256 bytes). A line holds the user name and the client's address: without
// showLines the trace says only why it was refused (--scrape_traces=false).
//
// The read is bounded per scrape (FollowLimits) and stops at the scrape's deadline, as the
// transfer log's; a scrape whose client has gone reads nothing.
//
// Thread-safety: Collect may be entered from several threads at once. One lock, of this collector
// alone, guards the reading; a scrape that finds it held does not wait but answers with the totals
// so far. A second lock guards the totals and is held only to add to them or copy them.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "logfile/log_follower.h"
#include "logfile/scraped_log.h"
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
  static SystemLogTotals Restore(const state::SavedCounts& counts);
};

class SystemLogCollector : public metrics::Metric, private logfile::KeptCounts {
 public:
  // With a store, the counts and the reading's position are kept across restarts.
  SystemLogCollector(std::string path, bool showLines = true, logfile::FollowLimits limits = {},
                     std::shared_ptr<state::StateStore> store = nullptr);

  // Resumes where the saved state left off, if there is a sound one; otherwise goes to the end of
  // the file, so that only lines written from now on count.
  void Start();

  void Collect(const Scrape& scrape, metrics::SampleSink& sink) override;

 private:
  class Reader;

  void emit(metrics::SampleSink& sink) const;
  bool Restore(const state::SavedCounts& counts) override;
  state::SavedCounts Counts() const override;

  const bool showLines_;
  logfile::ScrapedLog log_;

  mutable std::mutex totalsMu_;
  SystemLogTotals totals_;
  bool readable_ = false;
  std::uint64_t unreadBytes_ = 0;
};

// The collector for the system log at path, started (at the file's end, or where the store's
// state left off).
std::shared_ptr<SystemLogCollector> NewSystemLogCollector(
    std::string path, bool showLines = true, std::shared_ptr<state::StateStore> store = nullptr);

}  // namespace qm::systemlog
