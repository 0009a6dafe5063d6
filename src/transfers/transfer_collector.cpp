#include "transfers/transfer_collector.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "log/trace.h"
#include "logfile/read_traces.h"
#include "logfile/scraped_log.h"
#include "metrics/metric_families.h"
#include "text/text.h"

namespace qm::transfers {
namespace {

using metrics::Unlabelled;

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// The order here is the order of the series in emit. kDelete is left out: its value is 2, and the
// array these values index has two slots.
constexpr std::array<Direction, kTransferDirectionCount> kDirections = {Direction::kDownload,
                                                                        Direction::kUpload};
constexpr std::array<Completion, kCompletionCount> kCompletions = {Completion::kComplete,
                                                                   Completion::kIncomplete};

ClientMetric Labelled(std::initializer_list<std::pair<std::string_view, std::string_view>> labels) {
  ClientMetric metric;
  for (const auto& [name, value] : labels) {
    metric.label.push_back({std::string(name), std::string(value)});
  }
  return metric;
}

ClientMetric Histogram(const TransferTotals::ByDirection& totals, std::string_view direction) {
  ClientMetric metric = Labelled({{"direction", direction}});
  std::uint64_t cumulative = 0;
  // Prometheus buckets are cumulative while totals.buckets holds separate counts, hence the
  // running sum. The loop goes one past the last bound to reach the +Inf slot. Counts of 2, 1 and
  // 0 for the bounds 0, 1 and 2 come out as 2, 3 and 3.
  for (std::size_t i = 0; i <= kDurationBuckets.size(); ++i) {
    cumulative += totals.buckets[i];
    const double bound =
        i < kDurationBuckets.size() ? kDurationBuckets[i] : std::numeric_limits<double>::infinity();
    metric.histogram.bucket.push_back({cumulative, bound});
  }
  // Every slot has been added by now, so the count equals the +Inf bucket, as a histogram
  // requires.
  metric.histogram.sample_count = cumulative;
  metric.histogram.sample_sum = totals.seconds;
  return metric;
}

// A bucket's name in the saved state, by its bound: "...bucket.upload.60".
std::string BucketName(std::string_view direction, std::size_t bucket) {
  const std::string bound =
      bucket < kDurationBuckets.size() ? fmt::format("{}", kDurationBuckets[bucket]) : "+Inf";
  return fmt::format("proftpd_transfer_duration_seconds_bucket.{}.{}", direction, bound);
}

}  // namespace

// ProFTPD logs whole seconds, cut down: 0 is a transfer under a second, and no bound between two
// whole seconds could hold anything.
const std::array<double, 12> kDurationBuckets = {0, 1, 2, 5, 10, 30, 60, 120, 300, 600, 1800, 3600};

void TransferTotals::Add(const Transfer& transfer) {
  // Must return before the array access below, since kDelete would index past the end of
  // directions.
  if (transfer.direction == Direction::kDelete) {
    ++deletions;
    return;
  }
  ByDirection& d = directions[static_cast<int>(transfer.direction)];
  ++d.transfers[static_cast<int>(transfer.completion)];
  d.bytes += transfer.bytes;
  // The first bucket whose bound is not below the time: counted rather than searched, which takes
  // no branch on the time.
  const auto below = std::count_if(kDurationBuckets.begin(), kDurationBuckets.end(),
                                   [&](double bound) { return bound < transfer.seconds; });
  // A time of 5 has the bounds 0, 1 and 2 below it and lands in slot 3, whose bound is 5. A time
  // of 3601 has all 12 below it and lands in slot 12, the +Inf one.
  ++d.buckets[static_cast<std::size_t>(below)];
  d.seconds += transfer.seconds;
}

// A field added to TransferTotals has to be summed here too, or what a scrape counted in it never
// reaches the collector.
void TransferTotals::Add(const TransferTotals& other) {
  for (std::size_t i = 0; i < directions.size(); ++i) {
    ByDirection& d = directions[i];
    const ByDirection& o = other.directions[i];
    for (std::size_t c = 0; c < d.transfers.size(); ++c) d.transfers[c] += o.transfers[c];
    d.bytes += o.bytes;
    for (std::size_t b = 0; b < d.buckets.size(); ++b) d.buckets[b] += o.buckets[b];
    d.seconds += o.seconds;
  }
  deletions += other.deletions;
  unreadableLines += other.unreadableLines;
}

state::SavedCounts TransferTotals::Save() const {
  state::SavedCounts out;
  for (Direction direction : kDirections) {
    const ByDirection& d = directions[static_cast<int>(direction)];
    const std::string_view name = DirectionName(direction);
    for (Completion completion : kCompletions) {
      out.Set(fmt::format("proftpd_transfers_total.{}.{}", name, CompletionName(completion)),
              d.transfers[static_cast<int>(completion)]);
    }
    out.Set(fmt::format("proftpd_transfer_bytes_total.{}", name), d.bytes);
    for (std::size_t b = 0; b < d.buckets.size(); ++b) out.Set(BucketName(name, b), d.buckets[b]);
    out.SetSum(fmt::format("proftpd_transfer_duration_seconds_sum.{}", name), d.seconds);
  }
  out.Set("proftpd_deletions_total", deletions);
  out.Set("proftpd_exporter_transfer_log_unreadable_lines_total", unreadableLines);
  return out;
}

std::optional<TransferTotals> TransferTotals::Restore(const state::SavedCounts& counts) {
  TransferTotals totals;
  for (Direction direction : kDirections) {
    ByDirection& d = totals.directions[static_cast<int>(direction)];
    const std::string_view name = DirectionName(direction);
    std::uint64_t transfers = 0, observed = 0;
    for (Completion completion : kCompletions) {
      d.transfers[static_cast<int>(completion)] = counts.Count(
          fmt::format("proftpd_transfers_total.{}.{}", name, CompletionName(completion)));
      transfers += d.transfers[static_cast<int>(completion)];
    }
    d.bytes = counts.Count(fmt::format("proftpd_transfer_bytes_total.{}", name));
    for (std::size_t b = 0; b < d.buckets.size(); ++b) {
      d.buckets[b] = counts.Count(BucketName(name, b));
      observed += d.buckets[b];
    }
    d.seconds = counts.Sum(fmt::format("proftpd_transfer_duration_seconds_sum.{}", name));
    // Every transfer falls in one bucket; the state's counts are each far below the wrap.
    if (transfers != observed) return std::nullopt;
  }
  totals.deletions = counts.Count("proftpd_deletions_total");
  totals.unreadableLines = counts.Count("proftpd_exporter_transfer_log_unreadable_lines_total");
  return totals;
}

TransferCollector::TransferCollector(std::string path, bool showLines, FollowLimits limits,
                                     std::shared_ptr<state::StateStore> store)
    : LogCollector({.trace = "Transfer log", .key = "transfer_log", .help = "the transfer log"},
                   std::move(path), showLines, limits, std::move(store)) {}

std::optional<std::string_view> TransferCollector::Take(std::string_view line,
                                                        TransferTotals& totals) const {
  const ParsedLine parsed = ParseXferlogLine(line);
  if (!parsed.ok) return parsed.reason;
  totals.Add(parsed.transfer);
  return std::nullopt;
}

void TransferCollector::EmitTotals(const TransferTotals& totals, metrics::SampleSink& sink) const {
  MetricFamily transfers{"proftpd_transfers_total",
                         "Transfers ProFTPD logged in its transfer log, by direction and "
                         "completion.",
                         MetricType::Counter,
                         {}};
  MetricFamily bytes{"proftpd_transfer_bytes_total",
                     "Bytes of the transfers ProFTPD logged in its transfer log, by direction.",
                     MetricType::Counter,
                     {}};
  MetricFamily durations{"proftpd_transfer_duration_seconds",
                         "Transfer times ProFTPD logged in its transfer log, by direction: "
                         "whole seconds, cut down (a transfer under a second counts 0).",
                         MetricType::Histogram,
                         {}};
  for (Direction direction : kDirections) {
    const TransferTotals::ByDirection& d = totals.directions[static_cast<int>(direction)];
    for (Completion completion : kCompletions) {
      ClientMetric metric = Labelled(
          {{"direction", DirectionName(direction)}, {"completion", CompletionName(completion)}});
      metric.counter.value = static_cast<double>(d.transfers[static_cast<int>(completion)]);
      transfers.metric.push_back(std::move(metric));
    }
    ClientMetric metric = Labelled({{"direction", DirectionName(direction)}});
    metric.counter.value = static_cast<double>(d.bytes);
    bytes.metric.push_back(std::move(metric));
    durations.metric.push_back(Histogram(d, DirectionName(direction)));
  }
  sink.push_back(std::move(transfers));
  sink.push_back(std::move(bytes));
  sink.push_back(std::move(durations));

  sink.push_back(Unlabelled("proftpd_deletions_total",
                            "Files deleted, as ProFTPD logged them in its transfer log.",
                            MetricType::Counter, static_cast<double>(totals.deletions)));
}

std::shared_ptr<TransferCollector> NewTransferCollector(std::string path, bool showLines,
                                                        std::shared_ptr<state::StateStore> store) {
  auto collector = std::make_shared<TransferCollector>(std::move(path), showLines, FollowLimits{},
                                                       std::move(store));
  collector->Start();
  return collector;
}

}  // namespace qm::transfers
