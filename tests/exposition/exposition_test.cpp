#include "exposition/exposition.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "exposition/codecs.h"
#include "metrics/samples.h"

namespace qm::exposition {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

class FixedCollectable : public metrics::Metric {
 public:
  explicit FixedCollectable(std::vector<MetricFamily> families) : families_(std::move(families)) {}
  void Collect(const Scrape&, metrics::SampleSink& sink) override {
    sink.insert(sink.end(), families_.begin(), families_.end());
  }

 private:
  std::vector<MetricFamily> families_;
};

using qm::testing::Sample;

std::vector<MetricFamily> ScrapeFamilies() {
  return {
      {"proftpd_users", "The current user count.", MetricType::Gauge, {Sample({}, 3)}},
      {"proftpd_up", "Could the proftpd daemon be reached", MetricType::Gauge, {Sample({}, 1)}}};
}

constexpr char kExpectedText[] =
    "# HELP proftpd_up Could the proftpd daemon be reached\n"
    "# TYPE proftpd_up gauge\n"
    "proftpd_up 1\n"
    "# HELP proftpd_users The current user count.\n"
    "# TYPE proftpd_users gauge\n"
    "proftpd_users 3\n";

class ExpositionTest : public ::testing::Test {
 protected:
  http::Response Serve(std::vector<std::pair<std::string, std::string>> headers) {
    http::Request request;
    request.method = "GET";
    request.target = request.path = "/metrics";
    for (auto& [name, value] : headers) request.headers.Add(name, value);
    http::Response response;
    ServeExposition(registry_, {}, request, response);
    return response;
  }
  void Collect(std::vector<MetricFamily> families) {
    registry_.Register(std::make_shared<FixedCollectable>(std::move(families)));
  }

  metrics::Registry registry_;
};

TEST_F(ExpositionTest, PlainScrapeGetsSortedTextUncompressed) {
  Collect(ScrapeFamilies());
  const http::Response response = Serve({});
  EXPECT_EQ(response.status, 200);
  EXPECT_FALSE(response.abort);
  EXPECT_EQ(response.headers.Get("Content-Type"),
            "text/plain; version=0.0.4; charset=utf-8; escaping=underscores");
  EXPECT_FALSE(response.headers.Has("Content-Encoding"));
  EXPECT_EQ(response.body, kExpectedText);
}

TEST_F(ExpositionTest, EmptyRegistryServesAnEmptyExposition) {
  const http::Response response = Serve({{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(qm::testing::Gunzip(response.body), "");
}

struct CodingCase {
  std::string name;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string content_encoding;  // "" when uncompressed
};

void PrintTo(const CodingCase& c, std::ostream* os) {
  *os << c.name << ": " << ::testing::PrintToString(c.headers);
}

class ExpositionCodingTest : public ExpositionTest,
                             public ::testing::WithParamInterface<CodingCase> {};

TEST_P(ExpositionCodingTest, CompressesOnlyWhenNegotiated) {
  Collect(ScrapeFamilies());
  const http::Response response = Serve(GetParam().headers);
  EXPECT_EQ(response.status, 200);
  const std::string& coding = GetParam().content_encoding;
  std::optional<std::string> body = response.body;
  if (coding.empty()) {
    EXPECT_FALSE(response.headers.Has("Content-Encoding"));
  } else {
    EXPECT_EQ(response.headers.Get("Content-Encoding"), coding);
    body =
        coding == "gzip" ? qm::testing::Gunzip(response.body) : qm::testing::Unzstd(response.body);
  }
  EXPECT_EQ(body, kExpectedText);
}

INSTANTIATE_TEST_SUITE_P(
    Codings, ExpositionCodingTest,
    ::testing::Values(CodingCase{"Gzip", {{"Accept-Encoding", "gzip"}}, "gzip"},
                      CodingCase{"Zstd", {{"Accept-Encoding", "zstd"}}, "zstd"},
                      CodingCase{"BothGiveGzip", {{"Accept-Encoding", "gzip, zstd"}}, "gzip"},
                      CodingCase{"Star", {{"Accept-Encoding", "*"}}, ""},
                      CodingCase{"GzipRefused", {{"Accept-Encoding", "gzip;q=0"}}, ""},
                      CodingCase{
                          "NameInOtherCaseAndSecondField",
                          {{"accept-encoding", "identity;q=0.5"}, {"ACCEPT-ENCODING", "zstd"}},
                          "zstd"}),
    [](const auto& info) { return info.param.name; });

TEST_F(ExpositionTest, DelimitedProtobufOnRequest) {
  Collect(ScrapeFamilies());
  const http::Response response =
      Serve({{"Accept",
              "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
              "encoding=delimited;escaping=allow-utf-8"},
             {"Accept-Encoding", "gzip"}});
  EXPECT_EQ(response.headers.Get("Content-Type"),
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
            "encoding=delimited; escaping=allow-utf-8");
  const auto body = qm::testing::Gunzip(response.body);
  ASSERT_TRUE(body.has_value());
  const auto families = qm::testing::ParseDelimited(*body);
  ASSERT_TRUE(families.has_value());
  ASSERT_EQ(families->size(), 2u);
  EXPECT_EQ((*families)[0].name(), "proftpd_up");
  EXPECT_EQ((*families)[1].metric(0).gauge().value(), 3);
}

TEST_F(ExpositionTest, GatherErrorIsAnUncompressedPlainTextReply) {
  Collect({{"proftpd_uptime_seconds_total",
            "Current uptime in seconds",
            MetricType::Counter,
            {Sample({}, 5), Sample({}, 60)}}});
  const http::Response response =
      Serve({{"Accept-Encoding", "gzip"},
             {"Accept",
              "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
              "encoding=delimited"}});
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(response.headers.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(response.headers.Has("Content-Encoding"));
  EXPECT_EQ(response.body,
            "An error has occurred while serving metrics:\n\n"
            "collected metric \"proftpd_uptime_seconds_total\" { counter:<value:60 > } was "
            "collected before with the same name and label values\n");
}

}  // namespace
}  // namespace qm::exposition
