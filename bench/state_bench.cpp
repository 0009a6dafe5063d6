// What keeping the counts across restarts costs a scrape: the same scrape of the metrics path
// (gather through the transfer collector, encode the text exposition) with the state file and
// without it, alternating in every iteration so both see the same load. Each scrape finds a few
// new lines, as a busy server's do, so every scrape with the state writes it (a new file, fsync,
// rename, fsync of the directory); a scrape that finds none writes nothing, also timed. The state
// is written where BENCH_STATE_DIR says (default /var/tmp, a disk rather than a memory file
// system on most hosts), since the fsyncs are most of the cost and depend on the disk.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "exposition/exposition.h"
#include "http/message.h"
#include "metrics/registry.h"
#include "state/state_store.h"
#include "transfers/transfer_collector.h"

namespace {

constexpr int kLinesPerScrape = 5;

std::string Line(int i) {
  return "Wed Dec 16 14:34:42 2026 1 203.0.113.9 " + std::to_string(1000 + i) +
         " /srv/ftp/pub/file.bin b _ o r alice ftp 0 * c\n";
}

// A collector of its own log, with a store or without, and what a scrape of it costs.
class Scraped {
 public:
  Scraped(const std::string& dir, const std::string& name, bool keep) : log_(dir + "/" + name) {
    std::ofstream(log_, std::ios::binary) << Line(0);
    std::shared_ptr<qm::state::StateStore> store;
    if (keep) store = std::make_shared<qm::state::StateStore>(dir + "/" + name + ".state");
    collector_ = std::make_shared<qm::transfers::TransferCollector>(
        log_, true, qm::transfers::FollowLimits{}, store);
    collector_->Start();
    registry_.Register(collector_);
  }

  void Write(int from) {
    std::ofstream out(log_, std::ios::binary | std::ios::app);
    for (int i = from; i < from + kLinesPerScrape; ++i) out << Line(i);
  }

  // The time of one scrape; false when it did not answer 200.
  bool Scrape(std::chrono::steady_clock::duration& spent) {
    const qm::http::Request request{"GET", "/metrics", "/metrics", "", {}};
    qm::http::Response response;
    const auto t0 = std::chrono::steady_clock::now();
    qm::exposition::ServeExposition(registry_, {}, request, response);
    spent += std::chrono::steady_clock::now() - t0;
    return response.status == 200;
  }

 private:
  const std::string log_;
  std::shared_ptr<qm::transfers::TransferCollector> collector_;
  qm::metrics::Registry registry_;
};

void BM_ScrapeWithAndWithoutState(benchmark::State& state) {
  const char* base = std::getenv("BENCH_STATE_DIR");
  std::string dir = std::string(base != nullptr ? base : "/var/tmp") + "/qm-bench-state-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) {
    state.SkipWithError("cannot make the bench directory");
    return;
  }
  Scraped without(dir, "plain", false);
  Scraped with(dir, "kept", true);
  std::chrono::steady_clock::duration plain{}, kept{}, idle{};
  int line = 1;
  for (auto _ : state) {
    without.Write(line);
    with.Write(line);
    line += kLinesPerScrape;
    if (!without.Scrape(plain) || !with.Scrape(kept) || !with.Scrape(idle)) {
      state.SkipWithError("a scrape failed");
      break;
    }
  }
  (void)!std::system(("rm -rf '" + dir + "'").c_str());
  const double n = static_cast<double>(state.iterations());
  const auto us = [&](std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count() / n;
  };
  state.counters["without_state_us"] = us(plain);
  state.counters["with_state_us"] = us(kept);
  state.counters["with_state_nothing_new_us"] = us(idle);
  state.counters["state_costs_us"] = us(kept) - us(plain);
}
BENCHMARK(BM_ScrapeWithAndWithoutState)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
