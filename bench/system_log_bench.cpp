// Cost of reading ProFTPD's system log at a scrape: a whole scrape of the metrics path (gather
// through the system log collector, encode the text exposition) that finds 1,000,000 new lines
// (one scrape's line bound; the byte bound raised to let them in), against `wc -l` counting the
// lines of the same file, alternating in every iteration so that both see the same load on a shared
// machine; and the peak resident memory the scrape added. A second benchmark reads lines with the
// parser alone.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "exposition/exposition.h"
#include "http/message.h"
#include "log_bench_support.h"
#include "metrics/registry.h"
#include "systemlog/system_log_collector.h"
#include "systemlog/system_log_line.h"

extern char** environ;

namespace {

using qm::bench::ResetPeakRss;
using qm::bench::StatusKib;
using qm::bench::WcLines;

constexpr int kLines = 1'000'000;

// Lines of a busy host at SyslogLevel info in both shapes, with a few of other programs: sessions
// opened and closed, logins, failed logins, refusals and timeouts.
std::vector<std::string> SampleLines() {
  const std::vector<std::string> texts = {
      "FTP session opened.",
      "USER customer_417: Login successful.",
      "USER admin (Login failed): Incorrect password",
      "USER test: no such user found from 203.0.113.7 [203.0.113.7] to 192.0.2.1:21",
      "Connection refused (MaxClients 50)",
      "Client session idle timeout, disconnected",
      "FTP session closed.",
      "PAM(admin): Authentication failure.",
  };
  std::vector<std::string> lines;
  for (const std::string& text : texts) {
    lines.push_back(
        "2026-12-18 03:39:27,494 ftp1 proftpd[12527] ftp.example.org "
        "(client-203-0-113-7.example.net[203.0.113.7]): " +
        text);
    lines.push_back(
        "Dec 18 03:39:27 ftp1 proftpd[12527]: ftp.example.org "
        "(client-203-0-113-7.example.net[203.0.113.7]) - " +
        text);
  }
  lines.push_back(
      "Dec 18 03:39:27 ftp1 sshd[812]: Failed password for root from 192.0.2.1 port 22");
  lines.push_back("Dec 18 03:39:27 ftp1 systemd[1]: Started Session 4 of User root.");
  return lines;
}

void WriteLog(const std::string& path, int lines) {
  const std::vector<std::string> sample = SampleLines();
  std::ofstream out(path, std::ios::binary);
  for (int i = 0; i < lines; ++i)
    out << sample[static_cast<std::size_t>(i) % sample.size()] << '\n';
}

void BM_ScrapeWithNewLinesOverWc(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  char dir[] = "/tmp/qm-bench-systemlog-XXXXXX";
  const std::string base = ::mkdtemp(dir);
  const std::string full = base + "/full";
  const std::string path = base + "/proftpd.log";
  WriteLog(full, kLines);
  const qm::http::Request request{"GET", "/metrics", "/metrics", "", {}};
  Clock::duration scrape{};
  Clock::duration wc{};
  long peak_added_kib = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The log is missing at start, so the collector reads the whole file that then appears.
    ::unlink(path.c_str());
    // A million lines of this length are about 140 MB, over one scrape's default byte bound.
    qm::logfile::FollowLimits limits;
    limits.maxBytes = 256u << 20;
    auto collector = std::make_shared<qm::systemlog::SystemLogCollector>(path, true, limits);
    collector->Start();
    qm::metrics::Registry registry;
    registry.Register(collector);
    if (::link(full.c_str(), path.c_str()) != 0) {
      state.SkipWithError("cannot set up the scrape");
      break;
    }
    ResetPeakRss();  // so that writing the file does not hide what the scrape takes
    const long rss_before = StatusKib("VmRSS");
    state.ResumeTiming();
    const auto t0 = Clock::now();
    qm::http::Response response;
    qm::exposition::ServeExposition(registry, {}, request, response);
    const auto t1 = Clock::now();
    const bool counted = WcLines(full);
    const auto t2 = Clock::now();
    peak_added_kib = std::max(peak_added_kib, StatusKib("VmHWM") - rss_before);
    // 1,000,000 lines of 18 kinds: two of every 18 are failed logins for a wrong password.
    if (response.status != 200 || !counted ||
        response.body.find("proftpd_login_failures_total{reason=\"incorrect_password\"} 111112") ==
            std::string::npos) {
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
  state.counters["scrape_over_wc"] = scrape_s / wc_s;
  state.counters["peak_rss_added_kib"] = static_cast<double>(peak_added_kib);
}
BENCHMARK(BM_ScrapeWithNewLinesOverWc)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ParseLine(benchmark::State& state) {
  const std::vector<std::string> lines = SampleLines();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(qm::systemlog::ParseSystemLogLine(lines[i]));
    if (++i == lines.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseLine);

}  // namespace
