// Cost of the scoreboard mode's own work per scrape, without HTTP: reading a scoreboard file of N
// sessions under its lock, and counting the five metrics' figures from its records. Where the
// tests' reference writer of ftpwho's report is built (QM_TESTS), the same figures are also
// made the way they once were, by writing the report and reading it back, for comparison.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "collector/proftpd.h"
#include "collector/report.h"
#include "collector/scoreboard_figures.h"
#include "scoreboard/scoreboard_file.h"
#ifdef QM_HAVE_FTPWHO_REPORT_REFERENCE
#include "scoreboard/ftpwho_report_reference.h"
#endif

namespace {

using qm::collector::ScoreboardFigures;
using qm::scoreboard::Entry;
using qm::scoreboard::Scoreboard;

template <std::size_t N>
void SetText(char (&field)[N], const std::string& text) {
  for (std::size_t i = 0; i < N; ++i) field[i] = i < text.size() ? text[i] : '\0';
}

// The mix of bench/make_scoreboard: idle, authenticating, downloads, uploads and listings.
Scoreboard Board(int sessions, std::time_t now) {
  static const char* const kCommands[] = {"idle", "idle", "RETR", "STOR", "LIST", "idle"};
  Scoreboard board;
  board.header.magic = qm::scoreboard::kMagic;
  board.header.version = qm::scoreboard::kVersion;
  board.header.daemon_pid = 4242;
  board.header.uptime = now - 90061;
  for (int i = 0; i < sessions; ++i) {
    Entry entry{};
    entry.pid = 10000 + i;
    SetText(entry.user, i % 7 == 0 ? "(none)" : "user" + std::to_string(i % 50));
    SetText(entry.cmd, kCommands[i % 6]);
    SetText(entry.cmd_arg, i % 6 == 2 ? "pub/file.bin" : "");
    SetText(entry.class_name, i % 3 == 0 ? "local" : "default");
    entry.begin_session = now - 60 - i % 4000;
    entry.begin_idle = now - i % 300;
    entry.xfer_size = i % 6 == 2 ? 1 << 20 : 0;
    entry.xfer_done = i % 6 == 2 || i % 6 == 3 ? 4096 * (i % 100) : 0;
    board.entries.push_back(entry);
  }
  return board;
}

void BM_CountFigures(benchmark::State& state) {
  const std::time_t now = std::time(nullptr);
  const Scoreboard board = Board(static_cast<int>(state.range(0)), now);
  for (auto _ : state) {
    ScoreboardFigures figures(now);
    for (const Entry& entry : board.entries) figures.Add(entry);
    benchmark::DoNotOptimize(figures.Finish(board.header));
  }
}
BENCHMARK(BM_CountFigures)->Arg(5)->Arg(50)->Arg(10000)->Unit(benchmark::kMicrosecond);

#ifdef QM_HAVE_FTPWHO_REPORT_REFERENCE
// The report written and read back as the collector reads ftpwho's: its lines classified, the
// session lines scanned and their states counted.
void BM_WriteAndReadReport(benchmark::State& state) {
  const std::time_t now = std::time(nullptr);
  const Scoreboard board = Board(static_cast<int>(state.range(0)), now);
  for (auto _ : state) {
    const std::string report = qm::scoreboard::RenderFtpwhoReport(board, now);
    std::size_t sessions = 0;
    for (std::string_view line : qm::collector::SplitLines(report)) {
      if (qm::collector::ClassifyLine(line) != qm::collector::LineKind::kSession) continue;
      benchmark::DoNotOptimize(qm::collector::ScanSession(line).command);
      ++sessions;
    }
    benchmark::DoNotOptimize(sessions);
  }
}
BENCHMARK(BM_WriteAndReadReport)->Arg(5)->Arg(50)->Arg(10000)->Unit(benchmark::kMicrosecond);
#endif

// The file read under its lock, each slot in use counted, as a scrape does.
void BM_ReadAndCount(benchmark::State& state) {
  const std::time_t now = std::time(nullptr);
  const Scoreboard board = Board(static_cast<int>(state.range(0)), now);
  char dir[] = "/tmp/qm-scoreboard-bench-XXXXXX";
  if (::mkdtemp(dir) == nullptr) {
    state.SkipWithError("no temporary directory");
    return;
  }
  const std::string path = std::string(dir) + "/proftpd.scoreboard";
  {
    std::FILE* out = std::fopen(path.c_str(), "wb");
    std::fwrite(&board.header, sizeof(board.header), 1, out);
    std::fwrite(board.entries.data(), sizeof(Entry), board.entries.size(), out);
    std::fclose(out);
  }
  for (auto _ : state) {
    ScoreboardFigures figures(now);
    auto header = qm::scoreboard::ReadScoreboard(
        path, std::chrono::steady_clock::now() + std::chrono::seconds(5),
        [&](const Entry& entry) { figures.Add(entry); });
    if (!header.ok()) {
      state.SkipWithError(header.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(figures.Finish(header.value()));
  }
  std::remove(path.c_str());
  ::rmdir(dir);
}
BENCHMARK(BM_ReadAndCount)->Arg(5)->Arg(50)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
