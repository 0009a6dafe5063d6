// Cost of reading ftpwho reports, of whole collection cycles and of whole scrapes with a fake
// ftpwho, against one bare run of that same fake ftpwho.
//
// The trace lines go to /dev/null while a benchmark runs; their cost (formatting, and one write
// per cycle) is part of the figures with traces on, as it is in service. BM_TraceWrites writes
// the trace lines of one report alone, to show their share of the reading.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "collector/proftpd.h"
#include "collector/report.h"
#include "exposition/exposition.h"
#include "http/message.h"
#include "log/trace.h"
#include "metrics/registry.h"
#include "process/child_process.h"

extern char** environ;

namespace {

using namespace qm::collector;

// Sends standard error to /dev/null for the life of the object.
class QuietStderr {
 public:
  QuietStderr() : saved_(::dup(2)) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::close(null);
  }
  ~QuietStderr() {
    ::dup2(saved_, 2);
    ::close(saved_);
  }

 private:
  int saved_;
};

// A report of the shape ProFTPD 1.3.8 prints, with `sessions` client lines of every kind.
std::string Report(int sessions) {
  std::string report = "standalone FTP daemon [6731], up for 2 days,  1 hr 00 min\n";
  for (int i = 0; i < sessions; ++i) {
    const int pid = 10000 + i;
    switch (i % 4) {
      case 0:
        report += fmt::format("{} labuser  [ 12m3s]   1m3s idle\n", pid);
        break;
      case 1:
        report += fmt::format("{} labuser  [  0m4s] ( 39%) RETR pub/download-{}.bin\n", pid, i);
        break;
      case 2:
        report += fmt::format("{} lab.longusername [1h0m] (n/a) STOR up/upload-{}.bin\n", pid, i);
        break;
      default:
        report += fmt::format("{} (none)   [  0m3s] (authenticating)\n", pid);
    }
  }
  report += fmt::format("Service class                      - {:3} users\n", sessions);
  return report;
}

// The reading of a whole report, as a cycle does it, without running anything; the second
// argument says whether the trace lines are made and written.
void BM_ReadReport(benchmark::State& state) {
  const std::string report = Report(static_cast<int>(state.range(0)));
  const bool traces = state.range(1) != 0;
  QuietStderr quiet;
  for (auto _ : state) {
    double total = 0;
    qm::log::TraceBatch trace(traces);
    for (std::string_view line : SplitLines(report)) {
      switch (ClassifyLine(line)) {
        case LineKind::kDaemon:
          total += calculateUptime(line, trace);
          break;
        case LineKind::kServiceClass:
          total += extractNumber(line, " ", trace);
          break;
        case LineKind::kSession:
          if (traces) {
            const session record = ReadSession(line, trace);
            trace.Add("Parsed session: {}", FormatSession(record));
            total += static_cast<double>(record.PID);
          } else {
            total += static_cast<double>(ScanSession(line).command.size());
          }
          break;
        default:
          break;
      }
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(report.size()));
}
BENCHMARK(BM_ReadReport)
    ->ArgsProduct({{1, 10, 100, 1000, 10000}, {0, 1}})
    ->ArgNames({"sessions", "traces"})
    ->Unit(benchmark::kMicrosecond);

// The trace lines that reading the report writes, written alone: the messages are made once
// beforehand, so this is the formatting into lines and the one write of the batch.
void BM_TraceWrites(benchmark::State& state) {
  const std::string report = Report(static_cast<int>(state.range(0)));
  std::vector<std::string> messages;
  {
    QuietStderr quiet;
    qm::log::TraceBatch unused(false);
    for (std::string_view line : SplitLines(report)) {
      switch (ClassifyLine(line)) {
        case LineKind::kDaemon:
          for (const char* unit : {"days", "hrs", "min"}) {
            messages.push_back(fmt::format("Parsed {}: 0 -> 0 seconds", unit));
          }
          break;
        case LineKind::kSession: {
          const session record = ReadSession(line, unused);
          messages.push_back(fmt::format("Parsed uptime: {} -> 0 seconds",
                                         qm::FormatDuration(record.BeganSession)));
          if (record.Command == "idle") {
            messages.push_back(fmt::format("Parsed uptime: {} -> 0 seconds",
                                           qm::FormatDuration(record.BeganIdle)));
          }
          messages.push_back("Parsed session: " + FormatSession(record));
          break;
        }
        default:
          break;
      }
    }
  }
  QuietStderr quiet;
  for (auto _ : state) {
    qm::log::TraceBatch trace;
    for (const std::string& message : messages) trace.Add("{}", message);
  }
  state.counters["lines"] = static_cast<double>(messages.size());
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(messages.size()));
}
BENCHMARK(BM_TraceWrites)->Arg(10000)->Unit(benchmark::kMicrosecond);

// A private directory holding a fake ftpwho, first on PATH.
class FakeFtpwho {
 public:
  explicit FakeFtpwho(const std::string& output) {
    char dir[] = "/tmp/qm-bench-XXXXXX";
    dir_ = ::mkdtemp(dir);
    std::ofstream(dir_ + "/report") << output;
    std::ofstream(dir_ + "/ftpwho") << "#!/bin/sh\nexec /bin/cat '" << dir_ << "/report'\n";
    ::chmod((dir_ + "/ftpwho").c_str(), 0755);
    saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", dir_.c_str(), 1);
  }
  ~FakeFtpwho() {
    ::setenv("PATH", saved_path_.c_str(), 1);
    (void)!std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  std::string path() const { return dir_ + "/ftpwho"; }

 private:
  std::string dir_;
  std::string saved_path_;
};

// A whole cycle: run the fake ftpwho (a shell that execs cat), read its report, emit samples.
void BM_CollectCycle(benchmark::State& state) {
  FakeFtpwho ftpwho(Report(static_cast<int>(state.range(0))));
  Exporter exporter;
  QuietStderr quiet;
  for (auto _ : state) {
    SampleSink sink;
    exporter.Collect({}, sink);
    benchmark::DoNotOptimize(sink);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CollectCycle)->Arg(0)->Arg(6)->Arg(1000)->UseRealTime();

// Starting and reaping a program alone, for comparison with the cycle.
void BM_RunProgram(benchmark::State& state) {
  FakeFtpwho ftpwho("");
  for (auto _ : state) {
    auto output = qm::RunCombinedOutput("ftpwho", {});
    benchmark::DoNotOptimize(output);
  }
}
BENCHMARK(BM_RunProgram)->UseRealTime();

// What a shell does to run the program: spawn it by its path with its output on a pipe, read
// the pipe to its end, reap it. The floor under any scrape. False when the program did not run.
bool BareRun(const std::string& path, std::string& out) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  std::string argv0 = "ftpwho";
  char* argv[] = {argv0.data(), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  out.clear();
  char buffer[64 * 1024];
  for (ssize_t n; rc == 0 && (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) {
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  return rc == 0 && ::waitpid(pid, &status, 0) == pid && status == 0;
}

void BM_BareFtpwho(benchmark::State& state) {
  FakeFtpwho ftpwho(Report(static_cast<int>(state.range(0))));
  std::string out;
  for (auto _ : state) {
    if (!BareRun(ftpwho.path(), out)) {
      state.SkipWithError("the fake ftpwho did not run");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_BareFtpwho)->Arg(6)->Arg(1000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A whole scrape of the metrics path, short of the socket: gather through the registry (run
// ftpwho, read the report), check and sort, encode the text exposition.
class ScrapePath {
 public:
  ScrapePath() { registry_.Register(std::make_shared<Exporter>()); }
  bool Scrape(qm::http::Response& response) const {
    qm::exposition::ServeExposition(registry_, {}, request_, response);
    return response.status == 200;
  }

 private:
  qm::metrics::Registry registry_;
  const qm::http::Request request_{"GET", "/metrics", "/metrics", "", {}};
};

void BM_Scrape(benchmark::State& state) {
  FakeFtpwho ftpwho(Report(static_cast<int>(state.range(0))));
  const ScrapePath path;
  QuietStderr quiet;
  for (auto _ : state) {
    qm::http::Response response;
    if (!path.Scrape(response)) {
      state.SkipWithError("the scrape failed");
      break;
    }
    benchmark::DoNotOptimize(response.body.data());
  }
}
BENCHMARK(BM_Scrape)->Arg(6)->Arg(1000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The scrape against the bare run, alternating in every iteration so that both see the same load
// on a shared machine: the mean of each and the scrape's extra cost in percent of the bare run.
void BM_ScrapeOverBareRun(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  FakeFtpwho ftpwho(Report(static_cast<int>(state.range(0))));
  const ScrapePath path;
  QuietStderr quiet;
  Clock::duration bare{};
  Clock::duration scrape{};
  std::string out;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const bool ran = BareRun(ftpwho.path(), out);
    const auto t1 = Clock::now();
    qm::http::Response response;
    const bool scraped = path.Scrape(response);
    const auto t2 = Clock::now();
    if (!ran || !scraped) {
      state.SkipWithError("the fake ftpwho or the scrape failed");
      break;
    }
    bare += t1 - t0;
    scrape += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  const double bare_us = std::chrono::duration<double, std::micro>(bare).count() / n;
  const double scrape_us = std::chrono::duration<double, std::micro>(scrape).count() / n;
  state.counters["bare_us"] = bare_us;
  state.counters["scrape_us"] = scrape_us;
  state.counters["extra_pct"] = 100 * (scrape_us - bare_us) / bare_us;
}
BENCHMARK(BM_ScrapeOverBareRun)->Arg(6)->Arg(1000)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
