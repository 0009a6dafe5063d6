/*
 * Turns one pass over the scoreboard into two results: report figures, returned to the caller, and
 * session details, kept under mu_ for the extra samples. Both read paths fill a fresh Reading
 * through its Each() callback and hand it to keep() only once the read has succeeded, so a failed
 * pass leaves no half-counted details behind. CollectExtras later builds its samples from whatever
 * was kept last, so it has to run after the reading it is meant to show.
 */
#include "collector/scoreboard_source.h"

#include <algorithm>
#include <ctime>
#include <string_view>
#include <utility>

#include "collector/scoreboard_figures.h"
#include "scoreboard/ftpwho_line.h"
#include "text/text.h"

namespace qm::collector {
namespace {

// Matches are exact and case-sensitive. A session whose command is neither listed here nor a
// download is still counted as a session, but adds to neither byte total.
bool IsUpload(std::string_view cmd) {
  return cmd == "STOR" || cmd == "STOU" || cmd == "APPE" || cmd == "WRITE" || cmd == "scp upload";
}

prometheus::ClientMetric Labelled(std::vector<prometheus::ClientMetric::Label> labels,
                                  double value) {
  prometheus::ClientMetric metric;
  metric.label = std::move(labels);
  metric.gauge.value = value;
  return metric;
}

}  // namespace

void SessionDetails::Add(const scoreboard::Entry& entry) {
  // The server as ProFTPD writes it into each entry, its address and port ("127.0.0.1:21").
  const std::tuple<std::string_view, std::string_view, std::string_view> key = {
      scoreboard::FieldText(entry.server_addr), scoreboard::FieldText(entry.server_label),
      scoreboard::FieldText(entry.protocol)};
  // Looked up by views first: a scrape makes no strings for a server it has met before.
  if (auto it = sessions.find(key); it != sessions.end()) {
    ++it->second;
  } else {
    // The stored key is the cleaned text while the lookup used the raw bytes, so a name with
    // invalid UTF-8 comes here again for each of its sessions. Incrementing through operator[]
    // copes with both cases: a new key starts from 0, an existing one goes on counting.
    ++sessions[{ToValidUtf8(std::get<0>(key)), ToValidUtf8(std::get<1>(key)),
                ToValidUtf8(std::get<2>(key))}];
  }
  const std::string_view cmd = scoreboard::FieldText(entry.cmd);
  // A negative byte count, say -5, adds 0, so one odd entry cannot pull down the total of the
  // others.
  const double done = static_cast<double>(std::max<off_t>(entry.xfer_done, 0));
  if (scoreboard::IsDownload(cmd)) downloadBytes += done;
  if (IsUpload(cmd)) uploadBytes += done;
}

ScoreboardSource::ScoreboardSource(std::string path) : path_(std::move(path)) {}

Result<ReportFigures> ScoreboardSource::Figures(const RunLimits& limits) {
  const auto now = std::chrono::steady_clock::now();
  auto deadline = limits.deadline;
  // The earlier limit wins: with the deadline 10 s away and a timeout of 3 s, the wait ends at now
  // + 3 s. A timeout of 0 or less sets no limit of its own.
  if (limits.timeout > 0 && deadline - now > std::chrono::nanoseconds(limits.timeout)) {
    deadline = now + std::chrono::nanoseconds(limits.timeout);
  }
  Reading reading(std::time(nullptr));
  // The callback from Each() holds the address of this Reading, so the object must stay where it
  // is until the read returns; it is moved only afterwards.
  Result<scoreboard::Header> header = scoreboard::ReadScoreboard(path_, deadline, reading.Each());
  if (!header.ok()) return header.error();
  return keep(std::move(reading), header.value());
}

std::optional<Result<ReportFigures>> ScoreboardSource::FiguresWithoutWaiting() {
  Reading reading(std::time(nullptr));
  Result<std::optional<scoreboard::Header>> header =
      scoreboard::TryReadScoreboard(path_, reading.Each(), kQuickBytes);
  // An error is a finished answer and comes back inside the optional; the empty optional of the
  // next line means that there is no answer yet.
  if (!header.ok()) return Result<ReportFigures>(header.error());
  if (!header.value()) return std::nullopt;
  return keep(std::move(reading), *header.value());
}

ReportFigures ScoreboardSource::keep(Reading reading, const scoreboard::Header& header) {
  {
    // Only the swap of the details needs the lock; Finish works on this call's own Reading.
    std::lock_guard lock(mu_);
    details_ = std::move(reading.details);
  }
  return reading.figures.Finish(header);
}

void ScoreboardSource::CollectExtras(SampleSink& sink) const {
  prometheus::MetricFamily sessions{
      "proftpd_sessions",
      "Sessions by the server that accepted them (address:port and ServerName) and protocol.",
      prometheus::MetricType::Gauge,
      {}};
  prometheus::MetricFamily bytes{"proftpd_transfer_in_progress_bytes",
                                 "Bytes moved so far by the transfers in progress, by direction.",
                                 prometheus::MetricType::Gauge,
                                 {}};
  {
    // The loop's key and count refer into details_, so the lock is held until the labels are
    // copied; the sink is filled after its release.
    std::lock_guard lock(mu_);
    for (const auto& [key, count] : details_.sessions) {
      const auto& [server, name, protocol] = key;
      sessions.metric.push_back(
          Labelled({{"server", server}, {"server_name", name}, {"protocol", protocol}}, count));
    }
    bytes.metric.push_back(Labelled({{"direction", "download"}}, details_.downloadBytes));
    bytes.metric.push_back(Labelled({{"direction", "upload"}}, details_.uploadBytes));
  }
  // Without sessions the family would have no samples and is left out, while the bytes family
  // always carries both directions, at 0 when nothing moves.
  if (!sessions.metric.empty()) sink.push_back(std::move(sessions));
  sink.push_back(std::move(bytes));
}

void ScoreboardSource::Attach(Exporter& exporter, std::shared_ptr<ScoreboardSource> source) {
  // Each callback holds its own shared_ptr, which keeps the source alive as long as any of them
  // exists.
  exporter.SetFiguresSource([source](const RunLimits& limits) { return source->Figures(limits); },
                            [source](SampleSink& sink) { source->CollectExtras(sink); },
                            [source] { return source->FiguresWithoutWaiting(); });
}

}  // namespace qm::collector
