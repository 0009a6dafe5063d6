// The collector through the real binary: scrapes of the metrics path with a fake ftpwho that
// prints real ProFTPD captures, fails, is missing, hangs, floods, or prints odd bytes.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "integration/support/harness.h"

namespace qm::testing {
namespace {

using ::testing::HasSubstr;

std::string Capture(const std::string& name) {
  return ReadFile(std::string(QM_FIXTURES_DIR) + "/ftpwho/" + name);
}

std::map<std::string, double> Scrape(const Exporter& exporter) {
  const HttpReply reply = exporter.Get("/metrics");
  EXPECT_EQ(reply.status, 200) << reply.body;
  return Samples(reply.body);
}

// The proftpd_ samples only.
std::map<std::string, double> Proftpd(const std::map<std::string, double>& samples) {
  std::map<std::string, double> out;
  for (const auto& [series, value] : samples) {
    if (series.rfind("proftpd_", 0) == 0) out[series] = value;
  }
  return out;
}

// One GET on a new loopback connection that waits up to `seconds` for the answer. A cycle may
// wait 10 s for ftpwho, which is as long as the harness's own client waits.
HttpReply GetWithin(int port, const std::string& target, int seconds) {
  return ParseHttpReply(RawExchange(
      port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
      seconds));
}

ExporterOptions PrintingReport(const std::string& report) {
  ExporterOptions options;
  options.ftpwho_output = report;
  return options;
}

// Replaces the fake ftpwho with a shell script of the given body.
void InstallFtpwho(const Exporter& exporter, const std::string& body) {
  const std::string script = exporter.dir() + "/bin/ftpwho";
  const std::string tmp = script + ".new";
  WriteFile(tmp, "#!/bin/sh\n" + body);
  ::chmod(tmp.c_str(), 0755);
  ::rename(tmp.c_str(), script.c_str());
}

std::size_t CountOf(const std::vector<std::string>& messages, const std::string& message) {
  return static_cast<std::size_t>(std::count(messages.begin(), messages.end(), message));
}

// True once the process has ended (a zombie counts as ended).
bool Gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t paren = stat.rfind(") ");
  return paren != std::string::npos && stat.compare(paren + 2, 1, "Z") == 0;
}

std::map<std::string, double> WithConnections(std::map<std::string, double> samples,
                                              const std::map<std::string, double>& states) {
  for (const char* state :
       {"RETR", "READ", "scp download", "STOR", "STOU", "APPE", "WRITE", "scp upload"}) {
    samples["proftpd_connections{state=\"" + std::string(state) + "\"}"] = 0;
  }
  for (const auto& [state, value] : states) {
    samples["proftpd_connections{state=\"" + state + "\"}"] = value;
  }
  return samples;
}

TEST(CollectorThroughTheBinary, ReportsRealCaptures) {
  struct Case {
    std::string capture;
    std::map<std::string, double> samples;
  };
  const std::vector<Case> cases = {
      {"mix.txt",
       WithConnections(
           {{"proftpd_up", 1}, {"proftpd_uptime_seconds_total", 0}, {"proftpd_users", 6}},
           {{"idle", 2}, {"(authenticating)", 1}, {"RETR", 1}, {"STOR", 1}, {"APPE", 1}})},
      {"faketime/mix-plus-25h.txt",
       WithConnections(
           {{"proftpd_up", 1}, {"proftpd_uptime_seconds_total", 90000}, {"proftpd_users", 6}},
           {{"idle", 2}, {"(authenticating)", 1}, {"RETR", 1}, {"STOR", 1}, {"APPE", 1}})},
      {"download.txt",
       WithConnections(
           {{"proftpd_up", 1}, {"proftpd_uptime_seconds_total", 0}, {"proftpd_users", 1}},
           {{"RETR", 1}})},
      {"killed-after-session.txt",
       {{"proftpd_up", 1}, {"proftpd_uptime_seconds_total", 60}, {"proftpd_users", 0}}},
      {"tricky-names.txt",
       WithConnections(
           {{"proftpd_up", 1}, {"proftpd_uptime_seconds_total", 0}, {"proftpd_users", 5}},
           {{"STOR", 5}})},
      {"waiting-for-data.txt",
       WithConnections(
           {{"proftpd_up", 1}, {"proftpd_uptime_seconds_total", 0}, {"proftpd_users", 7}},
           {{"LIST", 1},
            {"NLST", 1},
            {"MLSD", 1},
            {"RETR", 1},
            {"STOU", 1},
            {"STOR", 1},
            {"APPE", 1}})},
  };
  Exporter exporter;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capture);
    exporter.SetFtpwho(Capture(c.capture));
    EXPECT_EQ(Proftpd(Scrape(exporter)), c.samples);
  }
}

TEST(CollectorThroughTheBinary, CountsFailedScrapes) {
  ExporterOptions options;
  options.ftpwho_missing = true;
  Exporter exporter(options);
  const std::map<std::string, double> first = Proftpd(Scrape(exporter));
  const std::map<std::string, double> second = Proftpd(Scrape(exporter));
  EXPECT_EQ(first, (std::map<std::string, double>{{"proftpd_exporter_scrape_failures_total", 1},
                                                  {"proftpd_up", 0}}));
  EXPECT_EQ(second, (std::map<std::string, double>{{"proftpd_exporter_scrape_failures_total", 2},
                                                   {"proftpd_up", 0}}));
  const std::string line =
      R"(Error scraping proftpd: exec: "ftpwho": executable file not found in $PATH)";
  const std::string err = exporter.Stderr();
  std::size_t count = 0;
  for (std::size_t at = err.find(line); at != std::string::npos; at = err.find(line, at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 2u) << err;

  // ftpwho exits 1 when ProFTPD is not running: the report is not read, the counter goes on.
  exporter.SetFtpwho(Capture("not-running.txt"), 1);
  EXPECT_EQ(Proftpd(Scrape(exporter)),
            (std::map<std::string, double>{{"proftpd_exporter_scrape_failures_total", 3},
                                           {"proftpd_up", 0}}));
  EXPECT_THAT(exporter.Stderr(), HasSubstr("Error scraping proftpd: exit status 1"));
}

// The whole exposition of a mixed report, byte for byte: sorted families, help and type lines,
// every table command at 0, label values in byte order, no failure counter.
TEST(CollectorThroughTheBinary, ExposesAMixedReportExactly) {
  Exporter exporter(PrintingReport(Capture("mix.txt")));
  const HttpReply reply = exporter.Get("/metrics");
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body,
            "# HELP proftpd_connections ProFTPD connection statuses\n"
            "# TYPE proftpd_connections gauge\n"
            "proftpd_connections{state=\"(authenticating)\"} 1\n"
            "proftpd_connections{state=\"APPE\"} 1\n"
            "proftpd_connections{state=\"READ\"} 0\n"
            "proftpd_connections{state=\"RETR\"} 1\n"
            "proftpd_connections{state=\"STOR\"} 1\n"
            "proftpd_connections{state=\"STOU\"} 0\n"
            "proftpd_connections{state=\"WRITE\"} 0\n"
            "proftpd_connections{state=\"idle\"} 2\n"
            "proftpd_connections{state=\"scp download\"} 0\n"
            "proftpd_connections{state=\"scp upload\"} 0\n"
            "# HELP proftpd_up Could the proftpd daemon be reached\n"
            "# TYPE proftpd_up gauge\n"
            "proftpd_up 1\n"
            "# HELP proftpd_uptime_seconds_total Current uptime in seconds\n"
            "# TYPE proftpd_uptime_seconds_total counter\n"
            "proftpd_uptime_seconds_total 0\n"
            "# HELP proftpd_users The current user count.\n"
            "# TYPE proftpd_users gauge\n"
            "proftpd_users 6\n");
}

// Sessions count under their FTP command whatever their file names hold (blanks, the words idle
// and (authenticating), escape sequences), commands without argument included; no state holds a
// blank, a file name or is empty. The trace shows the names escaped.
TEST(CollectorThroughTheBinary, CountsSessionsByTheirCommandWhateverTheFileNames) {
  const std::string report =
      "standalone FTP daemon [6731], up for 0 min\n"
      " 7578 labuser  [  0m5s] (n/a) STOR my secret file.bin\n"
      " 7579 labuser  [  0m5s] (  5%) RETR a b c d.bin\n"
      " 7580 labuser  [  0m5s] (n/a) STOU \n"
      " 7581 labuser  [  0m5s] (n/a) NLST \n"
      " 7582 labuser  [  0m5s] (n/a) MLSD \n"
      " 7583 labuser  [  0m5s] (n/a) STOR upload-idle\n"
      " 7584 labuser  [  0m5s] (n/a) STOR (authenticating)\n"
      " 7585 labuser  [  0m5s] (n/a) STOR holiday idle\n"
      " 7586 labuser  [  0m5s] ( 12%) RETR x (authenticating)\n"
      " 7587 labuser  [  0m5s] (n/a) LIST\n"
      " 7588 labuser  [  0m5s]   0m5s idle\n"
      " 7589 (none)   [  0m5s] (authenticating)\n"
      " 7590 labuser  [  0m5s] (n/a) STOR a\x1b[31mred\r.bin\n"
      "Service class                      -  13 users\n";
  Exporter exporter(PrintingReport(report));
  const HttpReply reply = exporter.Get("/metrics");
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body,
            "# HELP proftpd_connections ProFTPD connection statuses\n"
            "# TYPE proftpd_connections gauge\n"
            "proftpd_connections{state=\"(authenticating)\"} 1\n"
            "proftpd_connections{state=\"APPE\"} 0\n"
            "proftpd_connections{state=\"LIST\"} 1\n"
            "proftpd_connections{state=\"MLSD\"} 1\n"
            "proftpd_connections{state=\"NLST\"} 1\n"
            "proftpd_connections{state=\"READ\"} 0\n"
            "proftpd_connections{state=\"RETR\"} 2\n"
            "proftpd_connections{state=\"STOR\"} 5\n"
            "proftpd_connections{state=\"STOU\"} 1\n"
            "proftpd_connections{state=\"WRITE\"} 0\n"
            "proftpd_connections{state=\"idle\"} 1\n"
            "proftpd_connections{state=\"scp download\"} 0\n"
            "proftpd_connections{state=\"scp upload\"} 0\n"
            "# HELP proftpd_up Could the proftpd daemon be reached\n"
            "# TYPE proftpd_up gauge\n"
            "proftpd_up 1\n"
            "# HELP proftpd_uptime_seconds_total Current uptime in seconds\n"
            "# TYPE proftpd_uptime_seconds_total counter\n"
            "proftpd_uptime_seconds_total 0\n"
            "# HELP proftpd_users The current user count.\n"
            "# TYPE proftpd_users gauge\n"
            "proftpd_users 13\n");
  const std::string err = exporter.Stderr();
  const std::vector<std::string> trace = TraceMessages(err);
  EXPECT_EQ(CountOf(trace,
                    "Parsed session: {PID:7586 User:labuser BeganSession:5s BeganIdle:0s "
                    "Progress:12 Command:RETR Argument:x (authenticating)}"),
            1u)
      << err;
  EXPECT_EQ(CountOf(trace, R"(Parsed session: {PID:7590 User:labuser BeganSession:5s BeganIdle:0s )"
                           R"(Progress:0 Command:STOR Argument:a\x1b[31mred\r.bin})"),
            1u)
      << err;
  EXPECT_EQ(err.find('\x1b'), std::string::npos);
  EXPECT_EQ(err.find('\r'), std::string::npos);
}

// Every conversion of a scrape shows on standard error as one dated trace line, in report order.
TEST(CollectorThroughTheBinary, TracesEveryConversionOfAScrape) {
  Exporter exporter(PrintingReport(Capture("mix.txt")));
  ASSERT_EQ(exporter.Get("/metrics").status, 200);
  const std::vector<std::string> expected = {
      "Parsed days: 0 -> 0 seconds",
      "Parsed hrs: 0 -> 0 seconds",
      "Parsed min: 0 -> 0 seconds",
      "Parsed uptime: 5s -> 5 seconds",
      "Parsed uptime: 5s -> 5 seconds",
      "Parsed session: {PID:7823 User:labuser BeganSession:5s BeganIdle:5s Progress:0 "
      "Command:idle Argument:}",
      "Parsed uptime: 5s -> 5 seconds",
      "Parsed uptime: 5s -> 5 seconds",
      "Parsed session: {PID:7840 User:lab.longusername BeganSession:5s BeganIdle:5s Progress:0 "
      "Command:idle Argument:}",
      "Parsed uptime: 5s -> 5 seconds",
      "Parsed session: {PID:7858 User:(none) BeganSession:5s BeganIdle:0s Progress:0 "
      "Command:(authenticating) Argument:}",
      "Parsed uptime: 4s -> 4 seconds",
      "Parsed session: {PID:7875 User:labuser BeganSession:4s BeganIdle:0s Progress:5 "
      "Command:RETR Argument:download-4.bin}",
      "Parsed uptime: 4s -> 4 seconds",
      "Parsed session: {PID:7907 User:labuser BeganSession:4s BeganIdle:0s Progress:0 "
      "Command:STOR Argument:upload-5.bin}",
      "Parsed uptime: 3s -> 3 seconds",
      "Parsed session: {PID:7938 User:labuser BeganSession:3s BeganIdle:0s Progress:0 "
      "Command:APPE Argument:append-6.bin}",
  };
  EXPECT_EQ(TraceMessages(exporter.Stderr()), expected) << exporter.Stderr();
}

// The trace lines of a cycle, the date and time of each masked, are byte for byte those that
// the exporter wrote before the lines of a cycle were written together: every kind of line, odd
// bytes, names that look like markers, a user count that does not convert.
TEST(CollectorThroughTheBinary, TracesOfACycleAreTheSameBytes) {
  Exporter exporter(
      PrintingReport(ReadFile(std::string(QM_FIXTURES_DIR) + "/traces/cycle-report.txt")));
  ASSERT_EQ(exporter.Get("/metrics").status, 200);
  static const std::regex kPrefix(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  std::string masked;
  std::istringstream in(exporter.Stderr());
  for (std::string line; std::getline(in, line);) {
    if (!std::regex_search(line, kPrefix)) continue;
    masked += std::regex_replace(line, kPrefix, "YYYY/MM/DD hh:mm:ss ") + "\n";
  }
  EXPECT_EQ(masked, ReadFile(std::string(QM_FIXTURES_DIR) + "/traces/cycle-traces.txt"));
}

// Without parse traces a scrape reads the report the same and writes nothing of it; a failed run
// is still traced.
TEST(CollectorThroughTheBinary, ScrapeTracesOffKeepsOnlyScrapeErrors) {
  for (const char* flag : {"--scrape_traces=false", "--no-scrape_traces"}) {
    SCOPED_TRACE(flag);
    ExporterOptions options = PrintingReport(Capture("mix.txt"));
    options.args = {flag};
    Exporter exporter(options);
    EXPECT_EQ(Proftpd(Scrape(exporter)),
              WithConnections(
                  {{"proftpd_up", 1}, {"proftpd_uptime_seconds_total", 0}, {"proftpd_users", 6}},
                  {{"idle", 2}, {"(authenticating)", 1}, {"RETR", 1}, {"STOR", 1}, {"APPE", 1}}));
    exporter.SetFtpwho(Capture("mix.txt"), 1);
    EXPECT_EQ(Proftpd(Scrape(exporter))["proftpd_up"], 0);
    EXPECT_EQ(TraceMessages(exporter.Stderr()),
              std::vector<std::string>{"Error scraping proftpd: exit status 1"})
        << exporter.Stderr();
  }
}

// Each way ftpwho can fail: every scrape still answers 200 with up 0 and the failure counter one
// higher, traces the reason, leaves no process of the run behind, and the service keeps serving
// (its health check answers while the scrape runs, and a later good run is read again).
TEST(CollectorThroughTheBinary, CountsEveryKindOfFailedRun) {
  struct Kind {
    std::string name;
    std::function<void(Exporter&)> install;
    std::string reason;    // after "Error scraping proftpd: "
    int scrapes;           // one for the run that only the time bound ends
    std::string pid_file;  // where the run writes the PID of a process it leaves running
  };
  const std::vector<Kind> kinds = {
      {"missing", [](Exporter& e) { ::unlink((e.dir() + "/bin/ftpwho").c_str()); },
       R"(exec: "ftpwho": executable file not found in $PATH)", 2, ""},
      {"full report, exit status 1", [](Exporter& e) { e.SetFtpwho(Capture("mix.txt"), 1); },
       "exit status 1", 2, ""},
      {"killed by a signal",
       [](Exporter& e) {
         InstallFtpwho(e, "/bin/cat '" + e.dir() + "/ftpwho.out'\nkill -KILL $$\n");
       },
       "signal: killed", 2, ""},
      {"floods its output",
       [](Exporter& e) {
         InstallFtpwho(e, "echo $$ > '" + e.dir() +
                              "/run.pid'\n"
                              "exec /usr/bin/head -c 20000000 /dev/zero\n");
       },
       R"(exec: "ftpwho": output exceeds 16777216 bytes)", 2, "run.pid"},
      {"hangs past the bound, its helper holding the output open",
       [](Exporter& e) {
         InstallFtpwho(e, "/bin/sleep 60 &\necho $! > '" + e.dir() + "/run.pid'\nwait\n");
       },
       R"(exec: "ftpwho": timed out after 10s)", 1, "run.pid"},
  };

  Exporter exporter(PrintingReport(Capture("mix.txt")));
  ASSERT_EQ(Proftpd(Scrape(exporter)).at("proftpd_users"), 6);
  double failures = 0;
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    kind.install(exporter);
    for (int i = 0; i < kind.scrapes; ++i) {
      auto scrape = std::async(std::launch::async,
                               [&] { return GetWithin(exporter.port(), "/metrics", 30); });
      EXPECT_EQ(exporter.Get("/healthz").status, 200);
      const HttpReply reply = scrape.get();
      EXPECT_EQ(reply.status, 200);
      ++failures;
      EXPECT_EQ(Proftpd(Samples(reply.body)),
                (std::map<std::string, double>{{"proftpd_exporter_scrape_failures_total", failures},
                                               {"proftpd_up", 0}}));
    }
    EXPECT_EQ(CountOf(TraceMessages(exporter.Stderr()), "Error scraping proftpd: " + kind.reason),
              static_cast<std::size_t>(kind.scrapes))
        << exporter.Stderr();
    if (!kind.pid_file.empty()) {
      const pid_t pid = std::atoi(ReadFile(exporter.dir() + "/" + kind.pid_file).c_str());
      ASSERT_GT(pid, 0);
      EXPECT_TRUE(WaitFor([&] { return Gone(pid); }, 5000)) << "pid " << pid << " still runs";
      if (!Gone(pid)) ::kill(pid, SIGKILL);
    }
  }

  // A run that succeeds again is read; the user count kept its value through the failures.
  exporter.SetFtpwho("");
  EXPECT_EQ(Proftpd(Scrape(exporter)),
            (std::map<std::string, double>{{"proftpd_up", 1}, {"proftpd_users", 6}}));
  EXPECT_TRUE(exporter.Running());
}

// Odd bytes in a report are read by the usual rules and never fail the scrape: a NUL inside a
// user name, a command that is not UTF-8 (counted under its text with U+FFFD for each bad byte),
// CR line ends (a daemon or service-class line still reads; an idle line no longer ends in idle
// and gives the empty record), a PID beyond 64 bits, one-character lines, and a last line of a
// megabyte without a line feed.
TEST(CollectorThroughTheBinary, ReadsOddBytesWithoutFailing) {
  using namespace std::string_literals;
  const std::string report =
      "standalone FTP daemon [1], up for 3 min\r\n"s + "101 a\0b  [1m] (n/a) STOR up.bin\n"s +
      "102 carol [1m] (n/a) \xff\xfe x.bin\n"s + "12345678901234567890 dave [1m] 1m idle\n"s +
      "103 erin [1m] 1m idle\r\n"s + "x\n7\n\n \n\r\n"s + "Service class - 5 users\r\n"s + "104 "s +
      std::string(1000000, 'z');
  Exporter exporter(PrintingReport(report));
  EXPECT_EQ(Proftpd(Scrape(exporter)),
            WithConnections(
                {{"proftpd_up", 1}, {"proftpd_uptime_seconds_total", 180}, {"proftpd_users", 5}},
                {{"STOR", 1}, {"\xef\xbf\xbd\xef\xbf\xbd", 1}, {"idle", 1}, {"", 2}}));
  const std::vector<std::string> trace = TraceMessages(exporter.Stderr());
  EXPECT_EQ(CountOf(trace,
                    "Parsed session: {PID:9223372036854775807 User:dave BeganSession:1m0s "
                    "BeganIdle:1m0s Progress:0 Command:idle Argument:}"),
            1u);
  EXPECT_EQ(CountOf(trace,
                    "Parsed session: {PID:0 User: BeganSession:0s BeganIdle:0s Progress:0 "
                    "Command: Argument:}"),
            2u);
  EXPECT_EQ(exporter.Get("/healthz").status, 200);
}

// Two scrapes at once: the second cycle starts ftpwho only after the first run has ended, and
// both run it. The fake ftpwho marks its start and end (by its PID) in a file and dawdles between.
TEST(CollectorThroughTheBinary, RunsFtpwhoForConcurrentScrapesOneAtATime) {
  Exporter exporter;
  const std::string marks = exporter.dir() + "/marks";
  WriteFile(exporter.dir() + "/report", Capture("mix.txt"));
  InstallFtpwho(exporter, "echo \"start $$\" >> '" + marks + "'\n/bin/sleep 0.3\n" +
                              "echo \"end $$\" >> '" + marks + "'\n" + "exec /bin/cat '" +
                              exporter.dir() + "/report'\n");

  std::vector<std::future<HttpReply>> scrapes;
  for (int i = 0; i < 2; ++i) {
    scrapes.push_back(std::async(std::launch::async, [&] { return exporter.Get("/metrics"); }));
  }
  for (auto& scrape : scrapes) {
    const HttpReply reply = scrape.get();
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(Proftpd(Samples(reply.body)).at("proftpd_up"), 1);
  }

  std::vector<std::string> lines;
  std::istringstream in(ReadFile(marks));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 4u) << ReadFile(marks);
  const std::string first = lines[0].substr(lines[0].find(' ') + 1);
  const std::string second = lines[2].substr(lines[2].find(' ') + 1);
  EXPECT_EQ(lines, (std::vector<std::string>{"start " + first, "end " + first, "start " + second,
                                             "end " + second}));
  EXPECT_NE(first, second);
}

}  // namespace
}  // namespace qm::testing
