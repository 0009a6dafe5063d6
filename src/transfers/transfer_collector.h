// The transfer collector: on every Collect it reads the lines ProFTPD added to its transfer log
// since the last scrape and hands over proftpd_transfers_total{direction,completion},
// proftpd_transfer_bytes_total{direction}, proftpd_transfer_duration_seconds{direction} (a
// histogram, whole seconds as ProFTPD logs them), proftpd_deletions_total, and the exporter's own
// reading health beside its scrape failures: proftpd_exporter_transfer_log_unreadable_lines_total,
// proftpd_exporter_transfer_log_readable and proftpd_exporter_transfer_log_unread_bytes (how far
// the reader is behind the end of the files it follows). Every series is there from the first
// scrape, at 0. A deletion is no transfer: its line carries the deleted file's size and no time
// worth the name, so it is only counted, and direction is download or upload, which a sum over all
// of them can add.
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

#include "logfile/log_collector.h"
#include "logfile/log_follower.h"
#include "metrics/registry.h"
#include "state/saved_counts.h"
#include "state/state_store.h"
#include "transfers/xferlog_line.h"

namespace qm::transfers {

// The follower is shared with the other logs the exporter reads.
using logfile::FileState;
using logfile::FollowLimits;
using logfile::LineSink;
using logfile::LogFollower;
using logfile::PollResult;

// The upper bounds of the duration histogram, in whole seconds: under a second (0) to an hour.
extern const std::array<double, 12> kDurationBuckets;

// What the transfer log has shown since start-up.
struct TransferTotals {
  struct ByDirection {
    std::array<std::uint64_t, kCompletionCount> transfers{};
    std::uint64_t bytes = 0;
    std::array<std::uint64_t, kDurationBuckets.size() + 1> buckets{};  // not cumulative; +Inf last
    double seconds = 0;
  };
  std::array<ByDirection, kTransferDirectionCount> directions{};
  std::uint64_t deletions = 0;
  std::uint64_t unreadableLines = 0;

  void Add(const Transfer& transfer);
  void Add(const TransferTotals& other);

  // As the state file keeps them, and back: none when the saved counts do not hold together
  // (a direction's transfers and its histogram's count differ).
  state::SavedCounts Save() const;
  static std::optional<TransferTotals> Restore(const state::SavedCounts& counts);
};

class TransferCollector : public logfile::LogCollector<TransferTotals> {
 public:
  // With a store, the counts and the reading's position are kept across restarts.
  TransferCollector(std::string path, bool showLines = true, FollowLimits limits = {},
                    std::shared_ptr<state::StateStore> store = nullptr);

 private:
  std::optional<std::string_view> Take(std::string_view line,
                                       TransferTotals& totals) const override;
  void EmitTotals(const TransferTotals& totals, metrics::SampleSink& sink) const override;
};

// The collector for the transfer log at path, started (at the file's end, or where the store's
// state left off).
std::shared_ptr<TransferCollector> NewTransferCollector(
    std::string path, bool showLines = true, std::shared_ptr<state::StateStore> store = nullptr);

}  // namespace qm::transfers
