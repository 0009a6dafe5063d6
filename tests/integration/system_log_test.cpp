// ProFTPD's system log through the real binary: a test writes the log beside a running exporter
// (appends, both kinds of rotation, a line completed by a later write, lines of other programs,
// broken lines) and checks the system log's series of each scrape.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "integration/support/harness.h"

namespace qm::testing {
namespace {

using ::testing::HasSubstr;

// Both heads stop right before the message text, so a helper only adds the text and a newline. The
// file shape has a year and milliseconds and ends in "): "; the syslog shape has neither and ends
// in ") - ".
constexpr const char* kFileHead =
    "2026-12-18 03:39:27,494 vm proftpd[12527] 127.0.0.1 (127.0.0.1[127.0.0.1]): ";
constexpr const char* kSyslogHead =
    "Dec 18 03:39:27 vm proftpd[12527]: 127.0.0.1 (203.0.113.7[203.0.113.7]) - ";

// A session's line as ProFTPD writes it in its own file, or through syslog.
std::string FileLine(const std::string& text) { return kFileHead + text + "\n"; }
std::string SyslogLine(const std::string& text) { return kSyslogHead + text + "\n"; }

// In the tests below each of these texts moves one series: kWrongPassword the reason
// incorrect_password, kUnknownUser no_such_user, kMaxClients the limit MaxClients, kIdle
// TimeoutIdle, kLogin the kind user and kOpened the protocol ftp.
const std::string kWrongPassword = "USER alice (Login failed): Incorrect password";
const std::string kUnknownUser =
    "USER admin: no such user found from 203.0.113.7 [203.0.113.7] to 127.0.0.1:21";
const std::string kMaxClients = "Connection refused (MaxClients 1)";
const std::string kIdle = "Client session idle timeout, disconnected";
const std::string kLogin = "USER alice: Login successful.";
const std::string kOpened = "FTP session opened.";
// A complete line with its own newline and no client part, so it is appended as it stands and not
// through FileLine.
const std::string kStart =
    "2026-12-18 03:39:26,813 vm proftpd[12499] 127.0.0.1: ProFTPD 1.3.8 (stable) (built Fri May 1 "
    "2026 20:02:15 UTC) standalone mode STARTUP\n";

// Creates the file when it is absent, which the tests use with an empty text and after a rename.
// The stream is closed on return, so the text is in the file before the next scrape.
void Append(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << text;
}

// The system log's series of one scrape.
std::map<std::string, double> SystemLogSeries(const Exporter& exporter) {
  // No wait comes before the scrape: the tests expect it to cover whatever was appended before the
  // request.
  const HttpReply reply = exporter.Get("/metrics");
  EXPECT_EQ(reply.status, 200) << reply.body;
  std::map<std::string, double> out;
  for (const auto& [series, value] : Samples(reply.body)) {
    for (const char* family : {"proftpd_logins_total", "proftpd_login_failures_total",
                               "proftpd_connections_refused_total",
                               "proftpd_session_timeouts_total", "proftpd_sessions_opened_total",
                               "proftpd_daemon_starts_total", "proftpd_exporter_system_log"}) {
      // Matching by prefix keeps series that a test did not expect, such as a new label value, so
      // the comparison of whole maps fails on them. The last prefix takes in the readable, unread
      // bytes and unreadable lines series.
      if (series.rfind(family, 0) == 0) out[series] = value;
    }
  }
  return out;
}

// What a scrape shows, every series of every label value included.
struct Expected {
  std::map<std::string, double> samples;

  // Builds the state of a readable log with nothing counted: 24 labelled series and 4 plain ones,
  // all 0 except readable, which is 1. A head ends at the equals sign, so
  // "proftpd_logins_total{kind=" and "user" give proftpd_logins_total{kind="user"}.
  Expected() {
    const std::map<std::string, std::vector<std::string>> labelled = {
        {"proftpd_logins_total{kind=", {"user", "anonymous"}},
        {"proftpd_login_failures_total{reason=",
         {"incorrect_password", "no_such_user", "denied", "root_login", "other"}},
        {"proftpd_connections_refused_total{limit=",
         {"MaxClients", "MaxClientsPerClass", "MaxClientsPerHost", "MaxClientsPerUser",
          "MaxConnectionsPerHost", "MaxHostsPerUser", "MaxLoginAttempts", "MaxInstances",
          "MaxConnectionRate"}},
        {"proftpd_session_timeouts_total{timeout=",
         {"TimeoutIdle", "TimeoutLogin", "TimeoutNoTransfer", "TimeoutSession", "TimeoutStalled"}},
        {"proftpd_sessions_opened_total{protocol=", {"ftp", "ssh2", "other"}},
    };
    for (const auto& [head, values] : labelled) {
      for (const std::string& value : values) samples[head + "\"" + value + "\"}"] = 0;
    }
    samples["proftpd_daemon_starts_total"] = 0;
    samples["proftpd_exporter_system_log_unreadable_lines_total"] = 0;
    samples["proftpd_exporter_system_log_readable"] = 1;
    samples["proftpd_exporter_system_log_unread_bytes"] = 0;
  }
  // The check reports a misspelled series by name, since operator[] would quietly create it.
  // Changes accumulate in the object, as the exporter's counters do, so a test can keep extending
  // one Expected between scrapes, even inside an EXPECT_EQ.
  Expected& Add(const std::string& series, double times = 1) {
    EXPECT_EQ(samples.count(series), 1u) << series;
    samples[series] += times;
    return *this;
  }
  Expected& Failed(const std::string& reason, double times = 1) {
    return Add("proftpd_login_failures_total{reason=\"" + reason + "\"}", times);
  }
  Expected& Refused(const std::string& limit, double times = 1) {
    return Add("proftpd_connections_refused_total{limit=\"" + limit + "\"}", times);
  }
  Expected& Unreadable(int lines) {
    return Add("proftpd_exporter_system_log_unreadable_lines_total", lines);
  }
  Expected& Readable(bool readable) {
    // A state and not a count, so it is set rather than added to.
    samples["proftpd_exporter_system_log_readable"] = readable ? 1 : 0;
    return *this;
  }
};

// Counts messages, not occurrences within a message; the tests use it to show that a trace was
// written exactly once.
std::size_t CountContaining(const std::vector<std::string>& messages, const std::string& part) {
  return static_cast<std::size_t>(
      std::count_if(messages.begin(), messages.end(),
                    [&](const std::string& m) { return m.find(part) != std::string::npos; }));
}

// A directory of the test's own for the system log, and an exporter that reads it.
class SystemLogTest : public ::testing::Test {
 protected:
  // Only the path is chosen here; the log itself is not created, which the missing-file test
  // depends on.
  void SetUp() override {
    dir_ = MakeTempDir();
    log_ = dir_ + "/proftpd.log";
  }
  void TearDown() override {
    // The exporter goes first, so that it is not still using the directory while that is removed.
    exporter_.reset();
    // Setting the variable to any value, even an empty one, skips this removal.
    if (std::getenv("QM_KEEP_TEST_DIRS") == nullptr) {
      (void)!std::system(("rm -rf '" + dir_ + "'").c_str());
    }
  }
  // The returned reference is valid until exporter_ is reset or Start is called again. What the
  // log holds at this call matters: lines already there are history to the exporter, later ones
  // are counted.
  Exporter& Start(const std::vector<std::string>& args) {
    ExporterOptions options;
    options.ftpwho_output = ReadFile(std::string(QM_FIXTURES_DIR) + "/ftpwho/idle.txt");
    options.args = args;
    exporter_ = std::make_unique<Exporter>(options);
    return *exporter_;
  }
  // With the log there (empty unless the test wrote to it), as on a host where ProFTPD runs.
  Exporter& Start() {
    Append(log_, "");
    return Start({"--system_log", log_});
  }

  std::string dir_;
  std::string log_;
  std::unique_ptr<Exporter> exporter_;
};

TEST_F(SystemLogTest, EverySeriesIsThereAtZeroAndHistoryIsNotReplayed) {
  // One failed login and one daemon start are in the file before the exporter runs, yet both
  // series must stay at 0.
  Append(log_, FileLine(kWrongPassword) + kStart);
  Exporter& exporter = Start({"--system_log", log_});
  EXPECT_EQ(SystemLogSeries(exporter), Expected().samples);
}

// Both shapes in one file, as when ProFTPD is sent to syslog and the flag names syslog's file:
// the lines of other programs are skipped, not counted as unreadable.
TEST_F(SystemLogTest, AppendsOfBothShapesAreCountedExactlyOnce) {
  Exporter& exporter = Start();
  // One start, one opened session, two wrong passwords and one refusal; the closing line moves no
  // series.
  Append(log_, kStart + FileLine(kOpened) + FileLine(kWrongPassword) + FileLine(kWrongPassword) +
                   FileLine("Maximum login attempts (2) exceeded, connection refused") +
                   FileLine("FTP session closed."));
  Expected want;
  want.Add("proftpd_daemon_starts_total")
      .Add("proftpd_sessions_opened_total{protocol=\"ftp\"}")
      .Failed("incorrect_password", 2)
      .Refused("MaxLoginAttempts");
  EXPECT_EQ(SystemLogSeries(exporter), want.samples);
  // With nothing appended in between, a second scrape must give the same totals, which shows that
  // no line is read twice.
  EXPECT_EQ(SystemLogSeries(exporter), want.samples);
  // The sshd line speaks of a failed password but is not ProFTPD's, so it must not count as a
  // login failure. The PAM line is ProFTPD's own and still changes nothing, not even the
  // unreadable lines.
  Append(log_, "Dec 18 03:39:27 vm sshd[812]: Failed password for root from 192.0.2.1\n" +
                   SyslogLine(kUnknownUser) + SyslogLine(kMaxClients) +
                   "Dec 18 03:39:28 vm systemd[1]: Started Session 4.\n" + SyslogLine(kLogin) +
                   SyslogLine(kIdle) + SyslogLine("PAM(alice): Authentication failure."));
  want.Failed("no_such_user")
      .Refused("MaxClients")
      .Add("proftpd_logins_total{kind=\"user\"}")
      .Add("proftpd_session_timeouts_total{timeout=\"TimeoutIdle\"}");
  EXPECT_EQ(SystemLogSeries(exporter), want.samples);
}

TEST_F(SystemLogTest, PartialLineWaitsForItsEnd) {
  Exporter& exporter = Start();
  const std::string line = FileLine(kMaxClients);
  // The first 50 characters end inside the server address, after "127.0.0.", with no newline. The
  // scrape must show neither a refusal nor an unreadable line, and unread bytes stay at 0 while
  // the piece waits.
  Append(log_, line.substr(0, 50));
  EXPECT_EQ(SystemLogSeries(exporter), Expected().samples);
  Append(log_, line.substr(50));
  EXPECT_EQ(SystemLogSeries(exporter), Expected().Refused("MaxClients").samples);
}

TEST_F(SystemLogTest, RenameAndCreateRotationLosesAndRepeatsNothing) {
  Exporter& exporter = Start();
  Append(log_, FileLine(kWrongPassword));
  Expected want;
  EXPECT_EQ(SystemLogSeries(exporter), want.Failed("incorrect_password").samples);
  // Not scraped before the rename, so the next scrape has to finish the old file, including the
  // line added to it afterwards, and then read the new one from its beginning.
  Append(log_, FileLine(kWrongPassword));
  ASSERT_EQ(::rename(log_.c_str(), (log_ + ".1").c_str()), 0);
  Append(log_ + ".1", FileLine(kUnknownUser));  // a session keeps its old file a moment
  // The rename left no file at this path, so this append creates the new log.
  Append(log_, kStart);
  want.Failed("incorrect_password").Failed("no_such_user").Add("proftpd_daemon_starts_total");
  EXPECT_EQ(SystemLogSeries(exporter), want.samples);
  Append(log_, FileLine(kMaxClients));
  EXPECT_EQ(SystemLogSeries(exporter), want.Refused("MaxClients").samples);
  // Two scrapes follow the rotation, but the switch to the new file is traced once.
  EXPECT_EQ(CountContaining(TraceMessages(exporter.Stderr()), "reading from the start"), 1u);
}

TEST_F(SystemLogTest, CopyTruncateRotationLosesAndRepeatsNothing) {
  Exporter& exporter = Start();
  Append(log_, FileLine(kWrongPassword) + FileLine(kWrongPassword));
  Expected want;
  // This scrape must come before the truncation, which destroys whatever has not been read yet.
  EXPECT_EQ(SystemLogSeries(exporter), want.Failed("incorrect_password", 2).samples);
  ASSERT_EQ(::truncate(log_.c_str(), 0), 0);
  // One line replaces two, so the file is now shorter than the part already read. The earlier two
  // failures must stay in the totals.
  Append(log_, FileLine(kMaxClients));
  EXPECT_EQ(SystemLogSeries(exporter), want.Refused("MaxClients").samples);
}

// The unit runs with --scrape_traces=false: a trace of an unreadable line then says why, and
// nothing of the user, the address or a password a client typed as its user name.
TEST_F(SystemLogTest, TracesOffSayOnlyWhyALineIsUnreadable) {
  // Stops inside the client part. Followed by a newline it is an unreadable line; followed by "]):
  // " and a text it is a readable one.
  const std::string personal =
      "2026-12-18 03:39:27,494 vm proftpd[12527] ftp.example.org (client.example.net[203.0.113.7";
  // Both spellings of the switched-off flag must behave alike, each with a process of its own
  // whose counters start at 0.
  for (const char* flag : {"--scrape_traces=false", "--no-scrape_traces"}) {
    SCOPED_TRACE(flag);
    Append(log_, "");
    Exporter& exporter = Start({"--system_log", log_, flag});
    Append(log_, personal + "\n" + personal + "]): USER hunter2secret (Login failed): x\n" +
                     FileLine("USER alice (Login failed): Incorrect password"));
    // The second line is read: its text is past the client part, and counted as "other".
    EXPECT_EQ(SystemLogSeries(exporter),
              Expected().Unreadable(1).Failed("other").Failed("incorrect_password").samples);
    const std::vector<std::string> traces = TraceMessages(exporter.Stderr());
    EXPECT_EQ(CountContaining(traces, "System log \"" + log_ +
                                          "\": unreadable line (the client part is not closed)"),
              1u);
    // All of standard error is searched, including the leveled log lines that TraceMessages leaves
    // out. "example" covers both host names, and "hunter2" the text typed as a user name.
    const std::string err = exporter.Stderr();
    for (const char* data : {"203.0.113.7", "alice", "hunter2", "example", "03:39:27"}) {
      EXPECT_THAT(err, ::testing::Not(HasSubstr(data)));
    }
    // Stops this exporter before its log is removed; the next round creates an empty file again.
    exporter_.reset();
    ::unlink(log_.c_str());
  }
}

TEST_F(SystemLogTest, UnreadableLinesAreTracedWithTracesOn) {
  Exporter& exporter = Start();
  // The first line breaks off inside the process id but has its newline, so it is complete and
  // counts as unreadable, unlike a piece still waiting for its end. The idle line after it must
  // still be counted.
  Append(log_, "2026-12-18 03:39:27,494 vm proftpd[12\n" + FileLine(kIdle));
  EXPECT_EQ(SystemLogSeries(exporter),
            Expected()
                .Unreadable(1)
                .Add("proftpd_session_timeouts_total{timeout=\"TimeoutIdle\"}")
                .samples);
  // With traces on, the message quotes the line itself after the reason.
  EXPECT_EQ(CountContaining(TraceMessages(exporter.Stderr()),
                            "unreadable line (no process id in proftpd[PID]): "
                            "\"2026-12-18 03:39:27,494 vm proftpd[12\""),
            1u);
}

TEST_F(SystemLogTest, MissingFileIsTracedOnceAndReadWholeWhenItAppears) {
  Exporter& exporter = Start({"--system_log", log_});  // the file does not exist yet
  // Every scrape finds the file missing and shows readable as 0, but the trace checked below may
  // appear only once.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(SystemLogSeries(exporter), Expected().Readable(false).samples);
  }
  // Unlike lines present at the start, this one is counted although the exporter first sees the
  // file with the line already in it.
  Append(log_, FileLine(kMaxClients));
  EXPECT_EQ(SystemLogSeries(exporter), Expected().Refused("MaxClients").samples);
  EXPECT_EQ(SystemLogSeries(exporter), Expected().Refused("MaxClients").samples);
  const std::vector<std::string> traces = TraceMessages(exporter.Stderr());
  EXPECT_EQ(CountContaining(
                traces, "System log \"" + log_ + "\" is missing: stat: No such file or directory"),
            1u);
  // The return of the file is traced once too, although two scrapes follow it.
  EXPECT_EQ(CountContaining(traces, "can be read again"), 1u);
}

// Both logs at once: each counts its own file, and a line of one in the other counts nowhere.
TEST_F(SystemLogTest, TransferLogAndSystemLogAreReadSideBySide) {
  const std::string xferlog = dir_ + "/xferlog";
  Append(log_, "");
  Append(xferlog, "");
  Exporter& exporter = Start({"--transfer_log", xferlog, "--system_log", log_});
  const std::string transfer =
      "Wed Dec 16 14:34:42 2026 1 127.0.0.1 512 /srv/ftp/a.bin b _ o r ftpdemo ftp 0 * c\n";
  // Each log gets one line of its own and one of the other's, in that order.
  Append(xferlog, transfer + FileLine(kWrongPassword));
  Append(log_, FileLine(kWrongPassword) + transfer);
  // The transfer line leaves the system log's unreadable count at 0, as a line of another program
  // does.
  EXPECT_EQ(SystemLogSeries(exporter), Expected().Failed("incorrect_password").samples);
  // The transfer log's side is stricter: its one own line is a complete download, and the system
  // log line in it counts as unreadable. at() throws when a series is absent, which fails the
  // test.
  const std::map<std::string, double> all = Samples(exporter.Get("/metrics").body);
  EXPECT_EQ(all.at("proftpd_transfers_total{completion=\"complete\",direction=\"download\"}"), 1);
  EXPECT_EQ(all.at("proftpd_exporter_transfer_log_unreadable_lines_total"), 1);
}

TEST_F(SystemLogTest, FlagUnsetTracesNothingOfASystemLog) {
  // The braces pass an empty argument list, so this is not the overload that creates the log and
  // sets the flag.
  Exporter& exporter = Start({});
  // The map must be empty: without the flag these series are absent, not present at 0.
  EXPECT_EQ(SystemLogSeries(exporter), (std::map<std::string, double>{}));
  EXPECT_THAT(exporter.Stderr(), ::testing::Not(HasSubstr("System log")));
}

}  // namespace
}  // namespace qm::testing
