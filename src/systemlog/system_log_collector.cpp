/*
 * Counts the events that system log lines show and turns the counts into counter families. Take
 * adds one line's event to the totals it is given, and EmitTotals builds the families from such
 * totals. One index ties them together: a value's place in EventLabelValues is its slot in events,
 * and gives the label text for the metric and the saved name. kFamilies drives Save, Restore and
 * EmitTotals alike; its rows find their counts by event, so their order only sets the order of
 * output.
 */
#include "systemlog/system_log_collector.h"

#include <fmt/format.h>

#include <utility>

#include "log/trace.h"
#include "logfile/read_traces.h"
#include "logfile/scraped_log.h"
#include "text/text.h"

namespace qm::systemlog {
namespace {

using logfile::FileState;
using logfile::LineSink;
using logfile::PollResult;
using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// The counter of each event, in the order of Event.
struct EventFamily {
  Event event;
  // Also part of the key in the saved state: after a rename, the old count is not found and
  // restarts at 0.
  std::string_view name;
  std::string_view help;
};
// An event needs its row here: with fewer rows than kEventCount the array still compiles, its last
// elements holding an empty name and the Event of value 0.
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
  // With a label value user, the name would be proftpd_logins_total.user. An event without a label
  // is saved under the counter's name alone, so it can have just one value: a second would
  // overwrite the first in Save.
  const auto values = EventLabelValues(family.event);
  if (EventLabelName(family.event).empty()) return std::string(family.name);
  return fmt::format("{}.{}", family.name, values[value]);
}

constexpr std::string_view kUnreadableName = "proftpd_exporter_system_log_unreadable_lines_total";

}  // namespace

// Gives each event one slot per label value; Add and Count index these without a check, so a value
// must be below that size.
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

std::optional<SystemLogTotals> SystemLogTotals::Restore(const state::SavedCounts& counts) {
  SystemLogTotals totals;
  for (const EventFamily& family : kFamilies) {
    auto& values = totals.events[static_cast<int>(family.event)];
    // A name the state lacks reads as 0, so a partial state still restores and the optional
    // returned always holds totals.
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

SystemLogCollector::SystemLogCollector(std::string path, bool showLines,
                                       logfile::FollowLimits limits,
                                       std::shared_ptr<state::StateStore> store)
    : LogCollector({.trace = "System log", .key = "system_log", .help = "ProFTPD's system log"},
                   std::move(path), showLines, limits, std::move(store)) {}

// Returns why the line is unreadable, or nothing. It leaves unreadableLines alone, and a line of
// some other kind changes no count. The reason is handed on as a view, so its text must outlive
// parsed.
std::optional<std::string_view> SystemLogCollector::Take(std::string_view line,
                                                         SystemLogTotals& totals) const {
  const SystemLogLine parsed = ParseSystemLogLine(line);
  if (parsed.kind == LineKind::kUnreadable) return parsed.reason;
  if (parsed.kind == LineKind::kEvent) totals.Add(parsed.event, parsed.value);
  return std::nullopt;
}

void SystemLogCollector::EmitTotals(const SystemLogTotals& totals,
                                    metrics::SampleSink& sink) const {
  for (const EventFamily& family : kFamilies) {
    MetricFamily out{std::string(family.name), std::string(family.help), MetricType::Counter, {}};
    const std::string_view label = EventLabelName(family.event);
    const auto values = EventLabelValues(family.event);
    for (std::size_t v = 0; v < values.size(); ++v) {
      ClientMetric metric;
      if (!label.empty()) metric.label.push_back({std::string(label), std::string(values[v])});
      // A double holds whole counts exactly up to 2^53.
      metric.counter.value = static_cast<double>(totals.Count(family.event, static_cast<int>(v)));
      out.metric.push_back(std::move(metric));
    }
    sink.push_back(std::move(out));
  }
}

std::shared_ptr<SystemLogCollector> NewSystemLogCollector(
    std::string path, bool showLines, std::shared_ptr<state::StateStore> store) {
  auto collector = std::make_shared<SystemLogCollector>(std::move(path), showLines,
                                                        logfile::FollowLimits{}, std::move(store));
  // Called once the object is complete: during a base class's constructor, virtual calls would not
  // yet reach the Take above.
  collector->Start();
  return collector;
}

}  // namespace qm::systemlog
