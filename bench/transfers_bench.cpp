// Cost of reading the transfer log at a scrape: a whole scrape of the metrics path (gather through
// the transfer collector, encode the text exposition) that finds 100,000 new lines, against
// `wc -l` counting the lines of the same file, alternating in every iteration so that both see
// the same load on a shared machine.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "collector/registry.h"
#include "http/message.h"
#include "metrics/exposition.h"
#include "metrics/registry.h"
#include "transfers/transfer_collector.h"

extern char** environ;

namespace {

constexpr int kLines = 100'000;

// Transfer log lines of the shape ProFTPD writes, of every direction and completion.
void WriteLog(const std::string& path, int lines) {
  std::ofstream out(path, std::ios::binary);
  const char directions[] = {'o', 'i', 'o', 'd'};
  for (int i = 0; i < lines; ++i) {
    out << "Wed Dec 16 14:34:42 2026 " << i % 97 << " 192.0.2." << i % 250 << ' '
        << (i * 7919) % 10'000'000 << " /srv/ftp/incoming/customer_" << i % 1000
        << "/report-2026-12-16.csv b _ " << directions[i % 4] << " r user" << i % 50 << " ftp 0 * "
        << (i % 10 == 0 ? 'i' : 'c') << '\n';
  }
}

// `wc -l PATH` with its output thrown away; false when it did not run.
bool WcLines(const std::string& path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::string wc = "wc";
  std::string flag = "-l";
  std::string file = path;
  char* argv[] = {wc.data(), flag.data(), file.data(), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, "wc", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  return rc == 0 && ::waitpid(pid, &status, 0) == pid && status == 0;
}

void BM_ScrapeWithNewLinesOverWc(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  char dir[] = "/tmp/qm-bench-xferlog-XXXXXX";
  const std::string base = ::mkdtemp(dir);
  const std::string full = base + "/full";
  const std::string path = base + "/xferlog";
  WriteLog(full, kLines);
  const qm::http::Request request{"GET", "/metrics", "/metrics", "", {}};
  Clock::duration scrape{};
  Clock::duration wc{};
  for (auto _ : state) {
    state.PauseTiming();
    // The log is missing at start, so the collector reads the whole file that then appears.
    ::unlink(path.c_str());
    auto collector = qm::transfers::NewTransferCollector(path);
    auto collectors = std::make_shared<qm::collector::Registry>();
    collectors->Register(collector);
    qm::metrics::MetricsRegistry registry;
    if (registry.Register(collectors) || ::link(full.c_str(), path.c_str()) != 0) {
      state.SkipWithError("cannot set up the scrape");
      break;
    }
    state.ResumeTiming();
    const auto t0 = Clock::now();
    qm::http::Response response;
    qm::metrics::ServeExposition(registry, request, response);
    const auto t1 = Clock::now();
    const bool counted = WcLines(full);
    const auto t2 = Clock::now();
    if (response.status != 200 || !counted ||
        response.body.find("proftpd_transfer_duration_seconds_count{direction=\"download\"} "
                           "50000") == std::string::npos) {
      state.SkipWithError("the scrape did not read every line, or wc failed");
      break;
    }
    scrape += t1 - t0;
    wc += t2 - t1;
  }
  (void)!std::system(("rm -rf '" + base + "'").c_str());
  const double n = static_cast<double>(state.iterations());
  const double scrape_s = std::chrono::duration<double>(scrape).count() / n;
  const double wc_s = std::chrono::duration<double>(wc).count() / n;
  state.counters["scrape_ms"] = scrape_s * 1e3;
  state.counters["wc_ms"] = wc_s * 1e3;
  state.counters["lines_per_s"] = kLines / scrape_s;
  state.counters["wc_lines_per_s"] = kLines / wc_s;
  state.counters["scrape_over_wc"] = scrape_s / wc_s;
}
BENCHMARK(BM_ScrapeWithNewLinesOverWc)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
