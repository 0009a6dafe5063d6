// The ProFTPD collector: on every Collect it runs ftpwho, reads its report and hands the metrics
// proftpd_up, proftpd_uptime_seconds_total, proftpd_users, proftpd_connections{state} and, after a
// failed run, proftpd_exporter_scrape_failures_total to the sink.
//
// A cycle runs on behalf of the scrape it is given (metrics/scrape.h): a cycle whose scrape's
// deadline has passed fails without running ftpwho, and the run is killed at the deadline, both
// failing like a run that timed out. A scrape whose client has gone runs nothing and counts
// nothing.
//
// The report comes from a ReportSource: in service the real ftpwho run as a child process, in
// tests whatever report or failure the test needs. A FiguresSource instead hands over what the
// reader would take from the report, counted without writing it: ProFTPD's scoreboard read
// directly (collector/scoreboard_source.h).
//
// Thread-safety: one cycle at a time. Simultaneous scrapes each run ftpwho in turn because the
// server runs its scrapes one after the other (server/scrape_queue.h; a scrape answered on the
// event loop only while the queue is idle), so cycles, the run of ftpwho included, never overlap.
// The user gauge, the failure counter and the connection gauges keep their values in atomics, so
// they may be read while a later cycle updates them. SetParseTraces may be called from any thread;
// a cycle reads it once, when it starts.
#pragma once

#include <prometheus/counter.h>
#include <prometheus/gauge.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "collector/gauge_vec.h"
#include "error/error.h"
#include "metrics/registry.h"
#include "metrics/scrape.h"
#include "process/child_process.h"

namespace qm::collector {

// A metric's descriptor: full name, help text and label names.
struct Desc {
  std::string name;  // with the namespace: "proftpd_up"
  std::string help;
  std::vector<std::string> labelNames;

  bool operator==(const Desc&) const = default;
};

// Runs ftpwho once within the limits: its standard output and standard error together, in the
// order written, or why the run failed (the text of "Error scraping proftpd: %s").
using ReportSource = std::function<Result<std::string>(const RunLimits& limits)>;

// ftpwho without arguments, looked up on PATH and run as a child process.
ReportSource RunFtpwho();

// Samples a report source adds after each successful cycle's own, from the reading that made the
// report, within the same cycle.
using ExtraSamples = std::function<void(SampleSink& sink)>;

// What a report gives the metrics, for a source that counts it from ProFTPD's state without
// writing the report: the values the report reader would take from the report of that state.
struct ReportFigures {
  std::optional<double> uptime;  // none: the report has no standalone daemon line (inetd)
  double users = 0;
  std::unordered_map<std::string, int> states;  // sessions by state
  bool sessionsSeen = false;                    // whether the connections are published
};

// Counts the figures of one report within the limits, or says why it could not (as a failed run
// of ftpwho does).
using FiguresSource = std::function<Result<ReportFigures>(const RunLimits& limits)>;

// The same without waiting, for a scrape answered on the event loop: none, having changed nothing,
// when counting would have to wait (a lock held elsewhere, more than a little to read).
using QuickFiguresSource = std::function<std::optional<Result<ReportFigures>>()>;

// The commands whose connections child every successful cycle creates at 0.
extern const std::vector<std::string> commandStates;

// The ProFTPD collector (the name is the one the Prometheus exporters give it): each Collect runs
// ftpwho once and turns its report into the proftpd_* samples.
class Exporter : public metrics::Metric {
 public:
  // `limits` bounds each run of ftpwho (tests shorten it); `source` makes each report.
  explicit Exporter(RunLimits limits = {}, ReportSource source = RunFtpwho());

  // Replaces the source of the reports; `extra`, when set, adds its samples after each
  // successful cycle's. Called before the first Collect, on one thread.
  void SetSource(ReportSource source, ExtraSamples extra = {});

  // The same for a source that counts the figures itself; its cycles write no parse traces, as
  // there is no report to parse. With `quick`, the collector can also collect without waiting.
  void SetFiguresSource(FiguresSource source, ExtraSamples extra = {},
                        QuickFiguresSource quick = {});

  // Whether cycles write their parse traces: the uptime, user count and session lines. Scrape
  // errors are written either way. On until switched off.
  void SetParseTraces(bool on);

  // Hands over the descriptors of up, uptime_seconds_total, users,
  // exporter_scrape_failures_total and connections, in this order.
  void Describe(std::vector<Desc>& sink) const;

  // One collection cycle on behalf of the scrape.
  void Collect(const Scrape& scrape, SampleSink& sink) override;

  // Only a source that counts its figures without waiting offers it; ftpwho is always waited for.
  bool CanCollectWithoutWaiting() const override { return static_cast<bool>(quick_); }
  bool CollectWithoutWaiting(const Scrape& scrape, SampleSink& sink) override;

 private:
  // Counts a cycle's failure, unless nobody reads the scrape's answer.
  void countFailure(const qm::Error& err, const Scrape& scrape, SampleSink& sink);
  // The run and its report, within what the scrape allows.
  qm::Error collect(SampleSink& sink, const Scrape& scrape);
  qm::Error publish(SampleSink& sink, Result<ReportFigures> figures);
  void publishSessions(SampleSink& sink, const std::unordered_map<std::string_view, int>& states,
                       bool sessionsSeen);
  void setConnections(const std::unordered_map<std::string_view, int>& states);

  const RunLimits limits_;
  ReportSource source_;
  FiguresSource figures_;  // when set, in place of source_
  QuickFiguresSource quick_;
  ExtraSamples extra_;
  std::atomic<bool> parseTraces_{true};
  const Desc up_;
  const Desc uptime_;
  prometheus::Gauge users_;
  prometheus::Counter scrapeFailures_;
  GaugeVec connections_;
};

std::shared_ptr<Exporter> NewExporter();

}  // namespace qm::collector
