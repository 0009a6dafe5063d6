// The collector through the real binary: scrapes of the metrics path with a fake ftpwho that
// prints real ProFTPD captures, fails, or is missing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "integration/support/harness.h"

namespace qm::testing {
namespace {

using ::testing::HasSubstr;

std::string Capture(const std::string& name) {
  return ReadFile(std::string(QM_FIXTURES_DIR) + "/ftpwho/" + name);
}

// The samples of a text exposition: series (name with its labels, as written) to value.
std::map<std::string, double> Samples(const std::string& body) {
  std::map<std::string, double> samples;
  std::istringstream in(body);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const std::size_t space = line.rfind(' ');
    if (space == std::string::npos) continue;
    samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return samples;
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
       WithConnections({{"proftpd_up", 1}, {"proftpd_uptime_seconds_total", 0}, {"proftpd_users", 6}},
                       {{"idle", 2}, {"(authenticating)", 1}, {"RETR", 1}, {"STOR", 1}, {"APPE", 1}})},
      {"faketime/mix-plus-25h.txt",
       WithConnections(
           {{"proftpd_up", 1}, {"proftpd_uptime_seconds_total", 90000}, {"proftpd_users", 6}},
           {{"idle", 2}, {"(authenticating)", 1}, {"RETR", 1}, {"STOR", 1}, {"APPE", 1}})},
      {"download.txt",
       WithConnections({{"proftpd_up", 1}, {"proftpd_uptime_seconds_total", 0}, {"proftpd_users", 1}},
                       {{"RETR", 1}})},
      {"killed-after-session.txt",
       {{"proftpd_up", 1}, {"proftpd_uptime_seconds_total", 60}, {"proftpd_users", 0}}},
  };
  Exporter exporter;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capture);
    exporter.SetFtpwho(Capture(c.capture));
    EXPECT_EQ(Proftpd(Scrape(exporter)), c.samples);
  }
}

TEST(CollectorThroughTheBinary, CountsFailedScrapes) {
  Exporter exporter(ExporterOptions{.ftpwho_missing = true});
  const std::map<std::string, double> first = Proftpd(Scrape(exporter));
  const std::map<std::string, double> second = Proftpd(Scrape(exporter));
  EXPECT_EQ(first, (std::map<std::string, double>{
                       {"proftpd_exporter_scrape_failures_total", 1}, {"proftpd_up", 0}}));
  EXPECT_EQ(second, (std::map<std::string, double>{
                        {"proftpd_exporter_scrape_failures_total", 2}, {"proftpd_up", 0}}));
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

}  // namespace
}  // namespace qm::testing
