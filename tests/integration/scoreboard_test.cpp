// The scoreboard mode through the real binary: with --scoreboard_file and no ftpwho on its PATH at
// all, a scrape shows the sessions of a synthetic scoreboard, and a damaged one fails the scrape
// as a failed ftpwho run does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <ctime>
#include <map>
#include <string>
#include <thread>

#include "integration/support/harness.h"
#include "scoreboard/scoreboard_fixture.h"

namespace qm::testing {
namespace {

using scoreboard::Entry;
using scoreboard::testing::MakeEntry;
using scoreboard::testing::ScoreboardBuilder;
using scoreboard::testing::SetText;
using ::testing::HasSubstr;

// The proftpd_* series of one scrape.
std::map<std::string, double> Proftpd(const Exporter& exporter) {
  const HttpReply reply = exporter.Get("/metrics");
  EXPECT_EQ(reply.status, 200) << reply.body;
  std::map<std::string, double> out;
  for (const auto& [series, value] : Samples(reply.body)) {
    if (series.rfind("proftpd_", 0) == 0) out[series] = value;
  }
  return out;
}

class ScoreboardThroughTheBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/qm-scoreboard-it-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    path_ = dir_ + "/proftpd.scoreboard";
  }
  void TearDown() override { std::system(("rm -rf -- '" + dir_ + "'").c_str()); }

  ExporterOptions Options() const {
    ExporterOptions options;
    options.args = {"--scoreboard_file", path_};
    options.ftpwho_missing = true;
    return options;
  }

  std::string dir_;
  std::string path_;
};

TEST_F(ScoreboardThroughTheBinary, ScrapesTheScoreboardWithoutFtpwho) {
  const std::time_t now = std::time(nullptr);
  Entry download = MakeEntry(21, "anna", "RETR", now);
  download.xfer_size = 4000;
  download.xfer_done = 1000;
  Entry upload = MakeEntry(22, "bob", "STOR", now);
  upload.xfer_done = 300;
  SetText(upload.server_label, "Uploads");
  upload.server_port = 2122;
  SetText(upload.server_addr, "127.0.0.1:2122");
  ScoreboardBuilder(4242, now - 2 * 3600)
      .Add(MakeEntry(20, "(none)", "idle", now))
      .Add(download)
      .FreeSlot()
      .Add(upload)
      .Add(MakeEntry(23, "carl", "idle", now))
      .WriteTo(path_);

  Exporter exporter(Options());
  const std::map<std::string, double> samples = Proftpd(exporter);
  const std::map<std::string, double> expected = {
      {"proftpd_connections{state=\"(authenticating)\"}", 1},
      {"proftpd_connections{state=\"APPE\"}", 0},
      {"proftpd_connections{state=\"READ\"}", 0},
      {"proftpd_connections{state=\"RETR\"}", 1},
      {"proftpd_connections{state=\"STOR\"}", 1},
      {"proftpd_connections{state=\"STOU\"}", 0},
      {"proftpd_connections{state=\"WRITE\"}", 0},
      {"proftpd_connections{state=\"idle\"}", 1},
      {"proftpd_connections{state=\"scp download\"}", 0},
      {"proftpd_connections{state=\"scp upload\"}", 0},
      {"proftpd_sessions{protocol=\"ftp\",server=\"127.0.0.1:21\",server_name=\"Debian\"}", 3},
      {"proftpd_sessions{protocol=\"ftp\",server=\"127.0.0.1:2122\",server_name=\"Uploads\"}", 1},
      {"proftpd_transfer_in_progress_bytes{direction=\"download\"}", 1000},
      {"proftpd_transfer_in_progress_bytes{direction=\"upload\"}", 300},
      {"proftpd_up", 1},
      {"proftpd_uptime_seconds_total", 7200},
      {"proftpd_users", 4},
  };
  EXPECT_EQ(samples, expected);
}

TEST_F(ScoreboardThroughTheBinary, DamagedOrMissingScoreboardFailsTheScrape) {
  Exporter exporter(Options());
  EXPECT_EQ(Proftpd(exporter), (std::map<std::string, double>{
                                   {"proftpd_exporter_scrape_failures_total", 1},
                                   {"proftpd_up", 0},
                               }));
  ScoreboardBuilder builder;
  builder.header().magic = 0x12345678;
  builder.WriteTo(path_);
  EXPECT_EQ(Proftpd(exporter), (std::map<std::string, double>{
                                   {"proftpd_exporter_scrape_failures_total", 2},
                                   {"proftpd_up", 0},
                               }));
  ScoreboardBuilder().WriteTo(path_);
  EXPECT_EQ(Proftpd(exporter)["proftpd_up"], 1);
  exporter.Stop();
  EXPECT_THAT(exporter.Stderr(), HasSubstr("Error scraping proftpd: scoreboard " + path_ +
                                           ": open: No such file or directory"));
  EXPECT_THAT(exporter.Stderr(), HasSubstr("magic number 0x12345678 is not ProFTPD's 0xdeadbeef"));
}

// A scrape that meets ProFTPD's lock on the scoreboard waits for it off the event loop: the
// health check is answered meanwhile, and the scrape, once the lock is gone, counts the sessions
// with no failure.
TEST_F(ScoreboardThroughTheBinary, AScrapeMeetingProftpdsLockWaitsForItOffTheLoop) {
  const std::time_t now = std::time(nullptr);
  ScoreboardBuilder(4242, now - 60)
      .Add(MakeEntry(20, "anna", "idle", now))
      .Add(MakeEntry(21, "bob", "idle", now))
      .WriteTo(path_);
  Exporter exporter(Options());
  ASSERT_EQ(Proftpd(exporter)["proftpd_users"], 2);

  scoreboard::testing::EntryWriteLock writer(path_);
  ASSERT_TRUE(writer.held());

  std::map<std::string, double> waited;
  std::thread scrape([&] { waited = Proftpd(exporter); });
  // Some time for the scrape to arrive and meet the lock; the health check does not depend on it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(exporter.Get("/healthz").status, 200);
  writer.Release();  // ProFTPD's update is done
  scrape.join();
  EXPECT_EQ(waited["proftpd_up"], 1);
  EXPECT_EQ(waited["proftpd_users"], 2);
  EXPECT_EQ(waited.count("proftpd_exporter_scrape_failures_total"), 0u);
}

}  // namespace
}  // namespace qm::testing
