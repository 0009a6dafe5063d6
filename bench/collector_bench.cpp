// Cost of reading ftpwho reports and of whole collection cycles with a fake ftpwho.
//
// The trace lines every conversion writes go to /dev/null while a benchmark runs; their cost (a
// formatted line and one write each) is part of the figures, as it is in service.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "collector/proftpd.h"
#include "collector/report.h"
#include "util/child_process.h"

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

// The reading of a whole report, as a cycle does it, without running anything.
void BM_ReadReport(benchmark::State& state) {
  const std::string report = Report(static_cast<int>(state.range(0)));
  QuietStderr quiet;
  for (auto _ : state) {
    double total = 0;
    for (std::string_view line : SplitLines(report)) {
      switch (ClassifyLine(line)) {
        case LineKind::kDaemon:
          total += calculateUptime(line);
          break;
        case LineKind::kServiceClass:
          total += extractNumber(line, " ");
          break;
        case LineKind::kSession:
          total += static_cast<double>(check(sessionPattern(line), line).PID);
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
BENCHMARK(BM_ReadReport)->Arg(1)->Arg(10)->Arg(100)->Arg(1000);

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

 private:
  std::string dir_;
  std::string saved_path_;
};

// A whole cycle: run the fake ftpwho (a shell that execs cat), read its report, emit samples.
void BM_CollectCycle(benchmark::State& state) {
  FakeFtpwho ftpwho(Report(static_cast<int>(state.range(0))));
  Exporter exporter("");
  QuietStderr quiet;
  for (auto _ : state) {
    SampleSink sink;
    exporter.Collect(sink);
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

}  // namespace
