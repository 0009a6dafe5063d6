// Encode time and size of a large exposition: 10,000 children of proftpd_connections plus the
// other four families, as gather, text, delimited protobuf, gzip and zstd.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "exposition/compression.h"
#include "exposition/exposition.h"
#include "metrics/gatherer.h"
#include "metrics/registry.h"

namespace qm::exposition {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// Sets the number of proftpd_connections children and is also the value reported by proftpd_users,
// so the two stay in step.
constexpr int kChildren = 10000;

// Fills the gauge and the counter value alike, so one helper serves families of both types:
// proftpd_uptime_seconds_total is a Counter, the others are Gauges.
ClientMetric Gauge(std::vector<ClientMetric::Label> labels, double value) {
  ClientMetric m;
  m.label = std::move(labels);
  m.gauge.value = value;
  m.counter.value = value;
  return m;
}

// As a collector emits them: unsorted, one family per emitted metric.
std::vector<MetricFamily> Collected() {
  std::vector<MetricFamily> families;
  families.push_back(
      {"proftpd_up", "Could the proftpd daemon be reached", MetricType::Gauge, {Gauge({}, 1)}});
  families.push_back({"proftpd_uptime_seconds_total",
                      "Current uptime in seconds",
                      MetricType::Counter,
                      {Gauge({}, 3.6e6)}});
  families.push_back(
      {"proftpd_users", "The current user count.", MetricType::Gauge, {Gauge({}, kChildren)}});
  MetricFamily connections{
      "proftpd_connections", "ProFTPD connection statuses", MetricType::Gauge, {}};
  // Counting down puts download-9999 ahead of download-9998, which leaves the gatherer real
  // sorting to do. The number in the label keeps every child distinct; the values only cycle
  // through 0 to 4, so 10000 gives 0 and 9999 gives 4.
  for (int i = kChildren; i > 0; --i) {
    connections.metric.push_back(
        Gauge({{"state", "RETR download-" + std::to_string(i) + ".bin"}}, i % 5));
  }
  // Moved, since a copy would duplicate all 10,000 children; connections is not used afterwards.
  families.push_back(std::move(connections));
  return families;
}

// Gathers once, on the first call, and hands out the same families from then on. The vector is
// never deleted, so the reference stays valid until the process ends.
const std::vector<MetricFamily>& Gathered() {
  static const auto* gathered =
      new std::vector<MetricFamily>(metrics::GatherFamilies(Collected()).value());
  return *gathered;
}

const std::string& TextBody() {
  static const auto* body = [] {
    auto* text = new std::string;
    (void)EncodeFamilies(Format::kText, Gathered(), *text);
    return text;
  }();
  return *body;
}

void BM_Gather(benchmark::State& state) {
  // Built outside the loop, so making the families is not timed. Being const, they cannot be moved
  // from, and every iteration starts from the same unsorted input.
  const auto collected = Collected();
  for (auto _ : state) {
    auto gathered = metrics::GatherFamilies(collected);
    benchmark::DoNotOptimize(gathered);
  }
}
BENCHMARK(BM_Gather)->Unit(benchmark::kMillisecond);

void Encode(benchmark::State& state, Format format) {
  std::size_t size = 0;
  for (auto _ : state) {
    std::string body;
    // Reserves the length of the previous body: the first iteration reserves 0 and pays for
    // growing the string, later ones start with room for the whole body.
    body.reserve(size);
    (void)EncodeFamilies(format, Gathered(), body);
    size = body.size();
    benchmark::DoNotOptimize(body);
  }
  state.counters["body_bytes"] = static_cast<double>(size);
}

void BM_EncodeText(benchmark::State& state) { Encode(state, Format::kText); }
BENCHMARK(BM_EncodeText)->Unit(benchmark::kMillisecond);

void BM_EncodeDelimited(benchmark::State& state) { Encode(state, Format::kProtoDelimited); }
BENCHMARK(BM_EncodeDelimited)->Unit(benchmark::kMillisecond);

void Compressed(benchmark::State& state, ContentCoding coding) {
  std::size_t size = 0;
  for (auto _ : state) {
    auto body = Compress(coding, TextBody());
    size = body.value().size();
    benchmark::DoNotOptimize(body);
  }
  // Reported beside body_bytes so that the compression ratio can be read from one result row.
  state.counters["text_bytes"] = static_cast<double>(TextBody().size());
  state.counters["body_bytes"] = static_cast<double>(size);
}

void BM_GzipText(benchmark::State& state) { Compressed(state, ContentCoding::kGzip); }
BENCHMARK(BM_GzipText)->Unit(benchmark::kMillisecond);

void BM_ZstdText(benchmark::State& state) { Compressed(state, ContentCoding::kZstd); }
BENCHMARK(BM_ZstdText)->Unit(benchmark::kMillisecond);

// The whole handler as a scrape sees it: gather, negotiate, encode, compress.
class FixedCollectable : public metrics::Metric {
 public:
  // Builds the families afresh on each call, which is why they can be moved into the sink. That
  // building is therefore part of the scrape figures, while BM_Gather leaves it out.
  void Collect(const Scrape&, metrics::SampleSink& sink) override {
    for (auto& family : Collected()) sink.push_back(std::move(family));
  }
};

// The registry and the request are set up once and reused; only the response is new in each
// iteration.
void Scrape(benchmark::State& state, std::vector<std::pair<std::string, std::string>> headers) {
  metrics::Registry registry;
  registry.Register(std::make_shared<FixedCollectable>());
  http::Request request;
  for (auto& [name, value] : headers) request.headers.Add(name, value);
  std::size_t size = 0;
  for (auto _ : state) {
    http::Response response;
    ServeExposition(registry, {}, request, response);
    size = response.body.size();
    benchmark::DoNotOptimize(response);
  }
  state.counters["body_bytes"] = static_cast<double>(size);
}

// Sends no headers, so negotiation has neither Accept nor Accept-Encoding to go by.
void BM_ScrapeText(benchmark::State& state) { Scrape(state, {}); }
BENCHMARK(BM_ScrapeText)->Unit(benchmark::kMillisecond);

void BM_ScrapePrometheusProtobufGzip(benchmark::State& state) {
  // The adjacent literals join into one Accept value. Delimited protobuf carries no q and so ranks
  // as 1, ahead of text at 0.5 and anything else at 0.1.
  Scrape(state, {{"Accept",
                  "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
                  "encoding=delimited,text/plain;version=0.0.4;q=0.5,*/*;q=0.1"},
                 {"Accept-Encoding", "gzip"}});
}
BENCHMARK(BM_ScrapePrometheusProtobufGzip)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qm::exposition
