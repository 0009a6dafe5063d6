// The limiter in front of the metrics path, through the real binary.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "integration/support/harness.h"

namespace qm::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const char* kIdleReport =
    "standalone FTP daemon [6731], up for 0 min\n"
    " 7195 labuser  [ 0m12s]   0m3s idle\n"
    "Service class                      -   1 user\n";

ExporterOptions Limited(std::vector<std::string> args) {
  ExporterOptions options;
  options.args = {"--use_ratelimit"};
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.ftpwho_output = kIdleReport;
  return options;
}

// Replaces the fake ftpwho by one that also leaves a line in a file per run.
std::string CountFtpwhoRuns(const Exporter& exporter) {
  const std::string calls = exporter.dir() + "/ftpwho.calls";
  const std::string script = exporter.dir() + "/bin/ftpwho";
  WriteFile(script + ".new", "#!/bin/sh\necho run >> '" + calls + "'\n/bin/cat '" + exporter.dir() +
                                 "/ftpwho.out'\n");
  EXPECT_EQ(::chmod((script + ".new").c_str(), 0755), 0);
  EXPECT_EQ(::rename((script + ".new").c_str(), script.c_str()), 0);
  return calls;
}

int Lines(const std::string& text) {
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

void ExpectRefused(const HttpReply& reply) {
  EXPECT_EQ(reply.status, 429);
  EXPECT_EQ(reply.headers.count("content-type") ? reply.headers.at("content-type") : "",
            "text/html");
  EXPECT_EQ(reply.body, "rate limited");
}

TEST(RateLimit, LetsABurstThroughThenRefusesWithoutRunningFtpwho) {
  Exporter exporter(Limited({"--rate_limit_size=3", "--rate_limit_interval=1h"}));
  const std::string calls = CountFtpwhoRuns(exporter);
  for (int i = 0; i < 3; ++i) {
    const HttpReply reply = exporter.Get("/metrics");
    EXPECT_EQ(reply.status, 200) << "scrape " << i;
    EXPECT_THAT(reply.body, HasSubstr("proftpd_up 1")) << "scrape " << i;
  }
  for (int i = 0; i < 4; ++i) ExpectRefused(exporter.Get("/metrics"));
  EXPECT_EQ(Lines(ReadFile(calls)), 3) << "ftpwho ran for a refused scrape";
}

TEST(RateLimit, RefillsAfterATick) {
  Exporter exporter(Limited({"--rate_limit_size=1", "--rate_limit_interval=200ms"}));
  bool refused = false;
  for (int i = 0; i < 200 && !refused; ++i) refused = exporter.Get("/metrics").status == 429;
  ASSERT_TRUE(refused) << "the bucket never ran dry";
  EXPECT_TRUE(WaitFor([&] { return exporter.Get("/metrics").status == 200; }))
      << "no token came back";
}

using Clock = std::chrono::steady_clock;

// Whole intervals in a measured time, rounded down or up.
std::int64_t FloorIntervals(Clock::duration d, std::chrono::nanoseconds interval) {
  return d.count() <= 0 ? 0 : std::chrono::nanoseconds(d).count() / interval.count();
}
std::int64_t CeilIntervals(Clock::duration d, std::chrono::nanoseconds interval) {
  const std::int64_t ns = std::chrono::nanoseconds(d).count();
  return ns <= 0 ? 0 : (ns + interval.count() - 1) / interval.count();
}

struct RefillCase {
  const char* name;
  const char* flag;
  std::chrono::nanoseconds interval;
  std::int64_t size;
  int extra;                       // scrapes in a burst beyond the size
  std::chrono::nanoseconds quiet;  // how long nothing is asked between the two bursts
};

void PrintTo(const RefillCase& c, std::ostream* os) { *os << c.name; }

class RateLimitRefill : public ::testing::TestWithParam<RefillCase> {};

// Two bursts of more scrapes than the bucket holds, all on connections opened beforehand and
// sent at once, with a measured quiet time between them. The bucket starts full and gets one
// token at each whole interval since it was made, never above its size, so the scrapes let
// through are bounded by the interval boundaries that can lie in the measured times: no bound
// depends on how fast this machine happens to be.
TEST_P(RateLimitRefill, LetsThroughTheTokensOfTheWholeIntervalsElapsed) {
  const RefillCase& c = GetParam();
  const int burst = static_cast<int>(c.size) + c.extra;
  const Clock::time_point before_start = Clock::now();
  ExporterOptions options = Limited({std::string("--rate_limit_interval=") + c.flag,
                                     "--rate_limit_size=" + std::to_string(c.size)});
  Exporter exporter(options);
  const std::string request =
      "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

  struct Burst {
    int passed = 0, refused = 0, failed = 0;
    Clock::time_point sent, answered;
  };
  auto run = [&](int count) {
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) fds.push_back(ConnectLoopback(exporter.port()));
    Burst b;
    b.sent = Clock::now();
    for (int fd : fds) (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    for (int fd : fds) {
      std::string raw;
      char buf[4096];
      for (ssize_t n; fd >= 0 && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
        raw.append(buf, static_cast<std::size_t>(n));
      }
      if (fd >= 0) ::close(fd);
      const int status = ParseHttpReply(raw).status;
      (status == 200 ? b.passed : status == 429 ? b.refused : b.failed)++;
    }
    b.answered = Clock::now();
    return b;
  };

  const Burst first = run(burst);
  ASSERT_EQ(first.failed, 0);
  // The bucket starts full; at most the boundaries since before the start came on top.
  EXPECT_GE(first.passed, c.size);
  EXPECT_LE(first.passed, c.size + FloorIntervals(first.answered - before_start, c.interval));
  if (first.refused == 0) GTEST_SKIP() << "the first burst never emptied the bucket";

  std::this_thread::sleep_for(c.quiet);
  const Burst second = run(burst);
  ASSERT_EQ(second.failed, 0);
  // Empty at the last refusal of the first burst (between its sending and its last answer);
  // every boundary from then on until the second burst was sent left a token there, up to the
  // size; at most the boundaries until its last answer can have added any.
  const std::int64_t at_least =
      std::min(c.size, FloorIntervals(second.sent - first.answered, c.interval));
  const std::int64_t at_most = CeilIntervals(second.answered - first.sent, c.interval);
  EXPECT_GE(second.passed, at_least);
  EXPECT_LE(second.passed, at_most);
}

INSTANTIATE_TEST_SUITE_P(
    Intervals, RateLimitRefill,
    ::testing::Values(
        RefillCase{"every_100us", "100us", std::chrono::microseconds(100), 100, 600,
                   std::chrono::milliseconds(5)},
        RefillCase{"every_1ms", "1ms", std::chrono::milliseconds(1), 100, 300,
                   std::chrono::milliseconds(40)},
        RefillCase{"every_1s", "1s", std::chrono::seconds(1), 3, 5,
                   std::chrono::milliseconds(2100)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RateLimit, LimitsOnlyTheMetricsPath) {
  Exporter exporter(Limited({"--rate_limit_size=1", "--rate_limit_interval=1h"}));
  EXPECT_EQ(exporter.Get("/metrics").status, 200);
  ExpectRefused(exporter.Get("/metrics"));
  for (const char* path : {"/healthz", "/", "/favicon.ico"}) {
    for (int i = 0; i < 3; ++i) EXPECT_EQ(exporter.Get(path).status, 200) << path;
  }
  ExpectRefused(exporter.Get("/metrics?x=1"));
}

TEST(RateLimit, OffByDefault) {
  ExporterOptions options;
  options.ftpwho_output = kIdleReport;
  Exporter exporter(options);
  // More than the default bucket of 100 would allow in a burst.
  for (int i = 0; i < 110; ++i) ASSERT_EQ(exporter.Get("/metrics").status, 200) << "scrape " << i;
  EXPECT_THAT(exporter.ReadLog(), Not(HasSubstr("ratelimit middleware init")));
}

TEST(RateLimit, LogsItsStartUpLinesWithTheFlagValues) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {{}, "ratelimit middleware init rateLimitInterval: 1s, rateLimitSize: 100"},
      {{"--rate_limit_interval=1m30s", "--rate_limit_size=7"},
       "ratelimit middleware init rateLimitInterval: 1m30s, rateLimitSize: 7"},
      {{"--rate_limit_interval=1500ms"},
       "ratelimit middleware init rateLimitInterval: 1.5s, rateLimitSize: 100"},
  };
  for (const Case& c : cases) {
    Exporter exporter(Limited(c.args));
    ASSERT_TRUE(
        WaitFor([&] { return exporter.ReadLog().find("Server is running") != std::string::npos; }));
    const std::string log = exporter.ReadLog();
    EXPECT_THAT(log, HasSubstr("ratelimit middleware init")) << c.want;
    EXPECT_THAT(log, HasSubstr(c.want));
  }
}

// A limiter that cannot be built stops start-up: serving without the limit the operator asked for
// would hide the mistake.
TEST(RateLimit, BadSizeOrIntervalStopsStartUp) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"--rate_limit_size=0", "--rate_limit_interval=0"}, "limit must be greater than zero"},
      {{"--rate_limit_size=-3"}, "limit must be greater than zero"},
      {{"--rate_limit_size=5", "--rate_limit_interval=-1s"}, "invalid limit"},
      {{"--rate_limit_interval=0s"}, "invalid limit"},
  };
  for (const Case& c : cases) {
    const std::string dir = MakeTempDir();
    WriteFile(dir + "/config.yaml", "address: 127.0.0.1\nport: " + std::to_string(FreePort()) +
                                        "\nlog:\n  level: debug\n  log_path: " + dir +
                                        "/quay-meter.log\n");
    std::vector<std::string> args = {"--config", dir + "/config.yaml", "--use_ratelimit"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ExitResult result = RunExporter(args);
    EXPECT_EQ(result.status, 1) << c.error;
    EXPECT_THAT(result.err, HasSubstr(c.error + "\n"));
    const std::string log = ReadFile(dir + "/quay-meter.log");
    EXPECT_THAT(log, HasSubstr("ratelimit middleware init error: " + c.error));
    EXPECT_THAT(log, HasSubstr("ratelimit middleware init rateLimitInterval: "));
    EXPECT_THAT(result.out, Not(HasSubstr("Listening and serving")));
    (void)!std::system(("rm -rf '" + dir + "'").c_str());
  }
}

}  // namespace
}  // namespace qm::testing
