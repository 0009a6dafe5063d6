/*
 * Follows a log call from its level check through formatting to a writer that keeps the text in
 * memory, and compares what arrived. Tests on a local log use a fixture with one writer for lines
 * and another for reports of failed writes, both on a fixed time. Tests of the free logging
 * functions instead swap the parts of the process-wide log and put them back afterwards, since
 * that state outlives a test. Output that goes straight to stdout or stderr is caught by
 * redirecting the descriptor to a temporary file. The level selection and the trace line format
 * have tables of their own.
 */
#include "log/leveled_log.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log/formatter.h"
#include "log/level.h"
#include "log/log.h"
#include "log/output.h"
#include "log/setup.h"
#include "log/text_formatter.h"
#include "log/trace.h"
#include "log/trace_line.h"
#include "support/case_name.h"

namespace qm::log {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::MatchesRegex;

// Keeps every write; fails while an error text is set.
class CapturingWriter : public Writer {
 public:
  WriteResult Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    // A refused write is not recorded, so writes holds only what was accepted.
    if (!fail_with_.empty()) return {0, qm::Error(fail_with_)};
    writes_.emplace_back(bytes);
    return {bytes.size(), {}};
  }
  void FailWith(std::string error) {
    std::lock_guard lock(mu_);
    fail_with_ = std::move(error);
  }
  // Returns a copy made under the lock, so a test can examine it while other threads go on
  // writing.
  std::vector<std::string> writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }

 private:
  std::mutex mu_;
  std::string fail_with_;
  std::vector<std::string> writes_;
};

Timestamp FixedNow() { return Timestamp(sys_days{2024y / May / 1} + 4h + 34min + 56s); }
ZoneOffset Utc(Timestamp) { return {0, "UTC"}; }
// Passed to the text formatter as its terminal check, so the expected text does not depend on
// where the tests run.
bool NotTerminal() { return false; }

// The form used before a log file is set up: key=value pairs without a time, such as level=info
// msg=kept.
std::unique_ptr<LineFormatter> StartupForm() {
  return std::make_unique<TextFormatter>(NotTerminal, Utc);
}
// The form used for log files: bracketed level, time and caller. The zone is fixed to UTC so that
// lines can be compared in full.
std::unique_ptr<LineFormatter> FileForm() {
  auto formatter = std::make_unique<Formatter>();
  formatter->zone = Utc;
  return formatter;
}

struct LogFixture {
  std::shared_ptr<CapturingWriter> output = std::make_shared<CapturingWriter>();
  std::shared_ptr<CapturingWriter> failures = std::make_shared<CapturingWriter>();
  // Members are initialized in declaration order, so both writers must stay above the log that is
  // built from them.
  LeveledLog log{output, StartupForm(), failures, FixedNow};
};

struct ThresholdCase {
  Level threshold;
  Level entry;
  bool written;
};

void PrintTo(const ThresholdCase& c, std::ostream* os) {
  *os << LevelUpperText(c.entry) << " entry at threshold " << LevelUpperText(c.threshold)
      << (c.written ? ": written" : ": dropped");
}

class LeveledLogThreshold : public testing::TestWithParam<ThresholdCase> {};

TEST_P(LeveledLogThreshold, PassesTheThresholdAndMoreSevereLevelsOnly) {
  LogFixture f;
  f.log.SetThreshold(GetParam().threshold);
  // Enabled and Log are checked against the same expectation, because callers may ask first in
  // order to skip work.
  EXPECT_EQ(f.log.Enabled(GetParam().entry), GetParam().written);
  f.log.Log(GetParam().entry, SourceLocation::current(), "m");
  EXPECT_EQ(f.output->writes().size(), GetParam().written ? 1u : 0u);
  EXPECT_THAT(f.failures->writes(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Table, LeveledLogThreshold,
                         testing::Values(ThresholdCase{Level::kInfo, Level::kDebug, false},
                                         ThresholdCase{Level::kInfo, Level::kInfo, true},
                                         ThresholdCase{Level::kInfo, Level::kError, true},
                                         ThresholdCase{Level::kWarn, Level::kInfo, false},
                                         ThresholdCase{Level::kWarn, Level::kWarn, true},
                                         ThresholdCase{Level::kDebug, Level::kDebug, true}),
                         [](const auto& info) {
                           // Joins both levels, since neither alone would be unique within the
                           // table.
                           return std::string(LevelUpperText(info.param.entry)) + "_At_" +
                                  std::string(LevelUpperText(info.param.threshold));
                         });

TEST(LeveledLogTest, ReportsAFailedWriteAndGoesOn) {
  LogFixture f;
  f.output->FailWith("write /var/log/q.log: no space left on device");
  f.log.Log(Level::kError, SourceLocation::current(), "lost");
  // An empty text ends the failure. The entry refused before is not tried again, so only kept
  // reaches the output.
  f.output->FailWith("");
  f.log.Log(Level::kInfo, SourceLocation::current(), "kept");
  EXPECT_THAT(
      f.failures->writes(),
      ElementsAre("Failed to write to log, write /var/log/q.log: no space left on device\n"));
  EXPECT_THAT(f.output->writes(), ElementsAre("level=info msg=kept\n"));
}

TEST(LeveledLogTest, ShowsTheCallerOnlyWhileReportingIsOn) {
  LogFixture f;
  f.log.SetFormatter(FileForm());
  // One location serves both calls, so the two lines differ in the caller only because of the
  // switch between them.
  const SourceLocation here = SourceLocation::current();
  f.log.Log(Level::kInfo, here, "without");
  f.log.SetReportCaller(true);
  f.log.Log(Level::kInfo, here, "with");
  EXPECT_THAT(f.output->writes(),
              ElementsAre("[INFO] 2024-05-01T04:34:56Z  :  without\n",
                          "[INFO] 2024-05-01T04:34:56Z  [" + std::string(here.file_name()) + ":" +
                              std::to_string(here.line()) + "]:  with\n"));
}

// Lines from concurrent tasks reach the output one at a time, never interleaved.
class OneAtATimeWriter : public Writer {
 public:
  WriteResult Write(std::string_view bytes) override {
    // exchange returns the previous value: true means that another thread is inside Write at this
    // moment.
    if (busy_.exchange(true)) overlaps_++;
    // Giving up the processor while the flag is set makes an overlap much more likely to show if
    // the log did not serialize its writes.
    std::this_thread::yield();
    lines_++;
    busy_ = false;
    return {bytes.size(), {}};
  }
  std::atomic<bool> busy_{false};
  std::atomic<int> overlaps_{0};
  std::atomic<int> lines_{0};
};

TEST(LeveledLogTest, WritesOneLineAtATime) {
  auto output = std::make_shared<OneAtATimeWriter>();
  LeveledLog log(output, StartupForm(), std::make_shared<CapturingWriter>(), FixedNow);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&log] {
      for (int i = 0; i < 500; ++i) log.Log(Level::kInfo, SourceLocation::current(), "x");
    });
  }
  for (auto& thread : threads) thread.join();
  // Four threads with 500 lines each make 2000, so no line may be lost either.
  EXPECT_EQ(output->lines_, 2000);
  EXPECT_EQ(output->overlaps_, 0);
}

struct LevelSelection {
  std::string text;
  Level threshold;
  std::vector<std::string> lines;  // written by the selection
};

void PrintTo(const LevelSelection& c, std::ostream* os) {
  *os << ::testing::PrintToString(c.text) << " -> " << LevelUpperText(c.threshold);
}

class InitLevelSelection : public testing::TestWithParam<LevelSelection> {};

TEST_P(InitLevelSelection, SetsTheThresholdAndWarnsAboutUnknownNames) {
  LogFixture f;
  // Without a rotator the log keeps its output and its startup form, so the warnings turn up in
  // the fixture's writer.
  Init(f.log, nullptr, GetParam().text);
  EXPECT_EQ(f.log.threshold(), GetParam().threshold);
  EXPECT_EQ(f.output->writes(), GetParam().lines);
}

// The name is shown after lower-casing, so Error is reported as error. Spaces stay, and a value
// with them is unknown.
std::vector<std::string> Warnings(const std::string& shown) {
  return {"level=warning msg=\"unknown log level: " + shown + ", use default level: warn\"\n",
          "level=warning msg=\"support level is [debug,info,warn]\"\n"};
}

INSTANTIATE_TEST_SUITE_P(
    Table, InitLevelSelection,
    testing::Values(LevelSelection{"debug", Level::kDebug, {}},
                    LevelSelection{"DEBUG", Level::kDebug, {}},
                    LevelSelection{"Info", Level::kInfo, {}},
                    LevelSelection{"WARN", Level::kWarn, {}},
                    LevelSelection{"İNFO", Level::kInfo, {}},
                    LevelSelection{"warning", Level::kWarn, Warnings("warning")},
                    LevelSelection{"Error", Level::kWarn, Warnings("error")},
                    LevelSelection{"trace", Level::kWarn, Warnings("trace")},
                    LevelSelection{"", Level::kWarn, Warnings("")},
                    LevelSelection{" info", Level::kWarn, Warnings(" info")},
                    LevelSelection{"ΔEBUG", Level::kWarn, Warnings("δebug")}),
    [](const auto& info) { return qm::test_support::CaseName(info.param.text); });

TEST(InitTest, WithARotatorSwitchesToTheFileFormBeforeWarning) {
  LogFixture f;
  auto rotator = std::make_shared<CapturingWriter>();
  // The output and the form must be switched before the name is judged; otherwise the warnings
  // would go to the old output.
  Init(f.log, rotator, "loud");
  EXPECT_THAT(f.output->writes(), IsEmpty());
  const auto lines = rotator->writes();
  // Fatal, because the checks below index both lines.
  ASSERT_EQ(lines.size(), 2u);
  // The caller shown is the setup source itself, so caller reporting is on by the time of the
  // warning.
  EXPECT_THAT(lines[0],
              MatchesRegex(R"(\[WARNING\] 2024-05-01T04:34:56(\.[0-9]+)?(Z|[-+][0-9:]+)  )"
                           R"(\[/.*/src/log/setup\.cpp:[0-9]+\]:  )"
                           R"(unknown log level: loud, use default level: warn)"
                           "\n"));
  EXPECT_THAT(lines[1], HasSubstr("]:  support level is [debug,info,warn]\n"));
}

// Points the process-wide log at a capturing writer in the file form for one test.
class GlobalLogTest : public testing::Test {
 protected:
  void SetUp() override {
    TheLog().SetFormatter(FileForm());
    TheLog().SetReportCaller(true);
    TheLog().SetOutput(output_);
    TheLog().SetThreshold(Level::kInfo);
  }
  // Goes back to stderr, the text form, no caller and the info threshold. Without this, later
  // tests in the process would write to this test's writer.
  void TearDown() override {
    TheLog().SetOutput(StderrWriter());
    TheLog().SetReportCaller(false);
    TheLog().SetFormatter(std::make_unique<TextFormatter>());
    TheLog().SetThreshold(Level::kInfo);
  }
  std::shared_ptr<CapturingWriter> output_ = std::make_shared<CapturingWriter>();
};

// Counts how often a value is really turned into text, which reveals formatting done for an entry
// that is then dropped.
struct CountsFormatting {
  static inline int formatted = 0;
};

}  // namespace
}  // namespace qm::log

// A specialization has to be declared in a namespace enclosing the template, so the log namespaces
// are closed around it. It must also precede the first call that formats the type.
template <>
struct fmt::formatter<qm::log::CountsFormatting> : fmt::formatter<int> {
  // Parsing of the format specification comes from the int formatter, and the printed value is 7
  // whatever the argument.
  auto format(const qm::log::CountsFormatting&, fmt::format_context& ctx) const {
    ++qm::log::CountsFormatting::formatted;
    return fmt::formatter<int>::format(7, ctx);
  }
};

namespace qm::log {
namespace {

TEST_F(GlobalLogTest, RecordsTheCallingStatementWithItsFullPath) {
  // Names the line directly below, so nothing may be inserted between this statement and the call.
  const int line = __LINE__ + 1;
  Info("answer {} of {}", 42, std::string("many"));
  const auto lines = output_->writes();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("  [" + std::string(__FILE__) + ":" + std::to_string(line) +
                                  "]:  answer 42 of many\n"));
  // The macro repeats the path given to the compiler, so this holds only when the build passes
  // absolute paths.
  EXPECT_EQ(std::string(__FILE__).front(), '/');
}

TEST_F(GlobalLogTest, FormatsNothingBelowTheThreshold) {
  // The counter is static and keeps its value between tests, so it is reset before use.
  CountsFormatting::formatted = 0;
  Debug("{}", CountsFormatting{});
  EXPECT_EQ(CountsFormatting::formatted, 0);
  EXPECT_THAT(output_->writes(), IsEmpty());
  Warn("{}", CountsFormatting{});
  // Exactly one, so an entry that passes is not formatted a second time on its way to the output.
  EXPECT_EQ(CountsFormatting::formatted, 1);
  EXPECT_THAT(output_->writes(), ElementsAre(HasSubstr("]:  7\n")));
}

TEST_F(GlobalLogTest, ErrorWithFieldsShowsPlainKindsOnly) {
  ErrorWithFields({{"method", std::string("GET")},
                   {"error", OtherValue{"boom"}},
                   {"path", std::string("/healthz")}},
                  "Failed to encode healthz response");
  EXPECT_THAT(output_->writes(),
              ElementsAre(HasSubstr("]: method=GET path=/healthz  Failed to encode healthz "
                                    "response\n")));
}

// Redirects a standard stream into a temporary file for the lifetime of the object.
class StreamCapture {
 public:
  // Keeps a duplicate of the original descriptor before pointing the stream at the file. The file
  // loses its name at once and lives on through the open descriptor.
  explicit StreamCapture(int fd) : fd_(fd), saved_(::dup(fd)) {
    char path[] = "/tmp/qm_stream_XXXXXX";
    file_ = ::mkstemp(path);
    ::unlink(path);
    ::dup2(file_, fd_);
  }
  ~StreamCapture() { Restore(); }
  // Restores the stream first, so anything printed later goes to the real one. Only bytes that
  // have reached the descriptor are seen; text still in a stdio buffer is missing.
  std::string Text() {
    Restore();
    std::string text;
    char buffer[4096];
    ::lseek(file_, 0, SEEK_SET);
    for (ssize_t n; (n = ::read(file_, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    return text;
  }

 private:
  void Restore() {
    // Setting saved_ to -1 makes a second call do nothing, so the destructor may follow Text.
    if (saved_ >= 0) ::dup2(saved_, fd_), ::close(saved_), saved_ = -1;
  }
  int fd_;
  int saved_;
  int file_;
};

TEST_F(GlobalLogTest, ConsoleNoticeGoesToStdoutAsIsAndIsLoggedFromLogOutput) {
  StreamCapture stdout_capture(STDOUT_FILENO);
  // Stdout receives the text without an added newline. The logged copy names the output source as
  // its caller, not this test, because the entry is made inside LogOutput.
  LogOutput("Shutting down {}...", "server");
  EXPECT_EQ(stdout_capture.Text(), "Shutting down server...");
  EXPECT_THAT(output_->writes(),
              ElementsAre(MatchesRegex(R"(\[INFO\] .*  \[/.*/src/log/output\.cpp:[0-9]+\]:  )"
                                       R"(Shutting down server\.\.\.)"
                                       "\n")));
}

struct TraceCase {
  std::string message;
  std::string line;
};

void PrintTo(const TraceCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.message); }

class TraceLineFormat : public testing::TestWithParam<TraceCase> {};

ZoneOffset Plus8(Timestamp) { return {8 * 3600, "CST"}; }

TEST_P(TraceLineFormat, PrefixesLocalTimeAndEndsTheLine) {
  // 16:04:05 UTC plus 8 hours is 00:04:05 on May 2, so the date has to change as well. The 999 ms
  // are cut off, not rounded up.
  const Timestamp when(sys_days{2024y / May / 1} + 16h + 4min + 5s + 999ms);
  EXPECT_EQ(FormatTraceLine(when, Plus8, GetParam().message), GetParam().line);
}

// Control characters and a byte that is not valid UTF-8 come out as visible escapes, and an empty
// message still yields a complete line with its time.
INSTANTIATE_TEST_SUITE_P(
    Table, TraceLineFormat,
    testing::Values(TraceCase{"parsed 3 sessions", "2024/05/02 00:04:05 parsed 3 sessions\n"},
                    TraceCase{"ends\n", "2024/05/02 00:04:05 ends\n"},
                    // Only a final newline ends the line; an inner one is written escaped, so
                    // a message cannot add a line of its own.
                    TraceCase{"two\n\n", "2024/05/02 00:04:05 two\\n\n"},
                    TraceCase{"a\nb", "2024/05/02 00:04:05 a\\nb\n"},
                    TraceCase{"red\x1b[31m\r\xff", "2024/05/02 00:04:05 red\\x1b[31m\\r\\xff\n"},
                    TraceCase{"", "2024/05/02 00:04:05 \n"}),
    [](const auto& info) { return qm::test_support::CaseName(info.param.message); });

TEST(TraceTest, WritesOneLineToStderr) {
  // Must exist before the call, since it catches only what is written while the redirection lasts.
  StreamCapture stderr_capture(STDERR_FILENO);
  Trace("scrape failed: {}", "exit status 1");
  // Trace reads the real time, so only the shape of the prefix can be checked. The pattern has to
  // match the whole text, which rules out a second line.
  EXPECT_THAT(stderr_capture.Text(),
              MatchesRegex(R"([0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} )"
                           R"(scrape failed: exit status 1)"
                           "\n"));
}

}  // namespace
}  // namespace qm::log
