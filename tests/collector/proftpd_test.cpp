// The ProFTPD collector's cycle, given each report (or failure) directly in place of a run of
// ftpwho: what each report and each failure emits, what carries over between cycles, the limits
// each run gets, and the trace lines of a cycle.
#include "collector/proftpd.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "collector/test_support.h"
#include "metrics/scrape.h"

namespace qm::collector {
namespace {

using ::testing::ElementsAreArray;
using testing::Fixture;
using ::testing::IsEmpty;
using testing::StderrCapture;

// Each sample as name{label="value"} value, sorted.
std::vector<std::string> Samples(const SampleSink& sink) {
  // One string per metric, not per family, so a metric emitted twice in a cycle shows up twice
  // here, as the two-uptime scenario expects.
  std::vector<std::string> out;
  for (const prometheus::MetricFamily& family : sink) {
    for (const prometheus::ClientMetric& metric : family.metric) {
      std::string labels;
      // The first label opens the brace and later ones add a comma. A metric without labels keeps
      // an empty string, so its text is just the name and the value. Label values go in as they
      // are, without escaping.
      for (const auto& label : metric.label) {
        labels += (labels.empty() ? "{" : ",") + label.name + "=\"" + label.value + "\"";
      }
      if (!labels.empty()) labels += "}";
      // Reads the counter field for counters and the gauge field for any other type. A whole
      // double prints without a fraction, so a gauge of 2.0 gives the same text as the int 2 in
      // Connections.
      const double value = family.type == prometheus::MetricType::Counter ? metric.counter.value
                                                                          : metric.gauge.value;
      out.push_back(fmt::format("{}{} {}", family.name, labels, value));
    }
  }
  // Plain byte order, so expected lists written by hand must follow it: "proftpd_up 1" comes
  // before "proftpd_uptime_seconds_total" because a space sorts before a letter, and an uptime of
  // 420 comes before one of 60 because the values are compared as text.
  std::sort(out.begin(), out.end());
  return out;
}

// The eight commands always present, at 0 unless given, plus any other state given.
std::vector<std::string> Connections(const std::map<std::string, int>& counts) {
  std::map<std::string, int> all = {{"RETR", 0},  {"READ", 0},      {"scp download", 0},
                                    {"STOR", 0},  {"STOU", 0},      {"APPE", 0},
                                    {"WRITE", 0}, {"scp upload", 0}};
  // Overwrites the 0 of a known command or adds a new state. For example {idle: 2, RETR: 1} gives
  // nine entries: RETR at 1, idle at 2 and seven commands at 0.
  for (const auto& [state, count] : counts) all[state] = count;
  std::vector<std::string> out;
  for (const auto& [state, count] : all) {
    // Doubled braces are how fmt writes a literal brace, so this gives text such as
    // proftpd_connections{state="RETR"} 2, the same form that Samples builds.
    out.push_back(fmt::format("proftpd_connections{{state=\"{}\"}} {}", state, count));
  }
  return out;
}

// Samples sorts over the whole cycle, while the tests build their expectation in pieces, so the
// pieces have to be merged and sorted again before an ordered comparison. Duplicates are kept.
std::vector<std::string> Join(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> LinesStartingWith(const std::vector<std::string>& lines,
                                           const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    // Searching backwards from position 0 can match only at the start of the line, so a prefix
    // found further in does not count.
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
  }
  return out;
}

// Stands in for the run of ftpwho: each run gives the report or the failure set last, and the
// fake keeps the limits of every run. Runs may be held until released or until their deadline,
// which then fails them the way a run killed at its deadline fails.
class FakeFtpwho {
 public:
  // Sets both the output and the outcome, so a zero status also clears a failure left by an
  // earlier Fail. A test that wants its own failure text must therefore call Fail after Report.
  void Report(const std::string& output, int status = 0) {
    std::lock_guard lock(mu_);
    output_ = output;
    // The output is kept even with a non-zero status, but Run returns the failure instead of it.
    // Status 1 becomes "exit status 1".
    failure_ = status == 0 ? "" : fmt::format("exit status {}", status);
  }
  void Fail(const std::string& failure) {
    std::lock_guard lock(mu_);
    failure_ = failure;
  }
  void Hold() {
    // No wake-up is needed here: setting the flag cannot end a wait in Run, only clearing it can.
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    // Called once the lock is released, so a woken run can take the mutex at once. Without it a
    // held run would go on sleeping until its bound.
    changed_.notify_all();
  }

  ReportSource Source() {
    // The returned function keeps a pointer to this fake, so the fake must outlive the exporter
    // that uses it. The tests ensure this by declaring the fake first.
    return [this](const RunLimits& limits) { return Run(limits); };
  }

  std::vector<RunLimits> runs() const {
    // Returns a copy taken under the lock, so the caller can look through it while another run
    // adds to the original.
    std::lock_guard lock(mu_);
    return runs_;
  }
  // "start" and "end" of each run, in the order they happened.
  std::vector<std::string> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Waits (bounded) until a run has started.
  bool WaitForRun() {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return !runs_.empty(); });
  }

 private:
  Result<std::string> Run(const RunLimits& limits) {
    std::unique_lock lock(mu_);
    // Recorded before any waiting or failing, so an empty list of runs proves that the source was
    // not called at all, and a run that times out still counts.
    runs_.push_back(limits);
    events_.push_back("start");
    changed_.notify_all();
    // Ends the wait at the run's own deadline or after ten seconds, whichever comes first, so a
    // test that forgets to release a run fails instead of hanging.
    const auto bound =
        std::min(limits.deadline, std::chrono::steady_clock::now() + std::chrono::seconds(10));
    // Gives up the mutex while it sleeps, so that Release can get in. When nothing is held the
    // condition is true at once and the result is true even if the bound has already passed, so a
    // deadline matters only to held runs.
    const bool released = changed_.wait_until(lock, bound, [&] { return !held_; });
    if (!released) {
      events_.push_back("end");
      // The text names the timeout given in the limits, not the time actually waited, so a test
      // can compare it exactly: a limit of 300 milliseconds reads "timed out after 300ms". The
      // report or failure set on the fake plays no part here.
      return Error("exec: \"ftpwho\": timed out after " + FormatDuration(limits.timeout));
    }
    // A run takes a little while, so that a cycle that overlapped another would show.
    lock.unlock();
    // Sleeps without the mutex, so other threads can still read or change the fake meanwhile. The
    // answer is read after the lock is taken again, so it is the one set last at that moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    lock.lock();
    events_.push_back("end");
    // A failure wins over the output, so what a failed run printed does not reach the exporter.
    if (!failure_.empty()) return Error(failure_);
    return output_;
  }

  // Guards the fields below. It is mutable because the const getters lock it too.
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::string output_;
  // Empty means that the run succeeds.
  std::string failure_;
  bool held_ = false;
  std::vector<RunLimits> runs_;
  std::vector<std::string> events_;
};

// What one call of Collect leaves behind: the families it emitted and the lines it wrote to
// standard error.
struct Cycle {
  SampleSink sink;
  std::vector<std::string> trace;
};

// Takes the exporter by reference so that a test can run several cycles on one object and see what
// it carries over, while the sink and the captured lines start empty for each cycle.
Cycle RunCycle(Exporter& exporter, const Scrape& scrape = {}) {
  // Must exist before Collect runs, or the trace lines would go to the real standard error and be
  // missing from the result.
  StderrCapture capture;
  Cycle cycle;
  exporter.Collect(scrape, cycle.sink);
  cycle.trace = capture.Lines();
  return cycle;
}

TEST(Exporter, DescribesItsFiveMetricsInOrder) {
  std::vector<Desc> descs;
  NewExporter()->Describe(descs);
  // The comparison is ordered and covers the help text and label names too, so moving a metric or
  // rewording its help fails here.
  EXPECT_THAT(descs, ElementsAreArray(std::vector<Desc>{
                         {"proftpd_up", "Could the proftpd daemon be reached", {}},
                         {"proftpd_uptime_seconds_total", "Current uptime in seconds", {}},
                         {"proftpd_users", "The current user count.", {}},
                         {"proftpd_exporter_scrape_failures_total",
                          "Number of errors while scraping proftpd.",
                          {}},
                         {"proftpd_connections", "ProFTPD connection statuses", {"state"}},
                     }));
}

TEST(Exporter, EmitsEachMetricWithItsTypeAndHelp) {
  FakeFtpwho ftpwho;
  Exporter exporter({}, ftpwho.Source());
  // No single cycle emits all five metrics: a good one leaves out the failure counter, and a
  // failed one leaves out uptime, users and connections. The map gathers both cycles by name.
  std::map<std::string, std::pair<prometheus::MetricType, std::string>> seen;
  ftpwho.Report(Fixture("mix.txt"));
  // The loop binds a reference to a member of the returned Cycle, which keeps the whole temporary
  // alive until the loop ends.
  for (const auto& family : RunCycle(exporter).sink) seen[family.name] = {family.type, family.help};
  ftpwho.Fail("exit status 1");
  for (const auto& family : RunCycle(exporter).sink) seen[family.name] = {family.type, family.help};

  using T = prometheus::MetricType;
  // The extra parentheses around the map keep the commas of its template arguments from splitting
  // the macro's arguments.
  EXPECT_EQ(seen, (std::map<std::string, std::pair<T, std::string>>{
                      {"proftpd_up", {T::Gauge, "Could the proftpd daemon be reached"}},
                      {"proftpd_uptime_seconds_total", {T::Counter, "Current uptime in seconds"}},
                      {"proftpd_users", {T::Gauge, "The current user count."}},
                      {"proftpd_exporter_scrape_failures_total",
                       {T::Counter, "Number of errors while scraping proftpd."}},
                      {"proftpd_connections", {T::Gauge, "ProFTPD connection statuses"}},
                  }));
}

// One capture and what reading it must give. The samples must be in the order of Samples, which is
// why most cases build them with Join.
struct CaptureCase {
  std::string file;
  std::vector<std::string> samples = {};
  std::vector<std::string> sessions;  // the "Parsed session: " trace lines, in report order
};

// Every real capture of ProFTPD 1.3.8's ftpwho, read by a fresh collector: its samples and the
// record of each session line, in report order.
TEST(Exporter, ReadsEveryRealCapture) {
  // The three samples of a successful cycle that saw an uptime. They are already in sorted order,
  // so a capture without sessions can use them without Join. The parameters are doubles and print
  // the way Samples prints them.
  const auto up = [](double uptime, double users) {
    return std::vector<std::string>{"proftpd_up 1",
                                    fmt::format("proftpd_uptime_seconds_total {}", uptime),
                                    fmt::format("proftpd_users {}", users)};
  };
  const std::vector<std::string> kFailed = {"proftpd_exporter_scrape_failures_total 1",
                                            "proftpd_up 0"};
  // Both the start of the expected lines and the filter that picks them out of the trace.
  const std::string kP = "Parsed session: ";
  // The six sessions of the mix captures, by the session time each line shows.
  const auto mixSessions = [&](const std::vector<std::string>& t) {
    // Needs six times, one per session. The two idle sessions show the same time as session time
    // and idle time; the other four expect an idle time of 0s.
    return std::vector<std::string>{
        kP + "{PID:7823 User:labuser BeganSession:" + t[0] + " BeganIdle:" + t[0] +
            " Progress:0 Command:idle Argument:}",
        kP + "{PID:7840 User:lab.longusername BeganSession:" + t[1] + " BeganIdle:" + t[1] +
            " Progress:0 Command:idle Argument:}",
        kP + "{PID:7858 User:(none) BeganSession:" + t[2] +
            " BeganIdle:0s Progress:0 Command:(authenticating) Argument:}",
        kP + "{PID:7875 User:labuser BeganSession:" + t[3] +
            " BeganIdle:0s Progress:5 Command:RETR Argument:download-4.bin}",
        kP + "{PID:7907 User:labuser BeganSession:" + t[4] +
            " BeganIdle:0s Progress:0 Command:STOR Argument:upload-5.bin}",
        kP + "{PID:7938 User:labuser BeganSession:" + t[5] +
            " BeganIdle:0s Progress:0 Command:APPE Argument:append-6.bin}",
    };
  };
  // From one hour on the six sessions are expected to show one and the same time, whereas at five
  // minutes they still differ by seconds, from 5m5s to 5m3s.
  const auto allAt = [&](const std::string& t) { return mixSessions({t, t, t, t, t, t}); };
  const std::vector<std::string> kMixSessions = mixSessions({"5s", "5s", "5s", "4s", "4s", "3s"});
  // Moving the clock changes the uptime and the session times but not the counts. The states add
  // up to the user count: 2 + 1 + 1 + 1 + 1 = 6.
  const auto mix = [&](double uptime) {
    return Join(
        {up(uptime, 6),
         Connections(
             {{"idle", 2}, {"(authenticating)", 1}, {"RETR", 1}, {"STOR", 1}, {"APPE", 1}})});
  };
  // A capture that has no session lines expects no connections samples at all, not eight zeros;
  // see no-users.txt. Once there is one session the eight commands appear, and a state outside
  // them, such as LIST, is added beside them.
  const std::vector<CaptureCase> cases = {
      {"append.txt",
       Join({up(0, 1), Connections({{"APPE", 1}})}),
       {kP + "{PID:7049 User:labuser BeganSession:3s BeganIdle:0s Progress:0 Command:APPE "
             "Argument:append-1.bin}"}},
      {"authenticating.txt",
       Join({up(0, 1), Connections({{"(authenticating)", 1}})}),
       {kP + "{PID:6820 User:(none) BeganSession:3s BeganIdle:0s Progress:0 "
             "Command:(authenticating) Argument:}"}},
      {"download.txt",
       Join({up(0, 1), Connections({{"RETR", 1}})}),
       {kP + "{PID:6854 User:labuser BeganSession:3s BeganIdle:0s Progress:5 Command:RETR "
             "Argument:download-1.bin}"}},
      {"download-midway.txt",
       Join({up(0, 1), Connections({{"RETR", 1}})}),
       {kP + "{PID:7195 User:labuser BeganSession:4s BeganIdle:0s Progress:39 Command:RETR "
             "Argument:download-1.bin}"}},
      {"idle.txt",
       Join({up(0, 1), Connections({{"idle", 1}})}),
       {kP + "{PID:6783 User:labuser BeganSession:4s BeganIdle:4s Progress:0 Command:idle "
             "Argument:}"}},
      {"idle-after-download.txt",
       Join({up(0, 1), Connections({{"idle", 1}})}),
       {kP + "{PID:7195 User:labuser BeganSession:12s BeganIdle:3s Progress:0 Command:idle "
             "Argument:}"}},
      {"killed-after-session.txt", up(60, 0), {}},
      {"killed-with-session.txt",
       Join({up(60, 1), Connections({{"idle", 1}})}),
       {kP + "{PID:10260 User:labuser BeganSession:3s BeganIdle:3s Progress:0 Command:idle "
             "Argument:}"}},
      {"mix.txt", mix(0), kMixSessions},
      {"named-class.txt",
       Join({up(0, 2), Connections({{"idle", 2}})}),
       {kP + "{PID:10446 User:labuser BeganSession:3s BeganIdle:2s Progress:0 Command:idle "
             "Argument:}",
        kP + "{PID:10464 User:lab.longusername BeganSession:2s BeganIdle:2s Progress:0 "
             "Command:idle Argument:}"}},
      {"no-users.txt", up(0, 0), {}},
      {"not-running.txt", kFailed, {}},
      {"not-running-after-stop.txt", kFailed, {}},
      {"pid-4-digits.txt",
       Join({up(0, 1), Connections({{"idle", 1}})}),
       {kP + "{PID:8232 User:labuser BeganSession:3s BeganIdle:3s Progress:0 Command:idle "
             "Argument:}"}},
      {"pid-5-digits.txt",
       Join({up(60, 1), Connections({{"idle", 1}})}),
       {kP + "{PID:10158 User:labuser BeganSession:3s BeganIdle:3s Progress:0 Command:idle "
             "Argument:}"}},
      // File names that look like line endings or markers of other kinds: all five are STOR.
      {"tricky-names.txt",
       Join({up(0, 5), Connections({{"STOR", 5}})}),
       {kP + "{PID:7578 User:labuser BeganSession:5s BeganIdle:0s Progress:0 Command:STOR "
             "Argument:upload-idle}",
        kP + "{PID:7624 User:labuser BeganSession:4s BeganIdle:0s Progress:0 Command:STOR "
             "Argument:(authenticating)}",
        kP + "{PID:7691 User:labuser BeganSession:3s BeganIdle:0s Progress:0 Command:STOR "
             "Argument:a (n/a) b}",
        kP + "{PID:7720 User:labuser BeganSession:3s BeganIdle:0s Progress:0 Command:STOR "
             "Argument:[1m]}",
        kP +
            "{PID:7749 User:labuser BeganSession:2s BeganIdle:0s Progress:0 Command:STOR "
            "Argument:" +
            std::string(78, 'n') + "}"}},
      {"upload.txt",
       Join({up(0, 1), Connections({{"STOR", 1}})}),
       {kP + "{PID:6967 User:labuser BeganSession:3s BeganIdle:0s Progress:0 Command:STOR "
             "Argument:upload-1.bin}"}},
      // Commands waiting for their data connection, some without argument ("NLST "): each under
      // its command, the file names in the argument only.
      {"waiting-for-data.txt",
       Join({up(0, 7), Connections({{"LIST", 1},
                                    {"NLST", 1},
                                    {"MLSD", 1},
                                    {"RETR", 1},
                                    {"STOU", 1},
                                    {"STOR", 1},
                                    {"APPE", 1}})}),
       {kP + "{PID:7310 User:labuser BeganSession:6s BeganIdle:0s Progress:0 Command:LIST "
             "Argument:-la}",
        kP + "{PID:7336 User:labuser BeganSession:5s BeganIdle:0s Progress:0 Command:NLST "
             "Argument:}",
        kP + "{PID:7363 User:labuser BeganSession:5s BeganIdle:0s Progress:0 Command:MLSD "
             "Argument:}",
        kP + "{PID:7391 User:labuser BeganSession:4s BeganIdle:0s Progress:0 Command:RETR "
             "Argument:hello.txt}",
        kP + "{PID:7420 User:labuser BeganSession:3s BeganIdle:0s Progress:0 Command:STOU "
             "Argument:}",
        kP + "{PID:7450 User:labuser BeganSession:3s BeganIdle:0s Progress:0 Command:STOR "
             "Argument:x y.bin}",
        kP + "{PID:7481 User:labuser BeganSession:2s BeganIdle:0s Progress:0 Command:APPE "
             "Argument:up/a b.bin}"}},
      // The clock moved forward: hour and day forms, singular units included.
      {"faketime/mix-plus-5m.txt", mix(300),
       mixSessions({"5m5s", "5m5s", "5m5s", "5m4s", "5m4s", "5m3s"})},
      {"faketime/mix-plus-1h.txt", mix(3600), allAt("1h0m0s")},
      {"faketime/mix-plus-2h.txt", mix(7200), allAt("2h0m0s")},
      {"faketime/mix-plus-10h.txt", mix(36000), allAt("10h0m0s")},
      {"faketime/mix-plus-24h.txt", mix(86400), allAt("24h0m0s")},
      {"faketime/mix-plus-25h.txt", mix(90000), allAt("25h0m0s")},
      {"faketime/mix-plus-48h.txt", mix(172800), allAt("48h0m0s")},
      {"faketime/mix-plus-50h.txt", mix(180000), allAt("50h0m0s")},
      {"faketime/mix-plus-100h.txt", mix(360000), allAt("100h0m0s")},
      {"faketime/mix-plus-1000h.txt", mix(3600000), allAt("1000h0m0s")},
  };
  FakeFtpwho ftpwho;
  for (const CaptureCase& c : cases) {
    SCOPED_TRACE(c.file);
    // The exit status lies beside the capture under the same name: dropping the four characters of
    // ".txt" turns mix.txt into mix.exit. A new capture therefore needs both files and a
    // four-character ending.
    const std::string exit_text = Fixture(c.file.substr(0, c.file.size() - 4) + ".exit");
    // The conversion stops at the first character that is no digit, so a newline at the end of the
    // file does no harm. Text without a number throws and fails the test.
    ftpwho.Report(Fixture(c.file), std::stoi(exit_text));
    // A new exporter for each capture, so the failure counter starts from nothing and both
    // not-running captures expect a total of 1.
    Exporter exporter({}, ftpwho.Source());
    const Cycle cycle = RunCycle(exporter);
    EXPECT_THAT(Samples(cycle.sink), ElementsAreArray(c.samples));
    // Filtered, because reading a session also traces the times found in it, and those lines are
    // not part of the table.
    EXPECT_THAT(LinesStartingWith(cycle.trace, kP), ElementsAreArray(c.sessions));
  }
}

// One step of a scenario: what ftpwho does, and what the cycle emits and traces.
struct Step {
  // The initializers let a scenario name just the fields it needs. Designated initializers must
  // follow the order of declaration, so reordering these fields breaks the table.
  std::string output = {};
  // Non-zero makes the run fail with "exit status N", unless a failure text is set as well.
  int status = 0;
  std::string failure = {};  // when set, the run fails with this text instead
  std::vector<std::string> samples = {};
  std::vector<std::string> errors = {};  // the "Error scraping proftpd: " trace lines
};

// The steps run in order on one exporter, so the samples of a step may depend on the steps before
// it.
struct Scenario {
  std::string name;
  std::vector<Step> steps;
  RunLimits limits = {};
};

TEST(Exporter, CarriesOnlyUsersAndFailuresAcrossCycles) {
  // Gives an uptime of 7 * 60 = 420 seconds, the value expected wherever this line is read in a
  // successful run.
  const std::string kDaemon = "standalone FTP daemon [1234], up for 7 min\n";
  const std::string kError = "Error scraping proftpd: ";
  // Holds the whole trace line. The scenarios cut the prefix off to get the failure text for the
  // fake, since the exporter puts the prefix in front itself.
  const std::string kNotFound =
      R"(Error scraping proftpd: exec: "ftpwho": executable file not found in $PATH)";
  const std::string kExit1 = "Error scraping proftpd: exit status 1";
  // In the second scenario users is 3, then a failed run prints 5, then an empty report shows 3
  // again: the failed output was not read and the old value stayed. Uptime and connections do not
  // carry over in this way. The time and size failures are texts played by the fake, which does
  // not measure the output; their limits are there for the check that they reach the run. The 63
  // characters and a newline make exactly 64 bytes.
  const std::vector<Scenario> scenarios = {
      {"ftpwho missing, twice",
       {{.failure = kNotFound.substr(kError.size()),
         .samples = {"proftpd_exporter_scrape_failures_total 1", "proftpd_up 0"},
         .errors = {kNotFound}},
        {.failure = kNotFound.substr(kError.size()),
         .samples = {"proftpd_exporter_scrape_failures_total 2", "proftpd_up 0"},
         .errors = {kNotFound}}}},
      {"a failed run is not read, users keep their value",
       {{.output = "Service class - 3 users\n", .samples = {"proftpd_up 1", "proftpd_users 3"}},
        {.output = kDaemon + "Service class - 5 users\n",
         .status = 1,
         .samples = {"proftpd_exporter_scrape_failures_total 1", "proftpd_up 0"},
         .errors = {kExit1}},
        {.output = "", .samples = {"proftpd_up 1", "proftpd_users 3"}}}},
      {"empty report on a fresh collector",
       {{.output = "", .samples = {"proftpd_up 1", "proftpd_users 0"}}}},
      {"daemon line and nobody connected",
       {{.output = kDaemon + "no users connected\n",
         .samples = {"proftpd_up 1", "proftpd_uptime_seconds_total 420", "proftpd_users 0"}}}},
      {"two downloads and an idle session",
       {{.output = kDaemon + " 11 anna [1m] (  5%) RETR a.iso\n 12 bob [2m] (n/a) RETR b.iso\n" +
                   " 13 carl [3m]   1m idle\nService class                      -  3 users\n",
         .samples = Join({{"proftpd_up 1", "proftpd_uptime_seconds_total 420", "proftpd_users 3"},
                          Connections({{"RETR", 2}, {"idle", 1}})})}}},
      {"the last service-class line counts",
       {{.output = "Service class a - 2 users\nService class b - 4 users\n",
         .samples = {"proftpd_up 1", "proftpd_users 4"}}}},
      {"nobody connected after sessions hides the connections",
       {{.output = " 11 anna [1m] (n/a) STOR f\nno users connected\n",
         .samples = {"proftpd_up 1", "proftpd_users 0"}}}},
      {"a state outside the eight lives for one cycle",
       {{.output = " 13 carl [3m]   1m idle\n",
         .samples = Join({{"proftpd_up 1", "proftpd_users 0"}, Connections({{"idle", 1}})})},
        {.output = " 11 anna [1m] (n/a) STOR f\n",
         .samples = Join({{"proftpd_up 1", "proftpd_users 0"}, Connections({{"STOR", 1}})})}}},
      {"failures count up and success never shows them",
       {{.status = 1,
         .samples = {"proftpd_exporter_scrape_failures_total 1", "proftpd_up 0"},
         .errors = {kExit1}},
        {.status = 1,
         .samples = {"proftpd_exporter_scrape_failures_total 2", "proftpd_up 0"},
         .errors = {kExit1}},
        {.output = "", .samples = {"proftpd_up 1", "proftpd_users 0"}},
        {.status = 1,
         .samples = {"proftpd_exporter_scrape_failures_total 3", "proftpd_up 0"},
         .errors = {kExit1}}}},
      {"two daemon lines, two uptime samples",
       {{.output = kDaemon + "standalone FTP daemon [99], up for 1 min\n",
         .samples = {"proftpd_up 1", "proftpd_uptime_seconds_total 420",
                     "proftpd_uptime_seconds_total 60", "proftpd_users 0"}}}},
      // Lines that ftpwho writes to standard error come in the report among the others.
      {"standard error is part of the report",
       {{.output = "standalone FTP daemon [1], up for 2 min\n 11 anna [1m] (n/a) APPE f\n"
                   "Service class - 1 user\n",
         .samples = Join({{"proftpd_up 1", "proftpd_uptime_seconds_total 120", "proftpd_users 1"},
                          Connections({{"APPE", 1}})})}}},
      // Label values must be UTF-8: each invalid byte becomes U+FFFD and the scrape succeeds.
      {"a command that is not UTF-8",
       {{.output = " 11 anna [1m] (n/a) ST\xff\xc3OR f\n",
         .samples =
             Join({{"proftpd_up 1", "proftpd_users 0"}, Connections({{"ST\ufffd\ufffdOR", 1}})})}}},
      {"killed by a signal",
       {{.failure = "signal: terminated",
         .samples = {"proftpd_exporter_scrape_failures_total 1", "proftpd_up 0"},
         .errors = {"Error scraping proftpd: signal: terminated"}}}},
      {"a run past the time limit",
       {{.failure = R"(exec: "ftpwho": timed out after 200ms)",
         .samples = {"proftpd_exporter_scrape_failures_total 1", "proftpd_up 0"},
         .errors = {R"(Error scraping proftpd: exec: "ftpwho": timed out after 200ms)"}}},
       {.timeout = 200 * kMillisecond}},
      {"output past the size bound",
       {{.failure = R"(exec: "ftpwho": output exceeds 64 bytes)",
         .samples = {"proftpd_exporter_scrape_failures_total 1", "proftpd_up 0"},
         .errors = {R"(Error scraping proftpd: exec: "ftpwho": output exceeds 64 bytes)"}},
        {.output = std::string(63, 'x') + "\n", .samples = {"proftpd_up 1", "proftpd_users 0"}}},
       {.max_output = 64}},
  };
  for (const Scenario& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    // A new fake and a new exporter for each scenario, so neither counts nor the user value leak
    // from one into the next.
    FakeFtpwho ftpwho;
    Exporter exporter(scenario.limits, ftpwho.Source());
    for (std::size_t i = 0; i < scenario.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i + 1));
      const Step& step = scenario.steps[i];
      // The order matters: Report sets or clears the failure according to the status, so calling
      // it second would wipe out the text given to Fail.
      ftpwho.Report(step.output, step.status);
      if (!step.failure.empty()) ftpwho.Fail(step.failure);
      const Cycle cycle = RunCycle(exporter);
      // Each run gets the collector's bounds.
      ASSERT_EQ(ftpwho.runs().size(), i + 1);
      // The size check above makes sure there is a last run to look at. Each call of runs returns
      // a fresh copy that lives to the end of the statement, long enough to read one field from
      // it.
      EXPECT_EQ(ftpwho.runs().back().timeout, scenario.limits.timeout);
      EXPECT_EQ(ftpwho.runs().back().max_output, scenario.limits.max_output);
      EXPECT_THAT(Samples(cycle.sink), ElementsAreArray(step.samples));
      // Filtered to the scrape errors, because a successful step may also write parse traces. An
      // empty list thus checks that a good cycle reports no error.
      EXPECT_THAT(LinesStartingWith(cycle.trace, "Error scraping proftpd: "),
                  ElementsAreArray(step.errors));
    }
  }
}

TEST(Exporter, ReportsTheRunsFailureInTheTraceLog) {
  FakeFtpwho ftpwho;
  ftpwho.Fail("exec: \"ftpwho\": cannot run executable found relative to current directory");
  Exporter exporter({}, ftpwho.Source());
  const Cycle cycle = RunCycle(exporter);
  EXPECT_THAT(Samples(cycle.sink),
              ElementsAreArray({"proftpd_exporter_scrape_failures_total 1", "proftpd_up 0"}));
  // Compares the whole trace, unfiltered: a failed run writes this single line and no parse
  // traces, and the failure text comes through unchanged.
  EXPECT_THAT(cycle.trace,
              ElementsAreArray({"Error scraping proftpd: exec: \"ftpwho\": cannot run executable "
                                "found relative to current directory"}));
}

TEST(Exporter, TracesTheReadingOfEveryLine) {
  FakeFtpwho ftpwho;
  // The uptime parts are 2 * 86400 = 172800, 3 * 3600 = 10800 and 4 * 60 = 240 seconds. The line
  // of no known form leaves no trace. The space after "users" in the last line makes the reader
  // take that word for the number, which is traced as a failed extraction and not as a scrape
  // error.
  ftpwho.Report(
      "standalone FTP daemon [1234], up for 2 days, 3 hrs 4 min\n"
      "12345 alice    [ 5m]  2m idle\n"
      "ignored line\n"
      "Service class - 3 users \n");
  Exporter exporter({}, ftpwho.Source());
  // The order is checked too: the times of a session are traced before the record that contains
  // them.
  EXPECT_THAT(RunCycle(exporter).trace,
              ElementsAreArray({
                  "Parsed days: 2 -> 172800 seconds",
                  "Parsed hrs: 3 -> 10800 seconds",
                  "Parsed min: 4 -> 240 seconds",
                  "Parsed uptime: 5m0s -> 300 seconds",
                  "Parsed uptime: 2m0s -> 120 seconds",
                  "Parsed session: {PID:12345 User:alice BeganSession:5m0s BeganIdle:2m0s "
                  "Progress:0 Command:idle Argument:}",
                  R"(Failed to extract number from string: parsing "users": invalid syntax)",
              }));
}

// Names from the report reach the trace log escaped: a file name cannot colour the terminal,
// end the line early or write bytes that are no UTF-8.
TEST(Exporter, EscapesControlCharactersInTraceLines) {
  using namespace std::string_literals;
  FakeFtpwho ftpwho;
  // The s suffix makes this a std::string of full length. As a plain literal it would end at the
  // zero byte and lose the rest of the file name. The bytes include an escape character, a
  // carriage return, a byte that is not UTF-8 and a valid but invisible direction mark.
  ftpwho.Report(" 11 an\x1bna [1m] (n/a) STOR a\x1b[31mred\r\x00\xff\u202e.bin\n"s);
  Exporter exporter({}, ftpwho.Source());
  StderrCapture capture;
  SampleSink sink;
  exporter.Collect({}, sink);
  const std::vector<std::string> trace = capture.Lines();
  // The expected lines are raw strings, so the backslashes in them are real characters of the
  // output: the escape byte must arrive as the four characters \x1b.
  EXPECT_THAT(trace, ElementsAreArray({
                         "Parsed uptime: 1m0s -> 60 seconds",
                         R"(Parsed session: {PID:11 User:an\x1bna BeganSession:1m0s BeganIdle:0s )"
                         R"(Progress:0 Command:STOR Argument:a\x1b[31mred\r\x00\xff\u202e.bin})",
                     }));
  // The odd file name changes nothing in the samples, since the argument is not a label; the
  // session counts under STOR as usual.
  EXPECT_THAT(
      Samples(sink),
      ElementsAreArray(Join({{"proftpd_up 1", "proftpd_users 0"}, Connections({{"STOR", 1}})})));
}

// Without parse traces a cycle writes only its scrape error, and reads the report the same.
TEST(Exporter, ParseTracesOffLeavesOnlyScrapeErrors) {
  FakeFtpwho ftpwho;
  Exporter exporter({}, ftpwho.Source());
  exporter.SetParseTraces(false);
  ftpwho.Report(Fixture("mix.txt"));
  const Cycle quiet = RunCycle(exporter);
  // Not even the session records remain, so the samples below show that the report was still read
  // in full.
  EXPECT_THAT(quiet.trace, IsEmpty());
  EXPECT_THAT(
      Samples(quiet.sink),
      ElementsAreArray(Join(
          {{"proftpd_up 1", "proftpd_uptime_seconds_total 0", "proftpd_users 6"},
           Connections(
               {{"idle", 2}, {"(authenticating)", 1}, {"RETR", 1}, {"STOR", 1}, {"APPE", 1}})})));
  ftpwho.Fail("exit status 1");
  EXPECT_THAT(RunCycle(exporter).trace,
              ElementsAreArray({"Error scraping proftpd: exit status 1"}));
  exporter.SetParseTraces(true);
  ftpwho.Report(Fixture("mix.txt"));
  // The exact total of 17 shows that the parse traces came back in full after being switched off.
  // Six of the lines are the session records; the six session times and the two idle times account
  // for eight more.
  EXPECT_EQ(RunCycle(exporter).trace.size(), 3u + 6u + 2u + 6u);
}

// A cycle on behalf of a scrape: the scrape's deadline bounds the run, a cycle whose deadline has
// passed runs nothing, and a scrape whose client has gone runs and counts nothing. The fake holds
// every run until released.
class CycleForAScrape : public ::testing::Test {
 protected:
  void SetUp() override {
    // This is the answer a run gives once released. Holding comes on top of it and does not change
    // it.
    ftpwho_.Report("Service class - 2 users\n");
    ftpwho_.Hold();
  }
  // Runs even when an assertion has ended the test early, so no run stays held past the end of the
  // test.
  void TearDown() override { ftpwho_.Release(); }

  Cycle RunWith(const Scrape& scrape) { return RunCycle(exporter_, scrape); }
  // Fills both forms of the limit from one span: the moment at which the run must end, and the
  // length in nanoseconds that the failure text shows. For 300 milliseconds the length is
  // 300000000. The time starts to run with this call, not with the cycle.
  static Scrape Within(std::chrono::milliseconds allowed) {
    Scrape scrape;
    scrape.deadline = Scrape::Clock::now() + allowed;
    scrape.allowed = std::chrono::duration_cast<std::chrono::nanoseconds>(allowed).count();
    return scrape;
  }

  // Declared before the exporter on purpose: the exporter's source points into the fake, so the
  // fake must be built first and destroyed last.
  FakeFtpwho ftpwho_;
  Exporter exporter_{{}, ftpwho_.Source()};
};

TEST_F(CycleForAScrape, RunEndsAtTheDeadlineAndFailsAsTimedOut) {
  // The run stays held, so it is the deadline that ends it, well before the fake's own bound of
  // ten seconds.
  const Scrape scrape = Within(std::chrono::milliseconds(300));
  const Cycle cycle = RunWith(scrape);
  EXPECT_THAT(Samples(cycle.sink),
              ElementsAreArray({"proftpd_exporter_scrape_failures_total 1", "proftpd_up 0"}));
  EXPECT_THAT(
      LinesStartingWith(cycle.trace, "Error scraping proftpd: "),
      ElementsAreArray({R"(Error scraping proftpd: exec: "ftpwho": timed out after 300ms)"}));
  ASSERT_EQ(ftpwho_.runs().size(), 1u);
  // The same point in time, not one worked out again when the run starts, so time spent before the
  // run comes off what is left for it.
  EXPECT_EQ(ftpwho_.runs()[0].deadline, scrape.deadline);
  // The timeout handed to the run is the span the scrape allowed, and this is what puts 300ms into
  // the failure text above.
  EXPECT_EQ(ftpwho_.runs()[0].timeout, 300 * kMillisecond);
}

TEST_F(CycleForAScrape, PassedDeadlineFailsWithoutRunningFtpwho) {
  Scrape scrape;
  scrape.deadline = Scrape::Clock::now() - std::chrono::milliseconds(1);
  // A full second is allowed, so it is the passed deadline that stops the run, not a span of zero.
  scrape.allowed = kSecond;
  const Cycle cycle = RunWith(scrape);
  // Unlike a scrape whose client has gone, this cycle still counts as a failure and still emits
  // its samples.
  EXPECT_THAT(Samples(cycle.sink),
              ElementsAreArray({"proftpd_exporter_scrape_failures_total 1", "proftpd_up 0"}));
  EXPECT_THAT(LinesStartingWith(cycle.trace, "Error scraping proftpd: "),
              ElementsAreArray({"Error scraping proftpd: exec: \"ftpwho\": not run: the scrape "
                                "deadline passed before the cycle could start"}));
  // The fake notes a run before it does anything else, so an empty list means that ftpwho was not
  // started.
  EXPECT_THAT(ftpwho_.runs(), IsEmpty());
}

TEST_F(CycleForAScrape, ScrapeWhoseClientHasGoneRunsAndCountsNothing) {
  Scrape gone;
  gone.client_gone = [] { return true; };
  const Cycle cycle = RunWith(gone);
  // Nothing at all is emitted, not even proftpd_up at 0, which sets this case apart from a failed
  // cycle.
  EXPECT_THAT(cycle.sink, IsEmpty());
  EXPECT_THAT(ftpwho_.runs(), IsEmpty());
  // The next cycle does start a run. Without this call it would stay held until its bound and come
  // back as timed out.
  ftpwho_.Release();
  const Cycle next = RunCycle(exporter_);
  // The skipped scrape leaves the exporter usable: the next cycle reads the report given in SetUp,
  // with its 2 users.
  EXPECT_THAT(Samples(next.sink), ElementsAreArray({"proftpd_up 1", "proftpd_users 2"}));
}

}  // namespace
}  // namespace qm::collector
