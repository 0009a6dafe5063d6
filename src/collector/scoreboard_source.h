// The ProFTPD collector's figures counted from ProFTPD's scoreboard file, read directly instead of
// running ftpwho: what the report reader would take from the report ftpwho prints for the same
// entries (collector/scoreboard_figures.h, so that the five metrics mean the same), and from the
// same reading the samples ftpwho's report cannot give:
//
//   proftpd_sessions{server,server_name,protocol}  sessions by the server that accepted them
//   proftpd_transfer_in_progress_bytes{direction}  bytes moved so far by transfers in progress
//
// Thread-safety: Figures and CollectExtras may be called from several threads, but the pair belongs
// together: scrapes run one at a time (the server's scrape queue), so one cycle's pair never
// interleaves with another's. The details are kept under a lock of their own.
#pragma once

#include <prometheus/metric_family.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include "collector/proftpd.h"
#include "collector/scoreboard_figures.h"
#include "error/error.h"
#include "process/child_process.h"
#include "scoreboard/scoreboard_file.h"

namespace qm::collector {

// What the extra samples show of one reading.
struct SessionDetails {
  // Sessions by (server address and port as ProFTPD writes them, server name, protocol).
  std::map<std::tuple<std::string, std::string, std::string>, double, std::less<>> sessions;
  double downloadBytes = 0;  // bytes moved so far by downloads in progress
  double uploadBytes = 0;    // and by uploads

  // Counts one slot in use; label values made valid UTF-8.
  void Add(const scoreboard::Entry& entry);

  bool operator==(const SessionDetails&) const = default;
};

class ScoreboardSource {
 public:
  explicit ScoreboardSource(std::string path);

  // Reads the scoreboard, waiting for a lock no later than the earlier of limits.deadline and
  // limits.timeout from now, and counts the figures of ftpwho's report of it; keeps the reading's
  // details. A failed reading names the file and keeps the details of the last good one.
  Result<ReportFigures> Figures(const RunLimits& limits);

  // The same without waiting, for a scrape answered on the event loop: none, having read and kept
  // nothing, when ProFTPD holds the scoreboard's lock or the file is larger than kQuickBytes.
  std::optional<Result<ReportFigures>> FiguresWithoutWaiting();

  // The largest file read without waiting: about 1,000 slots, well under a millisecond's work.
  static constexpr std::size_t kQuickBytes =
      sizeof(scoreboard::Header) + 1000 * sizeof(scoreboard::Entry);

  // The samples of the last good reading's details.
  void CollectExtras(SampleSink& sink) const;

  // The Exporter's source and extra samples, both bound to `source`.
  static void Attach(Exporter& exporter, std::shared_ptr<ScoreboardSource> source);

 private:
  // What one reading counts, entry by entry.
  struct Reading {
    explicit Reading(std::time_t now) : figures(now) {}
    std::function<void(const scoreboard::Entry&)> Each() {
      return [this](const scoreboard::Entry& entry) {
        figures.Add(entry);
        details.Add(entry);
      };
    }
    ScoreboardFigures figures;
    SessionDetails details;
  };

  // Keeps a good reading's details and returns its figures.
  ReportFigures keep(Reading reading, const scoreboard::Header& header);

  const std::string path_;
  mutable std::mutex mu_;
  SessionDetails details_;
};

}  // namespace qm::collector
