// The ProFTPD collector reading the scoreboard itself: the five metrics of a scoreboard with
// sessions in every state, the samples only this mode gives, and a file that cannot be read
// failing the cycle as a failed ftpwho run does.
#include "collector/scoreboard_source.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "collector/proftpd.h"
#include "collector/test_support.h"
#include "scoreboard/scoreboard_fixture.h"

namespace qm::collector {
namespace {

using scoreboard::Entry;
using scoreboard::testing::MakeEntry;
using scoreboard::testing::ScoreboardBuilder;
using scoreboard::testing::SetText;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using testing::StderrCapture;

// Each test writes a scoreboard file into its own temporary directory, has an exporter attached to
// a ScoreboardSource read it, and compares the samples as sorted lines of text. The source and the
// exporter last for the whole test, so the failure counter carries over from one scrape to the
// next. Two ways in are compared: a collection that may wait, and one that refuses when it would
// have to. A refusal must leave no trace in the next scrape, while a failed read counts on either
// way.
std::vector<std::string> Samples(const SampleSink& sink) {
  std::vector<std::string> out;
  for (const prometheus::MetricFamily& family : sink) {
    for (const prometheus::ClientMetric& metric : family.metric) {
      std::string labels;
      for (const auto& label : metric.label) {
        // The first label opens the brace and later ones follow a comma. A metric without labels
        // gets no braces at all, as in "proftpd_up 1".
        labels += (labels.empty() ? "{" : ",") + label.name + "=\"" + label.value + "\"";
      }
      if (!labels.empty()) labels += "}";
      const double value = family.type == prometheus::MetricType::Counter ? metric.counter.value
                                                                          : metric.gauge.value;
      out.push_back(fmt::format("{}{} {}", family.name, labels, value));
    }
  }
  // Sorting lets the expected lists be plain literals, whatever order the families and states come
  // in. The order is by byte: "(authenticating)" comes before "APPE", and the capitals before
  // "idle".
  std::sort(out.begin(), out.end());
  return out;
}

// The scoreboard file does not exist until a test writes it; the test of the unreadable scoreboard
// relies on this for its first scrape.
class ScoreboardSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/qm-scoreboard-source-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    path_ = dir_ + "/proftpd.scoreboard";
    source_ = std::make_shared<ScoreboardSource>(path_);
    ScoreboardSource::Attach(exporter_, source_);
    exporter_.SetParseTraces(false);
  }
  void TearDown() override { std::system(("rm -rf -- '" + dir_ + "'").c_str()); }

  // The sink is new for each call but the exporter is not, so two failing scrapes in one test
  // report 1 and then 2 failures.
  std::vector<std::string> Scrape() {
    SampleSink sink;
    exporter_.Collect(qm::Scrape{}, sink);
    return Samples(sink);
  }

  // A scrape answered on the event loop: the samples, or none when it would have to wait.
  std::optional<std::vector<std::string>> ScrapeWithoutWaiting() {
    SampleSink sink;
    if (!exporter_.CollectWithoutWaiting(qm::Scrape{}, sink)) {
      // Checked at every refusal: samples already handed over would be mixed with those of the
      // waiting collection that follows.
      EXPECT_TRUE(sink.empty()) << "a refusal hands nothing over";
      return std::nullopt;
    }
    return Samples(sink);
  }

  std::string dir_;
  std::string path_;
  std::shared_ptr<ScoreboardSource> source_;
  // Declared last and so destroyed first, while source_ still holds its reference to the source.
  Exporter exporter_;
};

// Note the order of the last two arguments: bytes done come before the size, so 5000, 10000 is a
// transfer half finished.
Entry Session(pid_t pid, const char* user, const char* cmd, const char* addr, int port,
              const char* label, const char* protocol, off_t done = 0, off_t size = 0) {
  Entry entry = MakeEntry(pid, user, cmd);
  SetText(entry.server_addr, fmt::format("{}:{}", addr, port));
  entry.server_port = port;
  SetText(entry.server_label, label);
  SetText(entry.protocol, protocol);
  entry.xfer_done = done;
  entry.xfer_size = size;
  return entry;
}

TEST_F(ScoreboardSourceTest, SessionsInEveryStateGiveTheFiveMetricsAndTheServerDetails) {
  const std::time_t now = std::time(nullptr);
  // The uptime is reported in whole minutes: 3907 seconds are 65 minutes and 7 seconds, which
  // gives 3900. A slow test has 52 more seconds before the expected value would change.
  ScoreboardBuilder builder(4242, now - (3600 + 5 * 60 + 7));
  // Seven sessions and one free slot, which must not be counted. Downloads add up RETR and READ,
  // 5000 + 11 = 5011; uploads add up STOR and STOU, 700 + 2 = 702. The session still
  // authenticating counts among the users and in its server's sessions.
  builder.Add(Session(11, "(none)", "idle", "127.0.0.1", 2121, "Main", "ftp"))
      .Add(Session(12, "anna", "idle", "127.0.0.1", 2121, "Main", "ftp"))
      .FreeSlot()
      .Add(Session(13, "anna", "RETR", "127.0.0.1", 2121, "Main", "ftp", 5000, 10000))
      .Add(Session(14, "bob", "STOR", "[::1]", 2122, "Second", "ftp", 700))
      .Add(Session(15, "ftp", "LIST", "[::1]", 2122, "Second", "ftp"))
      .Add(Session(16, "carl", "READ", "127.0.0.1", 2121, "Main", "sftp", 11, 100))
      .Add(Session(17, "carl", "STOU", "[::1]", 2122, "Second", "ftp", 2));
  builder.WriteTo(path_);

  // With users connected, the states nobody is in are listed with 0, here APPE, WRITE and both scp
  // states.
  EXPECT_EQ(
      Scrape(),
      (std::vector<std::string>{
          "proftpd_connections{state=\"(authenticating)\"} 1",
          "proftpd_connections{state=\"APPE\"} 0",
          "proftpd_connections{state=\"LIST\"} 1",
          "proftpd_connections{state=\"READ\"} 1",
          "proftpd_connections{state=\"RETR\"} 1",
          "proftpd_connections{state=\"STOR\"} 1",
          "proftpd_connections{state=\"STOU\"} 1",
          "proftpd_connections{state=\"WRITE\"} 0",
          "proftpd_connections{state=\"idle\"} 1",
          "proftpd_connections{state=\"scp download\"} 0",
          "proftpd_connections{state=\"scp upload\"} 0",
          "proftpd_sessions{server=\"127.0.0.1:2121\",server_name=\"Main\",protocol=\"ftp\"} 3",
          "proftpd_sessions{server=\"127.0.0.1:2121\",server_name=\"Main\",protocol=\"sftp\"} 1",
          "proftpd_sessions{server=\"[::1]:2122\",server_name=\"Second\",protocol=\"ftp\"} 3",
          "proftpd_transfer_in_progress_bytes{direction=\"download\"} 5011",
          "proftpd_transfer_in_progress_bytes{direction=\"upload\"} 702",
          "proftpd_up 1",
          "proftpd_uptime_seconds_total 3900",
          "proftpd_users 7",
      }));
}

TEST_F(ScoreboardSourceTest, EmptyScoreboardHasNoConnectionsAndNoSessions) {
  // Without sessions the connection states are left out altogether instead of being listed with 0,
  // while both transfer directions stay. An age of 60 to 119 seconds reads as 60.
  ScoreboardBuilder(4242, std::time(nullptr) - 60).FreeSlot().WriteTo(path_);
  EXPECT_EQ(Scrape(), (std::vector<std::string>{
                          "proftpd_transfer_in_progress_bytes{direction=\"download\"} 0",
                          "proftpd_transfer_in_progress_bytes{direction=\"upload\"} 0",
                          "proftpd_up 1",
                          "proftpd_uptime_seconds_total 60",
                          "proftpd_users 0",
                      }));
}

// A scoreboard that cannot be read fails the cycle as a failed run of ftpwho does: up 0, the
// failure counter one higher, the error traced, and none of this mode's samples.
TEST_F(ScoreboardSourceTest, UnreadableScoreboardFailsTheCycle) {
  // Both scrapes have to run before Lines(), which ends the capture.
  StderrCapture capture;
  EXPECT_EQ(Scrape(),
            (std::vector<std::string>{"proftpd_exporter_scrape_failures_total 1", "proftpd_up 0"}));
  ScoreboardBuilder builder;
  // One above the newest version accepted. The file opens this time and is refused for its
  // content, which must raise the same counter as the failed open before it.
  builder.header().version = 0x01040004;
  builder.WriteTo(path_);
  EXPECT_EQ(Scrape(),
            (std::vector<std::string>{"proftpd_exporter_scrape_failures_total 2", "proftpd_up 0"}));
  const std::vector<std::string> lines = capture.Lines();
  EXPECT_THAT(lines, Contains("Error scraping proftpd: scoreboard " + path_ +
                              ": open: No such file or directory"));
  EXPECT_THAT(lines, Contains(HasSubstr("scoreboard version 0x01040004 is newer than version "
                                        "0x01040003")));
}

// Without waiting, on the event loop: the same samples as a cycle that may wait, failures counted
// alike.
TEST_F(ScoreboardSourceTest, WithoutWaitingGivesTheSamplesOfACycleThatMayWait) {
  ASSERT_TRUE(exporter_.CanCollectWithoutWaiting());
  const std::time_t now = std::time(nullptr);
  ScoreboardBuilder(4242, now - 600)
      .Add(Session(12, "anna", "idle", "127.0.0.1", 2121, "Main", "ftp"))
      .Add(Session(13, "anna", "RETR", "127.0.0.1", 2121, "Main", "ftp", 5000, 10000))
      .WriteTo(path_);
  // Taken first as the reference. Both scrapes must fall within the same minute of uptime to be
  // equal.
  const std::vector<std::string> waited = Scrape();
  EXPECT_EQ(ScrapeWithoutWaiting(), waited);

  StderrCapture capture;
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  // A missing file is a failure and not a refusal: the call answers with samples and counts 1. The
  // waiting scrape after it counts 2, so both ways share one counter.
  EXPECT_EQ(ScrapeWithoutWaiting(),
            (std::vector<std::string>{"proftpd_exporter_scrape_failures_total 1", "proftpd_up 0"}));
  EXPECT_EQ(Scrape(),
            (std::vector<std::string>{"proftpd_exporter_scrape_failures_total 2", "proftpd_up 0"}));
  EXPECT_THAT(capture.Lines(), Contains("Error scraping proftpd: scoreboard " + path_ +
                                        ": open: No such file or directory"));
}

// While ProFTPD holds a lock on the file, or when the file is too large to read at once, the try
// changes nothing: no failure counted, the last reading's details kept; the cycle that may wait
// then reads it.
TEST_F(ScoreboardSourceTest, WithoutWaitingRefusesALockedOrLargeFileAndChangesNothing) {
  const std::time_t now = std::time(nullptr);
  ScoreboardBuilder(4242, now - 600)
      .Add(Session(12, "anna", "idle", "127.0.0.1", 2121, "Main", "ftp"))
      .WriteTo(path_);
  const std::vector<std::string> first = Scrape();

  {
    // The block ends the lock's life before the next scrape, which is allowed to wait for it.
    scoreboard::testing::EntryWriteLock writer(path_);
    ASSERT_TRUE(writer.held());
    EXPECT_EQ(ScrapeWithoutWaiting(), std::nullopt);
  }
  // A counted failure would show here as an extra proftpd_exporter_scrape_failures_total line.
  EXPECT_EQ(Scrape(), first) << "no failure counted, nothing lost";

  ScoreboardBuilder large(4242, now - 600);
  // The division rounds down, so one more slot always takes the file past kQuickBytes. With a
  // limit of 1000, a header of 100 and entries of 80 bytes, 900 / 80 + 1 = 12 slots make 1060
  // bytes.
  const std::size_t slots =
      (ScoreboardSource::kQuickBytes - sizeof(scoreboard::Header)) / sizeof(Entry) + 1;
  for (std::size_t i = 0; i < slots; ++i) {
    large.Add(Session(static_cast<pid_t>(100 + i), "bob", "idle", "[::1]", 2122, "Second", "ftp"));
  }
  large.WriteTo(path_);
  EXPECT_EQ(ScrapeWithoutWaiting(), std::nullopt);
  // The user count equals the slots written, which shows that the waiting scrape read the large
  // file to its end.
  EXPECT_THAT(Scrape(), Contains(fmt::format("proftpd_users {}", slots)));
}

}  // namespace
}  // namespace qm::collector
