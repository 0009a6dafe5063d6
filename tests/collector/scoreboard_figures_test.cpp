// The figures counted from scoreboard entries against what the report reader makes of ftpwho's
// report of the same entries: generated scoreboards (every state, odd fields, many classes, inetd
// and odd uptimes) scraped through two collectors, one reading the written report and one taking
// the counted figures, give the same samples; and a table of single sessions names the state each
// odd entry is counted under.
#include "collector/scoreboard_figures.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "collector/proftpd.h"
#include "collector/report.h"
#include "scoreboard/ftpwho_report_reference.h"
#include "scoreboard/scoreboard_fixture.h"

namespace qm::collector {
namespace {

using scoreboard::Entry;
using scoreboard::Header;
using scoreboard::Scoreboard;
using scoreboard::testing::MakeEntry;
using scoreboard::testing::SetText;

std::vector<std::string> Samples(const SampleSink& sink) {
  std::vector<std::string> out;
  for (const prometheus::MetricFamily& family : sink) {
    for (const prometheus::ClientMetric& metric : family.metric) {
      std::string labels;
      for (const auto& label : metric.label) labels += label.name + "=" + label.value + ";";
      const double value = family.type == prometheus::MetricType::Counter ? metric.counter.value
                                                                          : metric.gauge.value;
      out.push_back(fmt::format("{}{{{}}} {}", family.name, labels, value));
    }
  }
  return out;
}

// Texts that take every path of the report and its reader: blanks of every kind, brackets,
// markers the reader looks for, invalid UTF-8, Unicode spaces, and fields without their NUL.
constexpr std::array kUsers = {
    "(none)",
    "anna",
    "",
    "a b",
    "\tx\f",
    "[x]",
    "a [b]",
    "a [b] (n/a) Q",
    "x] (n/a) Y [",
    "a [1m0s] (authenticating)",
    "a [b]  0% RETR",
    "bj\xc3\xb6rn",
    "\xff\xfe",
    "(n/a)",
    "123 456",
    "abcdefghijklmnopqrstuvwxyz0123456789",
};
constexpr std::array kCommands = {
    "idle",
    "idle",
    "RETR",
    "READ",
    "scp download",
    "scp upload",
    "STOR",
    "STOU",
    "APPE",
    "WRITE",
    "LIST",
    "NLST",
    "",
    " ",
    "\t",
    "SITE CHMOD",
    "scp downloads",
    "(authenticating)",
    "[x]",
    "a[b",
    "x idle",
    "\xe2\x80\x83MLSD",
    "\vLIST",
    "RETR\xc2\xa0",
    "\xff",
    "0123456789012345678901234567890123456789012345678901234567890123456789",
};
constexpr std::array kArguments = {
    "",
    "",
    "file.bin",
    "a b",
    "x idle",
    "idle",
    " idle",
    "[z] (n/a) Q",
    "[1m] (  5%) RETR f",
    "  ",
    "\t",
    "b]",
    "pub/[x].iso",
    "\xff idle",
    "a  [b]   2m0s idle",
    "0123456789012345678901234567890123456789012345678901234567890123456789012345678901234",
};
constexpr std::array kClasses = {"default", "DEFAULT", "local", "", "a b", "Local", "\xff"};

class Generator {
 public:
  explicit Generator(unsigned seed) : random_(seed) {}

  template <typename T, std::size_t N>
  const T& Pick(const std::array<T, N>& from) {
    return from[Below(N)];
  }
  std::size_t Below(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_);
  }
  bool OneIn(std::size_t n) { return Below(n) == 0; }
  long long Between(long long low, long long high) {
    return std::uniform_int_distribution<long long>(low, high)(random_);
  }

 private:
  std::mt19937 random_;
};

// How the entries of one family of boards are drawn.
struct Family {
  std::string name;
  bool odd_texts;       // users, commands and arguments from the odd ones too
  bool odd_numbers;     // negative pids, sizes and progress; ages in the future
  std::size_t classes;  // distinct class names drawn from
  bool inetd_too;
  bool random_bytes = false;  // texts of random length from the bytes the reader looks for
};

void PrintTo(const Family& family, std::ostream* out) { *out << family.name; }

// A text of up to `max` bytes (possibly filling the field without a NUL) drawn from the bytes that
// the report's reader splits, brackets and marks lines by, and a few others; no line feed.
std::string RandomText(Generator& g, std::size_t max) {
  static constexpr std::string_view kBytes = "[[]]()%% \t\f\r\v/n/a01idle-RETRscp\xff\xc2\xa0";
  std::string text(g.Below(max + 1), ' ');
  for (char& c : text) c = kBytes[g.Below(kBytes.size())];
  return text;
}

std::time_t Age(Generator& g, std::time_t now, bool odd) {
  if (g.OneIn(10)) return 0;  // unset
  if (odd && g.OneIn(5)) return now + g.Between(1, 4000);
  return now - g.Between(0, 200000);
}

Entry RandomEntry(Generator& g, const Family& family, std::time_t now) {
  Entry entry = MakeEntry(static_cast<pid_t>(g.Between(1, 4194304)), "anna", "idle", now);
  if (family.odd_numbers && g.OneIn(8)) entry.pid = static_cast<pid_t>(-g.Between(1, 99999));
  auto text = [&](auto& field, const auto& pool, std::size_t plain) {
    SetText(field, pool[g.Below(family.odd_texts ? pool.size() : plain)]);
  };
  text(entry.user, kUsers, 4);
  text(entry.cmd, kCommands, 12);
  text(entry.cmd_arg, kArguments, 4);
  if (g.OneIn(4)) {
    std::fill(std::begin(entry.user), std::end(entry.user), 'u');  // no NUL
  }
  SetText(entry.class_name, kClasses[g.Below(std::min(family.classes, kClasses.size()))]);
  if (family.classes > kClasses.size()) {
    SetText(entry.class_name, fmt::format("class{}", g.Below(family.classes)));
  }
  if (family.random_bytes) {
    SetText(entry.user, g.OneIn(8) ? std::string("(none)") : RandomText(g, sizeof(entry.user)));
    SetText(entry.cmd, g.OneIn(3) ? std::string(g.Pick(kCommands)) : RandomText(g, 12));
    SetText(entry.cmd_arg, RandomText(g, 24));
    SetText(entry.class_name, RandomText(g, 3));
  }
  entry.begin_session = Age(g, now, family.odd_numbers);
  entry.begin_idle = Age(g, now, family.odd_numbers);
  const long long low = family.odd_numbers ? -5000 : 0;
  entry.xfer_size = g.OneIn(3) ? 0 : g.Between(low, 1 << 30);
  entry.xfer_done = g.OneIn(3) ? 0 : g.OneIn(3) ? entry.xfer_size : g.Between(low, 1 << 30);
  return entry;
}

Scoreboard RandomBoard(Generator& g, const Family& family, std::time_t now) {
  Scoreboard board;
  board.header.magic = scoreboard::kMagic;
  board.header.version = scoreboard::kVersion;
  board.header.daemon_pid =
      family.inetd_too && g.OneIn(4) ? 0 : static_cast<pid_t>(g.Between(1, 4194304));
  switch (g.Below(4)) {
    case 0:
      board.header.uptime = now - g.Between(0, 59);
      break;
    case 1:
      board.header.uptime = now - g.Between(0, 400 * 86400);
      break;
    case 2:  // the clock went back
      board.header.uptime = now + g.Between(1, 200000);
      break;
    default:  // unset, or more seconds ago than an int holds
      board.header.uptime = g.OneIn(2) ? 0 : now - (1LL << 31) - g.Between(0, 9999);
      break;
  }
  const std::size_t entries = g.OneIn(6) ? 0 : g.Below(family.classes > 100 ? 400 : 40);
  for (std::size_t i = 0; i < entries; ++i) board.entries.push_back(RandomEntry(g, family, now));
  return board;
}

class ScoreboardFiguresDifferentialTest : public ::testing::TestWithParam<Family> {};

// One collector per way, each fed the same boards in turn, so that what a collector keeps from
// one cycle to the next is compared too.
TEST_P(ScoreboardFiguresDifferentialTest, CountedFiguresScrapeAsTheWrittenReportDoes) {
  const Family& family = GetParam();
  const std::time_t now = std::time(nullptr);
  Scoreboard board;
  Exporter from_text;
  from_text.SetParseTraces(false);
  from_text.SetSource(
      [&](const RunLimits&) -> Result<std::string> { return RenderFtpwhoReport(board, now); });
  Exporter counted;
  counted.SetFiguresSource([&](const RunLimits&) -> Result<ReportFigures> {
    ScoreboardFigures figures(now);
    for (const Entry& entry : board.entries) figures.Add(entry);
    return figures.Finish(board.header);
  });
  Generator g(std::hash<std::string>{}(family.name));
  for (int round = 0; round < 300; ++round) {
    board = RandomBoard(g, family, now);
    SampleSink text_sink;
    from_text.Collect({}, text_sink);
    SampleSink counted_sink;
    counted.Collect({}, counted_sink);
    ASSERT_EQ(Samples(counted_sink), Samples(text_sink)) << "round " << round << ", report:\n"
                                                         << RenderFtpwhoReport(board, now);
  }
}

INSTANTIATE_TEST_SUITE_P(
    GeneratedBoards, ScoreboardFiguresDifferentialTest,
    ::testing::Values(Family{"PlainSessions", false, false, 2, false},
                      Family{"OddTexts", true, false, 3, false},
                      Family{"OddNumbers", false, true, 3, true},
                      Family{"EverythingOdd", true, true, 7, true},
                      Family{"MoreThanAHundredClasses", false, false, 140, false},
                      Family{"RandomBytes", false, true, 1, true, true}),
    [](const ::testing::TestParamInfo<Family>& info) { return info.param.name; });

// One session and the state it is counted under, which the reader of the written line must agree
// with.
struct StateCase {
  std::string name;
  const char* user;
  const char* cmd;
  const char* arg;
  off_t size;
  off_t done;
  std::string state;
};

void PrintTo(const StateCase& c, std::ostream* out) { *out << c.name; }

class ConnectionStateTest : public ::testing::TestWithParam<StateCase> {};

TEST_P(ConnectionStateTest, CountedAsTheReaderReadsTheLine) {
  const StateCase& c = GetParam();
  const std::time_t now = std::time(nullptr);
  Entry entry = MakeEntry(4711, c.user, c.cmd, now);
  SetText(entry.cmd_arg, c.arg);
  entry.xfer_size = c.size;
  entry.xfer_done = c.done;
  EXPECT_EQ(ConnectionState(entry, now), c.state);
  Scoreboard board;
  board.header.daemon_pid = 1;
  board.entries.push_back(entry);
  const std::string report = RenderFtpwhoReport(board, now);
  const std::vector<std::string_view> lines = SplitLines(report);
  ASSERT_GE(lines.size(), 2U);
  EXPECT_EQ(ScanSession(lines[1]).command, c.state) << lines[1];
}

INSTANTIATE_TEST_SUITE_P(
    Sessions, ConnectionStateTest,
    ::testing::Values(
        StateCase{"Authenticating", "(none)", "USER", "anna", 0, 0, "(authenticating)"},
        StateCase{"Idle", "anna", "idle", "", 0, 0, "idle"},
        StateCase{"DownloadUnderway", "anna", "RETR", "big.bin", 100, 42, "RETR"},
        StateCase{"DownloadNotStarted", "anna", "RETR", "big.bin", 100, 0, "RETR"},
        StateCase{"ZeroByteDownloadShowsInf", "anna", "RETR", "empty.bin", 0, 5, ""},
        StateCase{"InfDownloadOfAFileNamedIdle", "anna", "RETR", "x idle", 0, 5, "idle"},
        StateCase{"ScpDownload", "anna", "scp download", "/srv/f", 10, 3, "scp download"},
        StateCase{"ScpUpload", "anna", "scp upload", "/srv/f", 0, 3, "scp upload"},
        StateCase{"Listing", "anna", "LIST", "-la", 0, 0, "LIST"},
        StateCase{"UploadOfUniqueName", "anna", "STOU", "", 0, 7, "STOU"},
        StateCase{"CommandOfTwoWordsGivesTheFirst", "anna", "SITE CHMOD", "644 f", 0, 0, "SITE"},
        StateCase{"EmptyCommandGivesTheArgumentsFirstWord", "anna", "", "foo bar", 0, 0, "foo"},
        StateCase{"BlankCommandAndArgument", "anna", " ", "\t", 0, 0, ""},
        StateCase{"UnicodeSpaceAroundTheCommand", "anna", "\xe2\x80\x83MLSD", "", 0, 0, "MLSD"},
        StateCase{"UserWithBracketsAndAMarker", "a [b] (n/a) Q", "idle", "", 0, 0, "Q"},
        StateCase{"ArgumentWithBracketsAfterAnUnreadMarker", "anna", "RETR", "[z] (n/a) Q", 0, 5,
                  "Q"},
        StateCase{"ArgumentWithBracketsAfterAReadMarker", "anna", "LIST", "[z] (n/a) Q", 0, 0,
                  "LIST"}),
    [](const ::testing::TestParamInfo<StateCase>& info) { return info.param.name; });

// A line feed in a file name would split ftpwho's line, and a forged "no users connected" after
// it would zero the user count; counted from the entries it stays one session.
TEST(ScoreboardFiguresTest, LineFeedInAFileNameCountsOneSession) {
  const std::time_t now = std::time(nullptr);
  Entry entry = MakeEntry(4711, "anna", "READ", now);
  SetText(entry.cmd_arg, "x\nno users connected");
  entry.xfer_size = 10;
  entry.xfer_done = 5;
  ScoreboardFigures figures(now);
  figures.Add(entry);
  Header header{};
  header.daemon_pid = 1;
  header.uptime = now - 125;
  const ReportFigures counted = figures.Finish(header);
  EXPECT_EQ(counted.users, 1);
  EXPECT_EQ(counted.states, (std::unordered_map<std::string, int>{{"READ", 1}}));
  EXPECT_EQ(counted.uptime, 120);
}

}  // namespace
}  // namespace qm::collector
