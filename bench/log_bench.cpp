// Cost of the leveled log: a call below the threshold (one atomic read, nothing formatted or
// allocated), a file-form line through the rotating file, and the formatter on its own.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "log/byte_size.h"
#include "log/file_rotator.h"
#include "log/formatter.h"
#include "log/leveled_log.h"
#include "log/log.h"
#include "log/setup.h"

namespace {
std::atomic<long> allocations{0};
}  // namespace

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace qm::log {
namespace {

// Reports heap allocations per iteration next to the time.
class AllocationCounter {
 public:
  explicit AllocationCounter(benchmark::State& state) : state_(state), start_(allocations) {}
  ~AllocationCounter() {
    state_.counters["allocs/op"] = benchmark::Counter(static_cast<double>(allocations - start_),
                                                      benchmark::Counter::kAvgIterations);
  }

 private:
  benchmark::State& state_;
  long start_;
};

std::string TempDir() {
  char pattern[] = "/tmp/qm_log_bench_XXXXXX";
  return ::mkdtemp(pattern);
}

void BM_DebugBelowThreshold(benchmark::State& state) {
  TheLog().SetThreshold(Level::kInfo);
  const std::string address = "0.0.0.0:9108";
  AllocationCounter counter(state);
  for (auto _ : state) Debug("parsed {} sessions from {}", 42, address);
}
BENCHMARK(BM_DebugBelowThreshold);

// A whole info entry of the file form: format, caller, one write(2) to the rotating file.
void BM_InfoLineToRotatingFile(benchmark::State& state) {
  const std::string dir = TempDir();
  Init(NewFileRotator(dir + "/bench.log", std::int64_t{1} << 40, kHour), "info");
  const std::string address = "0.0.0.0:9108";
  {
    AllocationCounter counter(state);
    for (auto _ : state) Info("Server is running on {}", address);
  }
  (void)!std::system(("rm -rf '" + dir + "'").c_str());
}
BENCHMARK(BM_InfoLineToRotatingFile);

// Size rotation on every 64 KiB, to show what a rotation adds when spread over its lines.
void BM_InfoLineWithRotationEvery64KiB(benchmark::State& state) {
  const std::string dir = TempDir();
  auto rotator = NewFileRotator(dir + "/bench.log", 64 * 1024, kHour);
  auto formatter = std::make_unique<Formatter>();
  LeveledLog log(rotator, std::move(formatter), StderrWriter(), nullptr);
  log.SetReportCaller(true);
  const SourceLocation here = SourceLocation::current();
  for (auto _ : state) log.Log(Level::kInfo, here, "Server is running on 0.0.0.0:9108");
  (void)!std::system(("rm -rf '" + dir + "'").c_str());
}
BENCHMARK(BM_InfoLineWithRotationEvery64KiB);

void BM_FileFormFormatOnly(benchmark::State& state) {
  Formatter formatter;
  const Field fields[] = {{"method", std::string("GET")}, {"path", std::string("/healthz")}};
  const Entry entry{std::chrono::system_clock::now(), Level::kError,
                    "Failed to encode healthz response",
                    Caller{"/opt/build/quay_meter/src/server/healthz.cpp", 40}, fields};
  std::string line;
  for (auto _ : state) {
    line.clear();
    formatter.Format(entry, line);
    benchmark::DoNotOptimize(line.data());
  }
}
BENCHMARK(BM_FileFormFormatOnly);

void BM_ParseByteSize(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(parseByteSize("1,000.5 MiB"));
}
BENCHMARK(BM_ParseByteSize);

}  // namespace
}  // namespace qm::log
