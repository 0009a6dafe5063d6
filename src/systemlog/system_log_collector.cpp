#include "systemlog/system_log_collector.h"

#include <fmt/format.h>

#include <utility>

#include "collector/metric_families.h"
#include "log/trace.h"
#include "logfile/read_traces.h"
#include "logfile/scraped_log.h"
#include "text/text.h"

namespace qm::systemlog {
namespace {

using collector::Unlabelled;

using logfile::FileState;
using logfile::LineSink;
using logfile::PollResult;
using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// The counter of each event, in the order of Event.
struct EventFamily {
  Event event;
  std::string_view name;
  std::string_view help;
};
constexpr std::array<EventFamily, kEventCount> kFamilies = {{
    {Event::kLogin, "proftpd_logins_total",
     "Successful logins ProFTPD logged in its system log (at SyslogLevel info), by kind: user or "
     "anonymous."},
    {Event::kLoginFailure, "proftpd_login_failures_total",
     "Failed logins ProFTPD logged in its system log, by reason."},
    {Event::kRefused, "proftpd_connections_refused_total",
     "Connections ProFTPD refused at a limit, as logged in its system log, by the directive that "
     "set it."},
    {Event::kTimeout, "proftpd_session_timeouts_total",
     "Sessions ProFTPD ended at a timeout, as logged in its system log, by the directive that set "
     "it (all but TimeoutNoTransfer and TimeoutStalled need SyslogLevel info)."},
    {Event::kSessionOpened, "proftpd_sessions_opened_total",
     "Sessions ProFTPD logged as opened in its system log (at SyslogLevel info), by protocol."},
    {Event::kDaemonStart, "proftpd_daemon_starts_total",
     "Starts of the ProFTPD daemon logged in its system log."},
}};

// A count's name in the saved state: the counter's name and its label value, if any.
std::string CountName(const EventFamily& family, std::size_t value) {
  const auto values = EventLabelValues(family.event);
  if (EventLabelName(family.event).empty()) return std::string(family.name);
  return fmt::format("{}.{}", family.name, values[value]);
}

constexpr std::string_view kUnreadableName = "proftpd_exporter_system_log_unreadable_lines_total";

}  // namespace

SystemLogTotals::SystemLogTotals() {
  for (int e = 0; e < kEventCount; ++e) {
    events[e].assign(EventLabelValues(static_cast<Event>(e)).size(), 0);
  }
}

state::SavedCounts SystemLogTotals::Save() const {
  state::SavedCounts out;
  for (const EventFamily& family : kFamilies) {
    const auto& counts = events[static_cast<int>(family.event)];
    for (std::size_t v = 0; v < counts.size(); ++v) out.Set(CountName(family, v), counts[v]);
  }
  out.Set(std::string(kUnreadableName), unreadableLines);
  return out;
}

SystemLogTotals SystemLogTotals::Restore(const state::SavedCounts& counts) {
  SystemLogTotals totals;
  for (const EventFamily& family : kFamilies) {
    auto& values = totals.events[static_cast<int>(family.event)];
    for (std::size_t v = 0; v < values.size(); ++v) values[v] = counts.Count(CountName(family, v));
  }
  totals.unreadableLines = counts.Count(kUnreadableName);
  return totals;
}

void SystemLogTotals::Add(const SystemLogTotals& other) {
  for (std::size_t e = 0; e < events.size(); ++e) {
    for (std::size_t v = 0; v < events[e].size(); ++v) events[e][v] += other.events[e][v];
  }
  unreadableLines += other.unreadableLines;
}

// Takes one scrape's lines into totals of its own, added to the collector's at the end, so that
// the totals lock is never held while reading.
class SystemLogCollector::Reader : public LineSink {
 public:
  Reader(const std::string& path, bool show_lines) : traces_("System log", path, show_lines) {}

  void Line(std::string_view line) override {
    const SystemLogLine parsed = ParseSystemLogLine(line);
    if (parsed.kind == LineKind::kEvent) {
      totals.Add(parsed.event, parsed.value);
    } else if (parsed.kind == LineKind::kUnreadable) {
      Broken(line, parsed.reason);
    }
  }

  void Broken(std::string_view start, std::string_view reason) override {
    ++totals.unreadableLines;
    traces_.Unreadable(start, reason);
  }

  void Restarted(std::string_view reason) override { traces_.Restarted(reason); }

  void Finish() const { traces_.Finish(); }

  SystemLogTotals totals;

 private:
  logfile::LineTraces traces_;
};

SystemLogCollector::SystemLogCollector(std::string path, bool showLines,
                                       logfile::FollowLimits limits,
                                       std::shared_ptr<state::StateStore> store)
    : showLines_(showLines),
      log_("System log", "system_log", std::move(path), limits, std::move(store)) {}

void SystemLogCollector::Start() { log_.Start(*this); }

bool SystemLogCollector::Restore(const state::SavedCounts& counts) {
  std::lock_guard lock(totalsMu_);
  totals_ = SystemLogTotals::Restore(counts);
  return true;
}

state::SavedCounts SystemLogCollector::Counts() const {
  std::lock_guard lock(totalsMu_);
  return totals_.Save();
}

void SystemLogCollector::Collect(const Scrape& scrape, metrics::SampleSink& sink) {
  Reader reader(log_.path(), showLines_);
  const auto counted = [&] {
    std::lock_guard lock(totalsMu_);
    SystemLogTotals next = totals_;
    next.Add(reader.totals);
    return next.Save();
  };
  log_.Read(reader, scrape, counted, [&](const PollResult& result) {
    reader.Finish();
    std::lock_guard totals(totalsMu_);
    totals_.Add(reader.totals);
    readable_ = result.state == FileState::kReadable;
    unreadBytes_ = result.unreadBytes;
  });
  emit(sink);
}

void SystemLogCollector::emit(metrics::SampleSink& sink) const {
  std::lock_guard lock(totalsMu_);
  for (const EventFamily& family : kFamilies) {
    MetricFamily out{std::string(family.name), std::string(family.help), MetricType::Counter, {}};
    const std::string_view label = EventLabelName(family.event);
    const auto values = EventLabelValues(family.event);
    for (std::size_t v = 0; v < values.size(); ++v) {
      ClientMetric metric;
      if (!label.empty()) metric.label.push_back({std::string(label), std::string(values[v])});
      metric.counter.value = static_cast<double>(totals_.Count(family.event, static_cast<int>(v)));
      out.metric.push_back(std::move(metric));
    }
    sink.push_back(std::move(out));
  }
  sink.push_back(Unlabelled("proftpd_exporter_system_log_unreadable_lines_total",
                            "Lines of ProFTPD's system log the exporter could not read.",
                            MetricType::Counter, static_cast<double>(totals_.unreadableLines)));
  sink.push_back(Unlabelled("proftpd_exporter_system_log_readable",
                            "1 while the exporter can read ProFTPD's system log, 0 when it cannot.",
                            MetricType::Gauge, readable_ ? 1 : 0));
  sink.push_back(Unlabelled("proftpd_exporter_system_log_unread_bytes",
                            "Bytes of ProFTPD's system log the exporter has not read yet, after "
                            "this scrape's reading.",
                            MetricType::Gauge, static_cast<double>(unreadBytes_)));
}

std::shared_ptr<SystemLogCollector> NewSystemLogCollector(
    std::string path, bool showLines, std::shared_ptr<state::StateStore> store) {
  auto collector = std::make_shared<SystemLogCollector>(std::move(path), showLines,
                                                        logfile::FollowLimits{}, std::move(store));
  collector->Start();
  return collector;
}

}  // namespace qm::systemlog
