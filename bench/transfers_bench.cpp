// Cost of reading the transfer log at a scrape: a whole scrape of the metrics path (gather through
// the transfer collector, encode the text exposition) that finds 1,000,000 new lines of the length
// and shape ProFTPD writes (about 138 MB), against `wc -l` counting the lines of the same file,
// alternating in every iteration so that both see the same load on a shared machine; the ratio of
// their processor times beside it. Also prints how much the process's peak resident memory grew
// over all the scrapes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <string_view>

#include "exposition/exposition.h"
#include "http/message.h"
#include "log_bench_support.h"
#include "metrics/registry.h"
#include "transfers/transfer_collector.h"

extern char** environ;

namespace {

using qm::bench::ResetPeakRss;
using qm::bench::StatusKib;
using qm::bench::WcLines;

constexpr int kLines = 1'000'000;

// What the written log holds, to check that the scrape read all of it.
struct LogContents {
  std::uint64_t bytes = 0;
  std::uint64_t downloads = 0;
};

template <std::size_t N>
std::string_view Pick(std::mt19937& random, const std::array<std::string_view, N>& words) {
  return words[random() % N];
}

// One transfer log line as ProFTPD writes it: the date, whole seconds, the client's address, the
// size, an absolute path (blanks written as '_'), type, action flag, direction, access mode, the
// user (an anonymous user's password), service, authentication method, user id and completion.
std::string Line(std::mt19937& random, int i, char& direction) {
  static constexpr std::array<std::string_view, 5> kAreas = {
      "/srv/ftp/customers", "/srv/ftp/incoming", "/srv/ftp/pub", "/srv/ftp/outgoing", "/home/ftp"};
  static constexpr std::array<std::string_view, 6> kCustomers = {
      "acme-logistics",    "nordwind_shipping", "harbour-freight-gmbh",
      "blue-quay-traders", "kestrel",           "maritime-data"};
  static constexpr std::array<std::string_view, 6> kFiles = {
      "invoice", "manifest", "container_scan", "delivery-note", "customs_form", "bill_of_lading"};
  static constexpr std::array<std::string_view, 5> kExtensions = {".pdf", ".csv", ".xml", ".zip",
                                                                  ".tar.gz"};
  static constexpr std::array<std::string_view, 5> kUsers = {"acme", "nordwind01", "harbourftp",
                                                             "bluequay-upload", "kestrel_ops"};
  const int second = 36'000 + i / 20;  // twenty transfers a second, from 10:00:00
  const unsigned pick = random() % 100;
  direction = pick < 55 ? 'o' : pick < 95 ? 'i' : 'd';
  const bool anonymous = direction == 'o' && random() % 10 == 0;
  char date[32];
  std::snprintf(date, sizeof date, "Thu Dec 17 %02d:%02d:%02d 2026 ", second / 3600 % 24,
                second / 60 % 60, second % 60);
  std::string line = date;
  line += std::to_string(random() % 4 != 0 ? random() % 3 : random() % 900);
  line += random() % 8 != 0 ? " 203.0.113." : " 198.51.100.";
  line += std::to_string(random() % 254 + 1);
  line += ' ';
  line += std::to_string(random() % (1u << (random() % 31)));
  line += ' ';
  line += Pick(random, kAreas);
  line += '/';
  line += Pick(random, kCustomers);
  line += "/2026-12/";
  line += Pick(random, kFiles);
  line += '_';
  line += std::to_string(100'000 + random() % 900'000);
  line += Pick(random, kExtensions);
  line += " b _ ";
  line += direction;
  line += anonymous ? " a guest@example.org" : " r ";
  if (!anonymous) line += Pick(random, kUsers);
  line += " ftp 0 * ";
  line += random() % 30 == 0 ? 'i' : 'c';
  return line;
}

LogContents WriteLog(const std::string& path, int lines) {
  std::mt19937 random(29);
  std::ofstream out(path, std::ios::binary);
  LogContents contents;
  for (int i = 0; i < lines; ++i) {
    char direction = 0;
    const std::string line = Line(random, i, direction);
    out << line << '\n';
    contents.bytes += line.size() + 1;
    if (direction == 'o') ++contents.downloads;
  }
  return contents;
}

// Processor time, user and system, of this process (RUSAGE_SELF) or its waited-for children
// (RUSAGE_CHILDREN). On a machine shared with other work the wall-clock ratio moves with the
// load; the ratio of processor times moves less.
std::chrono::duration<double> CpuTime(int who) {
  struct rusage usage {};
  ::getrusage(who, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return std::chrono::duration<double>(seconds(usage.ru_utime) + seconds(usage.ru_stime));
}

void BM_ScrapeWithNewLinesOverWc(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  char dir[] = "/tmp/qm-bench-xferlog-XXXXXX";
  const std::string base = ::mkdtemp(dir);
  const std::string full = base + "/full";
  const std::string path = base + "/xferlog";
  const LogContents contents = WriteLog(full, kLines);
  const std::string downloads = "proftpd_transfer_duration_seconds_count{direction=\"download\"} " +
                                std::to_string(contents.downloads) + "\n";
  // The file is larger than a scrape's default byte bound: all of its lines are read at once here,
  // up to the line bound, to time a whole scrape of that many.
  qm::transfers::FollowLimits limits;
  limits.maxBytes = 256u << 20;
  const qm::http::Request request{"GET", "/metrics", "/metrics", "", {}};
  ResetPeakRss();
  const long rss_before = StatusKib("VmRSS");
  Clock::duration scrape{};
  Clock::duration wc{};
  std::chrono::duration<double> scrape_cpu{};
  std::chrono::duration<double> wc_cpu{};
  for (auto _ : state) {
    state.PauseTiming();
    // The log is missing at start, so the collector reads the whole file that then appears.
    ::unlink(path.c_str());
    auto collector = std::make_shared<qm::transfers::TransferCollector>(path, true, limits);
    collector->Start();
    qm::metrics::Registry registry;
    registry.Register(collector);
    if (::link(full.c_str(), path.c_str()) != 0) {
      state.SkipWithError("cannot set up the scrape");
      break;
    }
    state.ResumeTiming();
    const auto cpu0 = CpuTime(RUSAGE_SELF);
    const auto t0 = Clock::now();
    qm::http::Response response;
    qm::exposition::ServeExposition(registry, {}, request, response);
    const auto t1 = Clock::now();
    const auto cpu1 = CpuTime(RUSAGE_SELF);
    const auto children0 = CpuTime(RUSAGE_CHILDREN);
    const bool counted = WcLines(full);
    const auto t2 = Clock::now();
    const auto children1 = CpuTime(RUSAGE_CHILDREN);
    if (response.status != 200 || !counted || response.body.find(downloads) == std::string::npos ||
        response.body.find("proftpd_exporter_transfer_log_unreadable_lines_total 0\n") ==
            std::string::npos) {
      state.SkipWithError("the scrape did not read every line, or wc failed");
      break;
    }
    scrape += t1 - t0;
    wc += t2 - t1;
    scrape_cpu += cpu1 - cpu0;
    wc_cpu += children1 - children0;
  }
  const long rss_after = StatusKib("VmHWM");
  (void)!std::system(("rm -rf '" + base + "'").c_str());
  const double n = static_cast<double>(state.iterations());
  const double scrape_s = std::chrono::duration<double>(scrape).count() / n;
  const double wc_s = std::chrono::duration<double>(wc).count() / n;
  state.counters["bytes_per_line"] = static_cast<double>(contents.bytes) / kLines;
  state.counters["scrape_ms"] = scrape_s * 1e3;
  state.counters["wc_ms"] = wc_s * 1e3;
  state.counters["lines_per_s"] = kLines / scrape_s;
  state.counters["scrape_over_wc"] = scrape_s / wc_s;
  state.counters["cpu_scrape_over_wc"] = scrape_cpu / wc_cpu;
  state.counters["peak_rss_growth_kib"] = static_cast<double>(rss_after - rss_before);
}
BENCHMARK(BM_ScrapeWithNewLinesOverWc)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
