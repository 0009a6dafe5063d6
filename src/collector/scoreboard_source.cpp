#include "collector/scoreboard_source.h"

#include <algorithm>
#include <ctime>
#include <string_view>
#include <utility>

#include "scoreboard/ftpwho_report.h"
#include "text/text.h"

namespace qm::collector {
namespace {

bool IsDownload(std::string_view cmd) {
  return cmd == "RETR" || cmd == "READ" || cmd == "scp download";
}

bool IsUpload(std::string_view cmd) {
  return cmd == "STOR" || cmd == "STOU" || cmd == "APPE" || cmd == "WRITE" || cmd == "scp upload";
}

// The server as ProFTPD writes it into each entry: its address and port, "127.0.0.1:21".
std::string ServerAddress(const scoreboard::Entry& entry) {
  return ToValidUtf8(scoreboard::FieldText(entry.server_addr));
}

prometheus::ClientMetric Labelled(std::vector<prometheus::ClientMetric::Label> labels,
                                  double value) {
  prometheus::ClientMetric metric;
  metric.label = std::move(labels);
  metric.gauge.value = value;
  return metric;
}

}  // namespace

SessionDetails SummariseSessions(const scoreboard::Scoreboard& board) {
  SessionDetails details;
  for (const scoreboard::Entry& entry : board.entries) {
    ++details
          .sessions[{ServerAddress(entry), ToValidUtf8(scoreboard::FieldText(entry.server_label)),
                     ToValidUtf8(scoreboard::FieldText(entry.protocol))}];
    const std::string_view cmd = scoreboard::FieldText(entry.cmd);
    const double done = static_cast<double>(std::max<off_t>(entry.xfer_done, 0));
    if (IsDownload(cmd)) details.downloadBytes += done;
    if (IsUpload(cmd)) details.uploadBytes += done;
  }
  return details;
}

ScoreboardSource::ScoreboardSource(std::string path) : path_(std::move(path)) {}

Result<std::string> ScoreboardSource::Report(const RunLimits& limits) {
  const auto now = std::chrono::steady_clock::now();
  auto deadline = limits.deadline;
  if (limits.timeout > 0 && deadline - now > std::chrono::nanoseconds(limits.timeout)) {
    deadline = now + std::chrono::nanoseconds(limits.timeout);
  }
  Result<scoreboard::Scoreboard> board = scoreboard::ReadScoreboard(path_, deadline);
  if (!board.ok()) return board.error();
  SessionDetails details = SummariseSessions(board.value());
  {
    std::lock_guard lock(mu_);
    details_ = std::move(details);
  }
  return scoreboard::RenderFtpwhoReport(board.value(), std::time(nullptr));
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
    std::lock_guard lock(mu_);
    for (const auto& [key, count] : details_.sessions) {
      const auto& [server, name, protocol] = key;
      sessions.metric.push_back(
          Labelled({{"server", server}, {"server_name", name}, {"protocol", protocol}}, count));
    }
    bytes.metric.push_back(Labelled({{"direction", "download"}}, details_.downloadBytes));
    bytes.metric.push_back(Labelled({{"direction", "upload"}}, details_.uploadBytes));
  }
  if (!sessions.metric.empty()) sink.push_back(std::move(sessions));
  sink.push_back(std::move(bytes));
}

void ScoreboardSource::Attach(Exporter& exporter, std::shared_ptr<ScoreboardSource> source) {
  exporter.SetSource([source](const RunLimits& limits) { return source->Report(limits); },
                     [source](SampleSink& sink) { source->CollectExtras(sink); });
}

}  // namespace qm::collector
