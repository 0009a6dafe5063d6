#include "collector/proftpd.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <utility>

#include "collector/report.h"
#include "log/trace.h"
#include "text/text.h"

namespace qm::collector {
namespace {

constexpr std::string_view kNamespace = "proftpd";

Desc NewDesc(std::string_view name, std::string help, std::vector<std::string> labels = {}) {
  return Desc{fmt::format("{}_{}", kNamespace, name), std::move(help), std::move(labels)};
}

const Desc& UsersDesc() {
  static const Desc desc = NewDesc("users", "The current user count.");
  return desc;
}
const Desc& ScrapeFailuresDesc() {
  static const Desc desc =
      NewDesc("exporter_scrape_failures_total", "Number of errors while scraping proftpd.");
  return desc;
}
const Desc& ConnectionsDesc() {
  static const Desc desc = NewDesc("connections", "ProFTPD connection statuses", {"state"});
  return desc;
}

prometheus::MetricFamily Sample(const Desc& desc, prometheus::MetricType type,
                                prometheus::ClientMetric metric) {
  return prometheus::MetricFamily{desc.name, desc.help, type, {std::move(metric)}};
}

prometheus::MetricFamily ConstSample(const Desc& desc, prometheus::MetricType type, double value) {
  prometheus::ClientMetric metric;
  if (type == prometheus::MetricType::Counter) {
    metric.counter.value = value;
  } else {
    metric.gauge.value = value;
  }
  return Sample(desc, type, std::move(metric));
}

// A cycle whose scrape's deadline passed while it waited for the scrapes before it.
qm::Error NotStarted() {
  return qm::Error(
      "exec: \"ftpwho\": not run: the scrape deadline passed before the cycle could start");
}

[[noreturn]] void ProgrammingFault(const std::string& what) {
  std::fprintf(stderr, "proftpd collector: %s\n", what.c_str());
  std::abort();
}

}  // namespace

const std::vector<std::string> commandStates = {
    "RETR", "READ", "scp download", "STOR", "STOU", "APPE", "WRITE", "scp upload",
};

ReportSource RunFtpwho() {
  // A report is about as long as the one before it: room for that and a quarter more is made
  // before it arrives.
  auto last_size = std::make_shared<std::atomic<std::size_t>>(0);
  return [last_size](const RunLimits& limits) {
    Result<std::string> report =
        RunCombinedOutput("ftpwho", {}, limits, last_size->load() / 4 * 5 + 4096);
    if (report.ok()) last_size->store(report.value().size());
    return report;
  };
}

Exporter::Exporter(RunLimits limits, ReportSource source)
    : limits_(limits),
      source_(std::move(source)),
      up_(NewDesc("up", "Could the proftpd daemon be reached")),
      uptime_(NewDesc("uptime_seconds_total", "Current uptime in seconds")),
      connections_(ConnectionsDesc().name, ConnectionsDesc().help,
                   ConnectionsDesc().labelNames.front()) {}

std::shared_ptr<Exporter> NewExporter() { return std::make_shared<Exporter>(); }

void Exporter::SetSource(ReportSource source, ExtraSamples extra) {
  source_ = std::move(source);
  figures_ = nullptr;
  quick_ = nullptr;
  extra_ = std::move(extra);
}

void Exporter::SetFiguresSource(FiguresSource source, ExtraSamples extra,
                                QuickFiguresSource quick) {
  figures_ = std::move(source);
  extra_ = std::move(extra);
  quick_ = std::move(quick);
}

void Exporter::SetParseTraces(bool on) { parseTraces_.store(on, std::memory_order_relaxed); }

void Exporter::Describe(std::vector<Desc>& sink) const {
  sink.push_back(up_);
  sink.push_back(uptime_);
  sink.push_back(UsersDesc());
  sink.push_back(ScrapeFailuresDesc());
  sink.push_back(ConnectionsDesc());
}

void Exporter::Collect(const Scrape& scrape, SampleSink& sink) {
  // Cheap, and first: nobody reads the answer of a client that has gone.
  if (scrape.ClientGone()) return;
  countFailure(collect(sink, scrape), scrape, sink);
}

bool Exporter::CollectWithoutWaiting(const Scrape& scrape, SampleSink& sink) {
  // A scrape past its deadline fails where waiting is allowed, with the usual message.
  if (!quick_ || scrape.ClientGone() || scrape.Expired()) return false;
  std::optional<Result<ReportFigures>> figures = quick_();
  if (!figures) return false;
  countFailure(publish(sink, std::move(*figures)), scrape, sink);
  return true;
}

void Exporter::countFailure(const qm::Error& err, const Scrape& scrape, SampleSink& sink) {
  // A run ended because its client left is nobody's failure: nothing reads this answer.
  if (!err || scrape.ClientGone()) return;
  log::Trace("Error scraping proftpd: {}", err.message());
  scrapeFailures_.Increment();
  sink.push_back(
      Sample(ScrapeFailuresDesc(), prometheus::MetricType::Counter, scrapeFailures_.Collect()));
}

qm::Error Exporter::collect(SampleSink& sink, const Scrape& scrape) {
  if (scrape.Expired()) {
    sink.push_back(ConstSample(up_, prometheus::MetricType::Gauge, 0));
    return NotStarted();
  }
  // The run gets what is left of the scrape; a run cut short reads as having timed out after the
  // time the whole scrape was given.
  RunLimits limits = limits_;
  limits.deadline = scrape.deadline;
  if (scrape.allowed > 0) limits.timeout = std::min(limits.timeout, scrape.allowed);
  limits.abandoned = scrape.client_gone;
  if (figures_) return publish(sink, figures_(limits));
  Result<std::string> output = source_(limits);
  if (!output.ok()) {
    sink.push_back(ConstSample(up_, prometheus::MetricType::Gauge, 0));
    return output.error();
  }
  sink.push_back(ConstSample(up_, prometheus::MetricType::Gauge, 1));

  // The lines leave together when the batch goes out of scope, after the whole report is read.
  log::TraceBatch trace(parseTraces_.load(std::memory_order_relaxed));
  // Sessions by state, keyed by views into the report: the gauges are set once, at the end.
  std::unordered_map<std::string_view, int> states;
  bool sessionsSeen = false;
  for (std::string_view line : SplitLines(output.value())) {
    switch (ClassifyLine(line)) {
      case LineKind::kDaemon:
        sink.push_back(
            ConstSample(uptime_, prometheus::MetricType::Counter, calculateUptime(line, trace)));
        break;
      case LineKind::kServiceClass:
        users_.Set(extractNumber(line, " ", trace));
        break;
      case LineKind::kNoUsers:
        users_.Set(0);
        sessionsSeen = false;
        break;
      case LineKind::kSession: {
        const SessionFields fields = ScanSession(line);
        if (trace.enabled()) {
          const session record = ToSession(fields, trace);
          trace.Add("Parsed session: {}", FormatSession(record));
        }
        ++states[fields.command];
        sessionsSeen = true;
        break;
      }
      case LineKind::kOther:
        break;
    }
  }
  publishSessions(sink, states, sessionsSeen);
  return {};
}

// The samples of counted figures, in the order and with the meaning of a parsed report's.
qm::Error Exporter::publish(SampleSink& sink, Result<ReportFigures> figures) {
  if (!figures.ok()) {
    sink.push_back(ConstSample(up_, prometheus::MetricType::Gauge, 0));
    return figures.error();
  }
  sink.push_back(ConstSample(up_, prometheus::MetricType::Gauge, 1));
  const ReportFigures& counted = figures.value();
  if (counted.uptime) {
    sink.push_back(ConstSample(uptime_, prometheus::MetricType::Counter, *counted.uptime));
  }
  users_.Set(counted.users);
  publishSessions(sink, {counted.states.begin(), counted.states.end()}, counted.sessionsSeen);
  return {};
}

// The end of a good cycle: the user count, the connections by state (published once a session
// was seen) and the source's extra samples.
void Exporter::publishSessions(SampleSink& sink,
                               const std::unordered_map<std::string_view, int>& states,
                               bool sessionsSeen) {
  setConnections(states);
  sink.push_back(Sample(UsersDesc(), prometheus::MetricType::Gauge, users_.Collect()));
  if (sessionsSeen) connections_.Collect(sink);
  if (extra_) extra_(sink);
}

// Every command of commandStates at 0, and each state of the report at its count.
void Exporter::setConnections(const std::unordered_map<std::string_view, int>& states) {
  std::map<std::string, double, std::less<>> values;
  for (const std::string& command : commandStates) values.emplace(command, 0);
  // Label values must be UTF-8; a command that is not is counted under its text with each invalid
  // byte replaced by U+FFFD, rather than failing the scrape or losing the session.
  for (const auto& [state, count] : states) values[ToValidUtf8(state)] += count;
  if (qm::Error err = connections_.Replace(values)) ProgrammingFault(err.message());
}

}  // namespace qm::collector
