// The limiter in front of the metrics path, through the real binary.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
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
