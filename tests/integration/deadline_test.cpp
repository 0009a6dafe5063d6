// The scrape deadline through the real binary: a scrape answers inside the timeout Prometheus
// sends in X-Prometheus-Scrape-Timeout-Seconds, a bad header falls back to the 10 s bound, a
// scrape whose deadline passed while it waited fails without running ftpwho, and scrapes whose
// clients gave up do not run ftpwho at all, nor go on running it once they leave. The fake ftpwho
// marks every run in a file.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "integration/support/harness.h"

namespace qm::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// A fake ftpwho that marks its run with its PID, then hangs until the release file exists (at most
// 30 s), then prints a short report.
class HangingFtpwho {
 public:
  explicit HangingFtpwho(const Exporter& exporter)
      : runs_(exporter.dir() + "/runs"), release_(exporter.dir() + "/release") {
    const std::string script = exporter.dir() + "/bin/ftpwho.new";
    WriteFile(script, "#!/bin/sh\necho $$ >> '" + runs_ + "'\ni=0\nwhile [ ! -e '" + release_ +
                          "' ] && [ $i -lt 600 ]; do /bin/sleep 0.05; i=$((i+1)); done\n" +
                          "echo 'standalone FTP daemon [1], up for 2 min'\n" +
                          "echo 'no users connected'\n");
    ::chmod(script.c_str(), 0755);
    ::rename(script.c_str(), (exporter.dir() + "/bin/ftpwho").c_str());
  }
  int runs() const {
    std::istringstream in(ReadFile(runs_));
    int count = 0;
    for (std::string line; std::getline(in, line);) ++count;
    return count;
  }
  // The PID of the latest run; 0 before the first.
  pid_t last_pid() const {
    std::istringstream in(ReadFile(runs_));
    std::string last;
    for (std::string line; std::getline(in, line);) last = line;
    return last.empty() ? 0 : static_cast<pid_t>(std::stoi(last));
  }
  void Release() const { WriteFile(release_, ""); }

 private:
  std::string runs_;
  std::string release_;
};

std::string ScrapeRequest(const std::vector<std::string>& timeouts) {
  std::string request = "GET /metrics HTTP/1.1\r\nHost: t\r\nConnection: close\r\n";
  for (const std::string& t : timeouts)
    request += "X-Prometheus-Scrape-Timeout-Seconds: " + t + "\r\n";
  return request + "\r\n";
}

struct Scraped {
  HttpReply reply;
  Clock::duration took{};
};

// One scrape with the given timeout header fields, waiting up to 30 s for the answer.
Scraped Scrape(int port, const std::vector<std::string>& timeouts) {
  Scraped out;
  const auto start = Clock::now();
  const int fd = ConnectLoopback(port, 30);
  if (fd < 0) return out;
  const std::string request = ScrapeRequest(timeouts);
  std::string raw;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
      static_cast<ssize_t>(request.size())) {
    char buf[65536];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
      raw.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  out.took = Clock::now() - start;
  const std::size_t head_end = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.1 ", 0) != 0 || head_end == std::string::npos) return out;
  out.reply.status = std::atoi(raw.c_str() + 9);
  out.reply.body = raw.substr(head_end + 4);
  return out;
}

bool Has(const std::string& body, const std::string& line) {
  return body.find("\n" + line + "\n") != std::string::npos || body.rfind(line + "\n", 0) == 0;
}

std::string Failures(int n) {
  return "proftpd_exporter_scrape_failures_total " + std::to_string(n);
}

struct TimeoutCase {
  std::string name;
  std::string header;
  Clock::duration within;
  std::string reason;  // the trace line's failure text
};

void PrintTo(const TimeoutCase& c, std::ostream* os) {
  *os << c.name << ": " << ::testing::PrintToString(c.header);
}

class AnswersInsideTheScrapeTimeout : public ::testing::TestWithParam<TimeoutCase> {};

TEST_P(AnswersInsideTheScrapeTimeout, WithUpZeroAndTheFailureCounter) {
  Exporter exporter;
  HangingFtpwho ftpwho(exporter);
  const Scraped scraped = Scrape(exporter.port(), {GetParam().header});
  ftpwho.Release();

  EXPECT_EQ(scraped.reply.status, 200);
  EXPECT_TRUE(Has(scraped.reply.body, "proftpd_up 0")) << scraped.reply.body;
  EXPECT_TRUE(Has(scraped.reply.body, Failures(1))) << scraped.reply.body;
  EXPECT_LT(scraped.took, GetParam().within)
      << std::chrono::duration_cast<std::chrono::milliseconds>(scraped.took).count() << " ms";
  EXPECT_EQ(ftpwho.runs(), 1);
  EXPECT_THAT(exporter.Stderr(), HasSubstr("Error scraping proftpd: " + GetParam().reason));
}

INSTANTIATE_TEST_SUITE_P(Headers, AnswersInsideTheScrapeTimeout,
                         ::testing::Values(TimeoutCase{"TwoSeconds", "2", 2s,
                                                       R"(exec: "ftpwho": timed out after 1.75s)"},
                                           TimeoutCase{"HalfASecond", "0.5", 500ms,
                                                       R"(exec: "ftpwho": timed out after 375ms)"}),
                         [](const auto& info) { return info.param.name; });

TEST(ScrapeDeadline, MalformedHeaderFallsBackToTheTenSecondBound) {
  Exporter exporter;
  HangingFtpwho ftpwho(exporter);
  const Scraped scraped = Scrape(exporter.port(), {"2s"});
  ftpwho.Release();
  EXPECT_EQ(scraped.reply.status, 200);
  EXPECT_TRUE(Has(scraped.reply.body, "proftpd_up 0")) << scraped.reply.body;
  EXPECT_GE(scraped.took, 9s);
  EXPECT_THAT(exporter.Stderr(),
              HasSubstr(R"(Error scraping proftpd: exec: "ftpwho": timed out after 10s)"));
}

// A header the exporter cannot take never shortens the scrape: with a run that takes 3 s the
// answer is a successful one, under the 10 s bound.
TEST(ScrapeDeadline, BadHeadersNeitherFailNorShortenTheScrape) {
  ExporterOptions options;
  options.ftpwho_output = "no users connected\n";
  Exporter exporter(options);
  const std::string script = exporter.dir() + "/bin/ftpwho.new";
  WriteFile(script, "#!/bin/sh\n/bin/sleep 3\necho 'no users connected'\n");
  ::chmod(script.c_str(), 0755);
  ::rename(script.c_str(), (exporter.dir() + "/bin/ftpwho").c_str());
  const std::vector<std::vector<std::string>> cases = {
      {"abc"}, {"inf"}, {"nan"}, {"2, 3"}, {"1e400"}, {"99999999999999999999"}, {"2", "2"},
  };
  for (const auto& headers : cases) {
    SCOPED_TRACE(headers.front() + (headers.size() > 1 ? " (repeated)" : ""));
    const Scraped scraped = Scrape(exporter.port(), headers);
    EXPECT_EQ(scraped.reply.status, 200);
    EXPECT_TRUE(Has(scraped.reply.body, "proftpd_up 1")) << scraped.reply.body;
    EXPECT_LT(scraped.took, 10s);
  }
  EXPECT_TRUE(exporter.Running());
}

TEST(ScrapeDeadline, AScrapeWhoseDeadlinePassedWhileWaitingFailsWithoutRunningFtpwho) {
  Exporter exporter;
  HangingFtpwho ftpwho(exporter);
  auto first = std::async(std::launch::async, [&] { return Scrape(exporter.port(), {"3"}); });
  ASSERT_TRUE(WaitFor([&] { return ftpwho.runs() == 1; }));
  const Scraped second = Scrape(exporter.port(), {"1"});
  const Scraped first_scraped = first.get();
  ftpwho.Release();

  EXPECT_TRUE(Has(first_scraped.reply.body, Failures(1))) << first_scraped.reply.body;
  EXPECT_EQ(second.reply.status, 200);
  EXPECT_TRUE(Has(second.reply.body, "proftpd_up 0")) << second.reply.body;
  EXPECT_TRUE(Has(second.reply.body, Failures(2))) << second.reply.body;
  EXPECT_EQ(ftpwho.runs(), 1);
  EXPECT_THAT(exporter.Stderr(),
              HasSubstr("Error scraping proftpd: exec: \"ftpwho\": not run: the scrape deadline "
                        "passed before the cycle could start"));
}

TEST(ScrapeDeadline, ClientsThatGiveUpDoNotQueueRunsOfFtpwho) {
  Exporter exporter;
  HangingFtpwho ftpwho(exporter);
  std::vector<std::future<void>> clients;
  for (int i = 0; i < 6; ++i) {
    clients.push_back(std::async(std::launch::async, [&] {
      const int fd = ConnectLoopback(exporter.port(), 5);
      if (fd < 0) return;
      const std::string request = ScrapeRequest({});
      (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      std::this_thread::sleep_for(1s);  // then the client gives up
      ::close(fd);
    }));
  }
  for (auto& client : clients) client.get();
  ftpwho.Release();
  // Work is taken in arrival order: this scrape comes after every given-up one.
  const Scraped later = Scrape(exporter.port(), {});
  EXPECT_EQ(later.reply.status, 200);
  EXPECT_TRUE(Has(later.reply.body, "proftpd_up 1")) << later.reply.body;
  EXPECT_EQ(later.reply.body.find("proftpd_exporter_scrape_failures_total"), std::string::npos)
      << "a given-up scrape was counted";
  EXPECT_LE(ftpwho.runs() - 1, 2) << "runs of ftpwho for the six given-up scrapes";
}

// A run of ftpwho whose client has gone is ended at once, so it neither holds the next scrape
// past its deadline nor counts as a failure.
TEST(ScrapeDeadline, ARunWhoseClientLeavesIsEnded) {
  Exporter exporter;
  HangingFtpwho ftpwho(exporter);
  const int fd = ConnectLoopback(exporter.port(), 5);
  ASSERT_GE(fd, 0);
  const std::string request = ScrapeRequest({});
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  ASSERT_TRUE(WaitFor([&] { return ftpwho.last_pid() != 0; })) << "ftpwho never ran";
  const pid_t run = ftpwho.last_pid();
  ::close(fd);
  // Well inside the run's own 10 s bound.
  EXPECT_TRUE(WaitFor([&] { return ::kill(run, 0) != 0; }, 5000))
      << "ftpwho " << run << " still runs after its client left";
  ftpwho.Release();
  const Scraped next = Scrape(exporter.port(), {"3"});
  EXPECT_EQ(next.reply.status, 200);
  EXPECT_TRUE(Has(next.reply.body, "proftpd_up 1")) << next.reply.body;
  EXPECT_EQ(next.reply.body.find("proftpd_exporter_scrape_failures_total"), std::string::npos)
      << "the abandoned run was counted as a failure";
}

}  // namespace
}  // namespace qm::testing
