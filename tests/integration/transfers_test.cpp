// The transfer log through the real binary: a test writes ProFTPD's transfer log beside a running
// exporter (appends, both kinds of rotation, a line completed by a later write, bad input) and
// checks the transfer series of each scrape.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "integration/support/harness.h"

namespace qm::testing {
namespace {

using ::testing::HasSubstr;

// A line as ProFTPD writes it; the file name's blank is written as '_', as ProFTPD does.
std::string XferLine(char direction, char completion, int bytes, int seconds = 1) {
  return "Wed Dec 16 14:34:42 2026 " + std::to_string(seconds) + " 127.0.0.1 " +
         std::to_string(bytes) + " /srv/ftp/my_file.bin b _ " + direction + " r ftpdemo ftp 0 * " +
         completion + "\n";
}

void Append(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << text;
}

// The transfer log's series of one scrape, without the histogram's buckets (checked on their
// own).
std::map<std::string, double> Transfers(const Exporter& exporter) {
  const HttpReply reply = exporter.Get("/metrics");
  EXPECT_EQ(reply.status, 200) << reply.body;
  std::map<std::string, double> out;
  for (const auto& [series, value] : Samples(reply.body)) {
    const bool ours = series.rfind("proftpd_transfer", 0) == 0 ||
                      series.rfind("proftpd_deletions", 0) == 0 ||
                      series.rfind("proftpd_exporter_transfer_log", 0) == 0;
    if (ours && series.find("_bucket") == std::string::npos) out[series] = value;
  }
  return out;
}

// What a scrape shows after the given transfers, every series included.
struct Expected {
  std::map<std::string, double> samples;

  Expected() {
    for (const char* d : {"download", "upload"}) {
      const std::string dir = std::string("direction=\"") + d + "\"";
      for (const char* c : {"complete", "incomplete"}) {
        samples["proftpd_transfers_total{completion=\"" + std::string(c) + "\"," + dir + "}"] = 0;
      }
      samples["proftpd_transfer_bytes_total{" + dir + "}"] = 0;
      samples["proftpd_transfer_duration_seconds_count{" + dir + "}"] = 0;
      samples["proftpd_transfer_duration_seconds_sum{" + dir + "}"] = 0;
    }
    samples["proftpd_deletions_total"] = 0;
    samples["proftpd_exporter_transfer_log_unreadable_lines_total"] = 0;
    samples["proftpd_exporter_transfer_log_readable"] = 1;
    samples["proftpd_exporter_transfer_log_unread_bytes"] = 0;
  }
  // A line of the direction ('o', 'i' or 'd'); a deletion's size, time and completion count
  // nowhere.
  Expected& Add(char direction, char completion, int bytes, int seconds, int times = 1) {
    if (direction == 'd') {
      samples["proftpd_deletions_total"] += times;
      return *this;
    }
    const std::string dir =
        std::string("direction=\"") + (direction == 'o' ? "download" : "upload") + "\"";
    const std::string c = completion == 'c' ? "complete" : "incomplete";
    samples["proftpd_transfers_total{completion=\"" + c + "\"," + dir + "}"] += times;
    samples["proftpd_transfer_bytes_total{" + dir + "}"] += double(bytes) * times;
    samples["proftpd_transfer_duration_seconds_count{" + dir + "}"] += times;
    samples["proftpd_transfer_duration_seconds_sum{" + dir + "}"] += double(seconds) * times;
    return *this;
  }
  Expected& Unreadable(int lines) {
    samples["proftpd_exporter_transfer_log_unreadable_lines_total"] += lines;
    return *this;
  }
  Expected& Readable(bool readable) {
    samples["proftpd_exporter_transfer_log_readable"] = readable ? 1 : 0;
    return *this;
  }
  // Bytes a scrape left to the next one.
  Expected& Unread(double bytes) {
    samples["proftpd_exporter_transfer_log_unread_bytes"] = bytes;
    return *this;
  }
};

std::size_t CountContaining(const std::vector<std::string>& messages, const std::string& part) {
  return static_cast<std::size_t>(
      std::count_if(messages.begin(), messages.end(),
                    [&](const std::string& m) { return m.find(part) != std::string::npos; }));
}

// A directory of the test's own for the transfer log, and an exporter that reads it.
class TransferLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir();
    log_ = dir_ + "/xferlog";
  }
  void TearDown() override {
    exporter_.reset();
    if (std::getenv("QM_KEEP_TEST_DIRS") == nullptr) {
      (void)!std::system(("rm -rf '" + dir_ + "'").c_str());
    }
  }
  Exporter& Start(const std::string& path, const std::vector<std::string>& more_args = {}) {
    ExporterOptions options;
    options.ftpwho_output = ReadFile(std::string(QM_FIXTURES_DIR) + "/ftpwho/idle.txt");
    options.args = {"--transfer_log", path};
    options.args.insert(options.args.end(), more_args.begin(), more_args.end());
    exporter_ = std::make_unique<Exporter>(options);
    return *exporter_;
  }
  // With the log there (empty unless the test wrote to it), as on a host where ProFTPD runs.
  Exporter& Start() {
    Append(log_, "");
    return Start(log_);
  }

  std::string dir_;
  std::string log_;
  std::unique_ptr<Exporter> exporter_;
};

TEST_F(TransferLogTest, EverySeriesIsThereAtZeroAndHistoryIsNotReplayed) {
  Append(log_, XferLine('o', 'c', 100) + XferLine('i', 'i', 5));
  Exporter& exporter = Start();
  const HttpReply reply = exporter.Get("/metrics");
  EXPECT_EQ(Transfers(exporter), Expected().samples);
  EXPECT_THAT(reply.body, HasSubstr("# TYPE proftpd_transfer_duration_seconds histogram\n"));
  for (const char* le :
       {"0", "1", "2", "5", "10", "30", "60", "120", "300", "600", "1800", "3600", "+Inf"}) {
    EXPECT_THAT(reply.body, HasSubstr("proftpd_transfer_duration_seconds_bucket{direction="
                                      "\"upload\",le=\"" +
                                      std::string(le) + "\"} 0\n"));
  }
}

TEST_F(TransferLogTest, AppendsAreCountedExactlyOnce) {
  Exporter& exporter = Start();
  Append(log_, XferLine('o', 'c', 1000, 2) + XferLine('o', 'i', 300, 1) +
                   XferLine('i', 'c', 4096, 40) + XferLine('d', 'c', 0, 0));
  Expected want;
  want.Add('o', 'c', 1000, 2).Add('o', 'i', 300, 1).Add('i', 'c', 4096, 40).Add('d', 'c', 0, 0);
  EXPECT_EQ(Transfers(exporter), want.samples);
  EXPECT_EQ(Transfers(exporter), want.samples) << "a scrape without new lines changes nothing";
  Append(log_, XferLine('i', 'i', 7, 4000));
  want.Add('i', 'i', 7, 4000);
  const HttpReply reply = exporter.Get("/metrics");
  EXPECT_EQ(Samples(reply.body)
                .at("proftpd_transfer_duration_seconds_bucket{direction=\"upload\",le=\"60\"}"),
            1);
  EXPECT_EQ(Samples(reply.body)
                .at("proftpd_transfer_duration_seconds_bucket{direction=\"upload\",le=\"3600\"}"),
            1);
  EXPECT_EQ(Samples(reply.body)
                .at("proftpd_transfer_duration_seconds_bucket{direction=\"upload\",le=\"+Inf\"}"),
            2);
  EXPECT_EQ(Transfers(exporter), want.samples);
}

// ProFTPD logs a transfer's time in whole seconds, cut down: a transfer under a second is 0 and
// has a bucket of its own; each time falls in the first bucket whose bound it does not pass.
TEST_F(TransferLogTest, DurationsAreWholeSecondsInBucketsOfWholeSeconds) {
  Exporter& exporter = Start();
  struct Case {
    int seconds;
    const char* smallestBucket;
  };
  const std::vector<Case> cases = {{0, "0"},   {1, "1"},       {3, "5"},      {30, "30"},
                                   {31, "60"}, {3600, "3600"}, {3601, "+Inf"}};
  for (const Case& c : cases) Append(log_, XferLine('o', 'c', 1, c.seconds));
  const HttpReply reply = exporter.Get("/metrics");
  EXPECT_THAT(reply.body, HasSubstr("whole seconds, cut down"));
  const auto samples = Samples(reply.body);
  auto bucket = [&](const std::string& le) {
    return samples.at("proftpd_transfer_duration_seconds_bucket{direction=\"download\",le=\"" + le +
                      "\"}");
  };
  // The cases are in order, one to a bucket: the cumulative count at a case's bucket is its rank.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].seconds);
    EXPECT_EQ(bucket(cases[i].smallestBucket), double(i + 1));
  }
  EXPECT_EQ(bucket("2"), 2) << "a 3 s transfer fell at or below 2 s";
}

// A real DELE line carries the deleted file's size: counted as a transfer, one 20 MiB delete put
// 69,946 B/s into the byte rate. A deletion is counted on its own, with no bytes and no time, and
// no series has direction "delete".
TEST_F(TransferLogTest, DeletionsAreCountedApartWithoutBytesOrDurations) {
  Exporter& exporter = Start();
  Append(
      log_,
      "Thu Dec 17 09:15:02 2026 0 127.0.0.1 20971520 /srv/ftp/in/big.bin b _ d r ftpdemo ftp 0 "
      "* c\n"
      "Thu Dec 17 09:15:03 2026 1 127.0.0.1 20 /pub/a.txt b _ d a visitor at example ftp 0 * c\n" +
          XferLine('o', 'c', 100, 2));
  const HttpReply reply = exporter.Get("/metrics");
  EXPECT_THAT(reply.body, HasSubstr("# TYPE proftpd_deletions_total counter\n"
                                    "proftpd_deletions_total 2\n"));
  EXPECT_THAT(reply.body, ::testing::Not(HasSubstr("delete\"")));
  EXPECT_EQ(Samples(reply.body)
                .at("proftpd_transfer_duration_seconds_bucket{direction=\"download\",le=\"+Inf\"}"),
            1);
  EXPECT_EQ(Transfers(exporter), Expected().Add('o', 'c', 100, 2).Add('d', 'c', 0, 0, 2).samples);
}

TEST_F(TransferLogTest, PartialLineWaitsForItsEnd) {
  Exporter& exporter = Start();
  const std::string line = XferLine('o', 'c', 512);
  Append(log_, line.substr(0, 40));
  EXPECT_EQ(Transfers(exporter), Expected().samples);
  Append(log_, line.substr(40));
  EXPECT_EQ(Transfers(exporter), Expected().Add('o', 'c', 512, 1).samples);
}

TEST_F(TransferLogTest, RenameAndCreateRotationLosesAndRepeatsNothing) {
  Exporter& exporter = Start();
  Append(log_, XferLine('o', 'c', 10));
  EXPECT_EQ(Transfers(exporter), Expected().Add('o', 'c', 10, 1).samples);
  // Just before: lines the old file gets after the last scrape; just after: the new file's.
  Append(log_, XferLine('i', 'c', 20) + XferLine('i', 'c', 20));
  ASSERT_EQ(::rename(log_.c_str(), (log_ + ".1").c_str()), 0);
  Append(log_ + ".1", XferLine('o', 'i', 30));  // the writer keeps its old file a moment
  Append(log_, XferLine('d', 'c', 40));
  Expected want;
  want.Add('o', 'c', 10, 1).Add('i', 'c', 20, 1, 2).Add('o', 'i', 30, 1).Add('d', 'c', 40, 1);
  EXPECT_EQ(Transfers(exporter), want.samples);
  Append(log_, XferLine('o', 'c', 50));
  EXPECT_EQ(Transfers(exporter), want.Add('o', 'c', 50, 1).samples);
  EXPECT_EQ(CountContaining(TraceMessages(exporter.Stderr()), "reading from the start"), 1u);
}

// A ProFTPD session keeps the descriptor of the transfer log it opened: after a rotation without a
// restart it goes on writing into the renamed file, and with compress and delaycompress into that
// file renamed again and deleted at the next rotation. Its lines count, over as many scrapes as it
// writes them, a line it finishes in two writes included.
TEST_F(TransferLogTest, SessionWritingTheRenamedFileAcrossRotationsIsCountedWhole) {
  Append(log_, "");
  const int session = ::open(log_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(session, 0);
  auto write = [&](const std::string& text) {
    ASSERT_EQ(::write(session, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  };
  Exporter& exporter = Start(log_);
  Expected want;
  write(XferLine('o', 'c', 10));
  EXPECT_EQ(Transfers(exporter), want.Add('o', 'c', 10, 1).samples);

  // logrotate with create and no postrotate: renamed, a new file made, nobody told.
  ASSERT_EQ(::rename(log_.c_str(), (log_ + ".1").c_str()), 0);
  Append(log_, XferLine('i', 'c', 20));  // a session started after the rotation
  const std::string late = XferLine('o', 'c', 30, 7);
  write(late.substr(0, 50));
  EXPECT_EQ(Transfers(exporter), want.Add('i', 'c', 20, 1).samples);
  write(late.substr(50) + XferLine('i', 'i', 40));
  EXPECT_EQ(Transfers(exporter), want.Add('o', 'c', 30, 7).Add('i', 'i', 40, 1).samples);

  // The next rotation, delaycompress: .1 becomes .2, is compressed and deleted.
  ASSERT_EQ(::rename((log_ + ".1").c_str(), (log_ + ".2").c_str()), 0);
  ASSERT_EQ(::rename(log_.c_str(), (log_ + ".1").c_str()), 0);
  Append(log_, "");
  Append(log_ + ".2.gz", ReadFile(log_ + ".2"));
  ASSERT_EQ(::unlink((log_ + ".2").c_str()), 0);
  write(XferLine('o', 'i', 50, 3));
  Append(log_ + ".1", XferLine('d', 'c', 60));
  Append(log_, XferLine('i', 'c', 70));
  EXPECT_EQ(Transfers(exporter),
            want.Add('o', 'i', 50, 3).Add('d', 'c', 60, 1).Add('i', 'c', 70, 1).samples);
  write(XferLine('o', 'c', 80));
  EXPECT_EQ(Transfers(exporter), want.Add('o', 'c', 80, 1).samples);
  ::close(session);
  const std::vector<std::string> traces = TraceMessages(exporter.Stderr());
  EXPECT_EQ(CountContaining(traces, "unreadable line"), 0u);
  EXPECT_EQ(CountContaining(traces, "reading from the start"), 2u);
}

TEST_F(TransferLogTest, CopyTruncateRotationLosesAndRepeatsNothing) {
  Exporter& exporter = Start();
  Append(log_, XferLine('o', 'c', 10) + XferLine('o', 'c', 10));
  Expected want;
  EXPECT_EQ(Transfers(exporter), want.Add('o', 'c', 10, 1, 2).samples);
  // Shrunk: fewer bytes after the truncation than were read before it.
  ASSERT_EQ(::truncate(log_.c_str(), 0), 0);
  Append(log_, XferLine('i', 'c', 20));
  EXPECT_EQ(Transfers(exporter), want.Add('i', 'c', 20, 1).samples);
  // Regrown: more bytes after the truncation than were read before it, so only the changed
  // content tells.
  ASSERT_EQ(::truncate(log_.c_str(), 0), 0);
  std::string many;
  for (int i = 0; i < 5; ++i) many += XferLine('d', 'i', 1, 3);
  Append(log_, many);
  EXPECT_EQ(Transfers(exporter), want.Add('d', 'i', 1, 3, 5).samples);
  EXPECT_EQ(CountContaining(TraceMessages(exporter.Stderr()), "shrank or was rewritten"), 2u);
}

// A busy host's lines: one length, one ending, the time at their start. After the truncation the
// file regrows past the old position, and the bytes before it are the same as those read.
TEST_F(TransferLogTest, CopyTruncateRegrownPastTheOldPositionWithTheSameEndingIsReadWhole) {
  auto lines = [](const std::string& minute, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
      text += "Wed Dec 16 14:" + minute + ":" + std::to_string(10 + i) +
              " 2026 1 127.0.0.1 1000 /srv/ftp/pub/same.bin b _ o r ftpdemo ftp 0 * c\n";
    }
    return text;
  };
  Exporter& exporter = Start();
  Append(log_, lines("34", 20));
  Expected want;
  EXPECT_EQ(Transfers(exporter), want.Add('o', 'c', 1000, 1, 20).samples);
  const std::string copy = ReadFile(log_);
  Append(log_ + ".1", copy);
  ASSERT_EQ(::truncate(log_.c_str(), 0), 0);
  Append(log_, lines("35", 25));
  EXPECT_EQ(Transfers(exporter), want.Add('o', 'c', 1000, 1, 25).samples);
  EXPECT_EQ(CountContaining(TraceMessages(exporter.Stderr()), "shrank or was rewritten"), 1u);
}

TEST_F(TransferLogTest, BadLinesAreCountedAndTracedOnceEscaped) {
  Exporter& exporter = Start();
  const std::string good = XferLine('o', 'c', 1);
  std::string bad;
  bad += std::string(70 * 1024, 'x') + "\n";                           // overlong
  bad += good.substr(0, 30) + std::string(1, '\0') + good.substr(30);  // NUL
  bad += good.substr(0, 37) + "\xff\x1b[31m" + good.substr(37);        // in the size
  bad += "Wed Dec 16 14:34:42 2026 1 h 1 b _ o r u ftp 0 * c\n";       // too few fields
  bad += "Wed Dec 16 14:34:42 2026 1 h 99999999999999999999999 /f b _ o r u ftp 0 * c\n";
  Append(log_, bad + good);
  const Expected want = Expected().Add('o', 'c', 1, 1).Unreadable(5);
  EXPECT_EQ(Transfers(exporter), want.samples);
  EXPECT_EQ(Transfers(exporter), want.samples);
  const std::vector<std::string> traces = TraceMessages(exporter.Stderr());
  EXPECT_EQ(CountContaining(traces, "unreadable line"), 5u);
  EXPECT_EQ(CountContaining(traces, "unreadable line (NUL byte)"), 1u);
  EXPECT_EQ(CountContaining(traces, "\\xff\\x1b[31m"), 1u);
  EXPECT_EQ(CountContaining(traces, "unreadable line (too few fields)"), 1u);
  EXPECT_EQ(CountContaining(traces, "unreadable line (size out of range)"), 2u);
  EXPECT_EQ(CountContaining(traces, "unreadable line (no newline within the line limit)"), 1u);
  const std::string err = exporter.Stderr();
  EXPECT_EQ(err.find('\xff'), std::string::npos) << "raw bytes reached standard error";
  EXPECT_EQ(err.find('\x1b'), std::string::npos) << "raw bytes reached standard error";
}

// An anonymous user's name in the log is the password the client gave, word for word: words
// that look like fields (this one made a download an upload), plain words (this made the line
// unreadable), a tab, nothing at all.
TEST_F(TransferLogTest, AnonymousPasswordsWithBlanksAreCountedAsWritten) {
  Exporter& exporter = Start();
  const std::string anonymous = "Wed Dec 16 14:56:49 2026 2 127.0.0.1 5000 /pub/a.bin b _ o a ";
  Append(log_, anonymous + "x b _ i r y ftp 0 * c\n" + anonymous +
                   "visitor at example dot org ftp 0 * c\n" + anonymous +
                   "guest\tat example ftp 0 * c\n" + anonymous + " ftp 0 * c\n");
  EXPECT_EQ(Transfers(exporter), Expected().Add('o', 'c', 5000, 2, 4).samples);
  EXPECT_EQ(CountContaining(TraceMessages(exporter.Stderr()), "unreadable line"), 0u);
}

// ProFTPD logs a file name as the client's bytes; a Latin-1 client's are not UTF-8.
TEST_F(TransferLogTest, Latin1FileNamesAreCounted) {
  Exporter& exporter = Start();
  Append(log_,
         "Wed Dec 16 15:02:11 2026 1 127.0.0.1 250000 /srv/ftp/in/r\xe9sum\xe9.pdf b _ i r "
         "ftpdemo ftp 0 * c\n"
         "Wed Dec 16 15:02:14 2026 1 127.0.0.1 250000 /srv/ftp/in/r\xe9sum\xe9.pdf b _ o r "
         "ftpdemo ftp 0 * c\n");
  EXPECT_EQ(Transfers(exporter),
            Expected().Add('i', 'c', 250000, 1).Add('o', 'c', 250000, 1).samples);
  EXPECT_EQ(CountContaining(TraceMessages(exporter.Stderr()), "unreadable line"), 0u);
}

// The unit runs with --scrape_traces=false to keep logins and paths out of the journal: a trace of
// an unreadable line then says why, and nothing of what the line holds.
TEST_F(TransferLogTest, TracesOffSayOnlyWhyALineIsUnreadable) {
  const std::string personal =
      "Wed Dec 16 14:56:49 2026 2 203.0.113.7 5000 /home/alice/secret.pdf b _ o a "
      "alice@example.org ftp 0 * ";
  for (const char* flag : {"--scrape_traces=false", "--no-scrape_traces"}) {
    SCOPED_TRACE(flag);
    Append(log_, "");
    Exporter& exporter = Start(log_, {flag});
    Append(log_, personal + "x\n" +                                                   // completion
                     personal + std::string(1, '\0') + "c\n" +                        // NUL byte
                     personal + std::string(70 * 1024, 'c') + "\n" +                  // overlong
                     personal.substr(0, 40) + "\xe9" + personal.substr(40) + "c\n" +  // in the size
                     personal + "c\n");
    EXPECT_EQ(Transfers(exporter), Expected().Add('o', 'c', 5000, 2).Unreadable(4).samples);
    const std::string prefix = "Transfer log \"" + log_ + "\": unreadable line (";
    const std::vector<std::string> traces = TraceMessages(exporter.Stderr());
    EXPECT_EQ(CountContaining(traces, prefix + "completion status out of range)"), 1u);
    EXPECT_EQ(CountContaining(traces, prefix + "NUL byte)"), 1u);
    EXPECT_EQ(CountContaining(traces, prefix + "no newline within the line limit)"), 1u);
    EXPECT_EQ(CountContaining(traces, prefix + "size out of range)"), 1u);
    const std::string err = exporter.Stderr();
    for (const char* data : {"203.0.113.7", "alice", "secret", "example.org", "14:56:49"}) {
      EXPECT_THAT(err, ::testing::Not(HasSubstr(data)));
    }
    exporter_.reset();
    ::unlink(log_.c_str());
  }
}

// 999,999 unreadable lines and a transfer fill one scrape's bound of 1,000,000 lines exactly; the
// transfers after them wait for the next scrape.
TEST_F(TransferLogTest, ScrapeReadsExactlyItsLineBound) {
  Exporter& exporter = Start();
  std::string lines;
  lines.reserve(2'000'000 + 200 * 100);
  for (int i = 0; i < 999'999; ++i) lines += "x\n";
  lines += XferLine('o', 'c', 7);
  for (int i = 0; i < 100; ++i) lines += XferLine('i', 'c', 3);
  Append(log_, lines);
  Expected want = Expected().Unreadable(999'999).Add('o', 'c', 7, 1);
  EXPECT_EQ(Transfers(exporter), want.Unread(100.0 * XferLine('i', 'c', 3).size()).samples);
  EXPECT_EQ(Transfers(exporter), want.Add('i', 'c', 3, 1, 100).Unread(0).samples);
}

TEST_F(TransferLogTest, OverlongLineWithoutNewlineIsSkippedToItsEnd) {
  Exporter& exporter = Start();
  Append(log_, std::string(64 * 1024, 'y'));
  EXPECT_EQ(Transfers(exporter), Expected().Unreadable(1).samples);
  Append(log_, std::string(300 * 1024, 'y'));
  EXPECT_EQ(Transfers(exporter), Expected().Unreadable(1).samples);
  Append(log_, "yyy\n" + XferLine('i', 'c', 9));
  EXPECT_EQ(Transfers(exporter), Expected().Unreadable(1).Add('i', 'c', 9, 1).samples);
}

TEST_F(TransferLogTest, MissingFileIsTracedOnceAndReadWholeWhenItAppears) {
  Exporter& exporter = Start(log_);  // the file does not exist yet
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Transfers(exporter), Expected().Readable(false).samples);
  Append(log_, XferLine('o', 'c', 64));
  EXPECT_EQ(Transfers(exporter), Expected().Add('o', 'c', 64, 1).samples);
  EXPECT_EQ(Transfers(exporter), Expected().Add('o', 'c', 64, 1).samples);
  const std::vector<std::string> traces = TraceMessages(exporter.Stderr());
  EXPECT_EQ(CountContaining(traces, "is missing: stat: No such file or directory"), 1u);
  EXPECT_EQ(CountContaining(traces, "can be read again"), 1u);
}

TEST_F(TransferLogTest, NonRegularPathIsNotReadableAndTracedOnce) {
  ASSERT_EQ(::mkdir(log_.c_str(), 0755), 0);
  Exporter& exporter = Start(log_);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Transfers(exporter), Expected().Readable(false).samples);
  EXPECT_EQ(CountContaining(TraceMessages(exporter.Stderr()), "is not a regular file"), 1u);
  ASSERT_EQ(::rmdir(log_.c_str()), 0);
  Append(log_, XferLine('i', 'c', 3));
  EXPECT_EQ(Transfers(exporter), Expected().Add('i', 'c', 3, 1).samples);
}

TEST_F(TransferLogTest, FlagUnsetLeavesTheExpositionAsItWas) {
  ExporterOptions options;
  options.ftpwho_output = ReadFile(std::string(QM_FIXTURES_DIR) + "/ftpwho/mix.txt");
  Exporter exporter(options);
  const HttpReply reply = exporter.Get("/metrics");
  ASSERT_EQ(reply.status, 200);
  std::set<std::string> families;
  std::istringstream in(reply.body);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("# TYPE ", 0) == 0) families.insert(line.substr(7));
  }
  EXPECT_EQ(families,
            (std::set<std::string>{"proftpd_connections gauge", "proftpd_up gauge",
                                   "proftpd_uptime_seconds_total counter", "proftpd_users gauge"}));
  EXPECT_THAT(exporter.Stderr(), ::testing::Not(HasSubstr("Transfer log")));
}

}  // namespace
}  // namespace qm::testing
