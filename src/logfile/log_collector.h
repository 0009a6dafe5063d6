// What every collector of a followed log shares, whatever its lines say: on every Collect it
// reads the lines added since the last scrape (logfile/scraped_log.h: one reader at a time, the
// scrape's deadline, a client gone reads nothing), takes each into the scrape's own totals, adds
// those to the collector's, and hands over the log's counters (the subclass's) with the
// exporter's reading health of that log: proftpd_exporter_<key>_unreadable_lines_total,
// proftpd_exporter_<key>_readable and proftpd_exporter_<key>_unread_bytes. With a state store,
// the totals are kept across restarts with the reading's position.
//
// A line that cannot be read is traced with its reason and, when showLines is set, the line itself
// (escaped, cut to 256 bytes): a line holds logins and client addresses, which hosts may keep out
// of the journal (--scrape_traces=false).
//
// Totals is the subclass's count of what lines said: a value with `unreadableLines`,
// `Add(const Totals&)`, `state::SavedCounts Save() const` and
// `static std::optional<Totals> Restore(const state::SavedCounts&)` (none when saved counts do not
// hold together).
//
// Thread-safety: Collect may be entered from several threads at once. One lock, of the reading,
// is never waited for: a scrape that finds it held answers with the totals so far. A second lock
// guards the totals and is held only to add to them or copy them.
#pragma once

#include <prometheus/metric_family.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "logfile/log_follower.h"
#include "logfile/read_traces.h"
#include "logfile/scraped_log.h"
#include "metrics/metric_families.h"
#include "metrics/registry.h"
#include "state/saved_counts.h"
#include "state/state_store.h"

namespace qm::logfile {

// How a log's collector names it.
struct LogNames {
  std::string_view trace;  // starts its trace lines: "Transfer log"
  std::string_view key;    // its flag and its state: "transfer_log"
  std::string_view help;   // the log in help texts: "the transfer log"
};

template <typename Totals>
class LogCollector : public metrics::Metric, private KeptCounts {
 public:
  // Resumes where the saved state left off, if there is a sound one; otherwise goes to the end of
  // the file, so that only lines written from now on count.
  void Start() { log_.Start(*this); }

  void Collect(const Scrape& scrape, metrics::SampleSink& sink) final {
    Reader reader(*this);
    const auto counted = [&] {
      std::lock_guard lock(totalsMu_);
      Totals next = totals_;
      next.Add(reader.totals);
      return next.Save();
    };
    log_.Read(reader, scrape, counted, [&](const PollResult& result) {
      reader.traces.Finish();
      std::lock_guard lock(totalsMu_);
      totals_.Add(reader.totals);
      readable_ = result.state == FileState::kReadable;
      unreadBytes_ = result.unreadBytes;
    });
    std::lock_guard lock(totalsMu_);
    EmitTotals(totals_, sink);
    emitHealth(sink);
  }

 protected:
  LogCollector(const LogNames& names, std::string path, bool showLines, FollowLimits limits,
               std::shared_ptr<state::StateStore> store)
      : names_(names),
        showLines_(showLines),
        log_(names.trace, names.key, std::move(path), limits, std::move(store)) {}

  // Takes one complete line into the scrape's totals; returns why it cannot be read, or nothing
  // (a line counted, or one of no interest).
  virtual std::optional<std::string_view> Take(std::string_view line, Totals& totals) const = 0;
  // Hands over the log's own counters, every series there from the first scrape.
  virtual void EmitTotals(const Totals& totals, metrics::SampleSink& sink) const = 0;

 private:
  // One scrape's lines, in totals of its own: the totals lock is never held while reading.
  struct Reader : LineSink {
    explicit Reader(const LogCollector& collector)
        : collector(collector),
          traces(collector.names_.trace, collector.log_.path(), collector.showLines_) {}
    void Line(std::string_view line) override {
      if (const auto reason = collector.Take(line, totals)) Broken(line, *reason);
    }
    void Broken(std::string_view start, std::string_view reason) override {
      ++totals.unreadableLines;
      traces.Unreadable(start, reason);
    }
    void Restarted(std::string_view reason) override { traces.Restarted(reason); }

    const LogCollector& collector;
    LineTraces traces;
    Totals totals;
  };

  bool Restore(const state::SavedCounts& counts) override {
    std::optional<Totals> totals = Totals::Restore(counts);
    if (!totals) return false;
    std::lock_guard lock(totalsMu_);
    totals_ = std::move(*totals);
    return true;
  }
  state::SavedCounts Counts() const override {
    std::lock_guard lock(totalsMu_);
    return totals_.Save();
  }

  void emitHealth(metrics::SampleSink& sink) const {
    const std::string prefix = "proftpd_exporter_" + std::string(names_.key);
    const std::string help(names_.help);
    sink.push_back(metrics::Unlabelled(
        prefix + "_unreadable_lines_total", "Lines of " + help + " the exporter could not read.",
        prometheus::MetricType::Counter, static_cast<double>(totals_.unreadableLines)));
    sink.push_back(metrics::Unlabelled(
        prefix + "_readable", "1 while the exporter can read " + help + ", 0 when it cannot.",
        prometheus::MetricType::Gauge, readable_ ? 1 : 0));
    sink.push_back(metrics::Unlabelled(prefix + "_unread_bytes",
                                       "Bytes of " + help +
                                           " the exporter has not read yet, after this scrape's "
                                           "reading.",
                                       prometheus::MetricType::Gauge,
                                       static_cast<double>(unreadBytes_)));
  }

  const LogNames names_;
  const bool showLines_;
  ScrapedLog log_;

  mutable std::mutex totalsMu_;
  Totals totals_;
  bool readable_ = false;
  std::uint64_t unreadBytes_ = 0;
};

}  // namespace qm::logfile
