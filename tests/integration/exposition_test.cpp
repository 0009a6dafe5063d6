// The metrics path of the real binary: format and content-coding negotiation, and the answer to a
// gather that fails, driven by a fake ftpwho.
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "exposition/codecs.h"
#include "integration/support/harness.h"

namespace qm::testing {
namespace {

namespace pb = io::prometheus::client;

// A real ftpwho capture, with the clock moved forward: 41 days and 16 hours of uptime.
constexpr char kReport[] =
    "standalone FTP daemon [6731], up for 41 days, 16 hrs 00 min\n"
    " 7823 labuser  [1000h0m] 1000h0m idle\n"
    " 7840 lab.longusername [1000h0m] 1000h0m idle\n"
    " 7858 (none)   [1000h0m] (authenticating)\n"
    " 7875 labuser  [1000h0m] (  5%) RETR download-4.bin\n"
    " 7907 labuser  [1000h0m] (n/a) STOR upload-5.bin\n"
    " 7938 labuser  [1000h0m] (n/a) APPE append-6.bin\n"
    "Service class                      -   6 users\n";

// The exact body expected for kReport. The uptime is 41 * 86400 + 16 * 3600 = 3600000 seconds,
// printed as 3.6e+06. Two sessions are idle, and states that no session is in still appear with 0,
// so there are ten connection series. Families are in name order and series in byte order of their
// label: "(" comes before capitals, and capitals before small letters. A change to kReport has to
// be carried over here and to the numbers checked in AnswersInTheNegotiatedFormat.
constexpr char kExpectedText[] =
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
    "proftpd_uptime_seconds_total 3.6e+06\n"
    "# HELP proftpd_users The current user count.\n"
    "# TYPE proftpd_users gauge\n"
    "proftpd_users 6\n";

constexpr char kTextType[] = "text/plain; version=0.0.4; charset=utf-8; escaping=underscores";
// Ends right after "encoding=" so that a test can append the row's encoding and escaping.
constexpr char kProtoPrefix[] =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=";

// One exporter for the whole suite: every request here leaves it as it was.
class ExpositionTest : public ::testing::Test {
 protected:
  // GoogleTest calls this once per suite, and the two parameterized fixtures below inherit it.
  // Each of the three suites therefore starts its own exporter through the same static pointer,
  // which works because suites in one process run one after another.
  static void SetUpTestSuite() {
    ExporterOptions options;
    options.ftpwho_output = kReport;
    exporter_ = new Exporter(options);
  }
  static void TearDownTestSuite() {
    exporter_->Stop();
    delete exporter_;
    exporter_ = nullptr;
  }
  static HttpReply Scrape(const HeaderList& headers = {}) {
    return exporter_->Get("/metrics", headers);
  }
  static std::string Header(const HttpReply& reply, const std::string& name) {
    const auto found = reply.headers.find(name);
    return found == reply.headers.end() ? "<none>" : found->second;
  }

  // Owned by the suite, from SetUpTestSuite to TearDownTestSuite. It is static because GoogleTest
  // builds a new fixture object for each test.
  static Exporter* exporter_;
};

Exporter* ExpositionTest::exporter_ = nullptr;

TEST_F(ExpositionTest, PlainScrapeIsSortedText) {
  const HttpReply reply = Scrape();
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(Header(reply, "content-type"), kTextType);
  EXPECT_EQ(Header(reply, "content-encoding"), "<none>");
  EXPECT_EQ(reply.body, kExpectedText);
}

// The families of a protocol-buffer body of the given encoding.
std::vector<pb::MetricFamily> DecodeProto(const std::string& encoding, const std::string& body) {
  // A body that cannot be parsed turns into an empty list, just like an empty body, so callers
  // have to check the number of families.
  if (encoding == "delimited")
    return ParseDelimited(body).value_or(std::vector<pb::MetricFamily>{});
  std::vector<std::string> parts;
  if (encoding == "text") {
    // Each message ends with a blank line. The part keeps the first of the two newlines and the
    // search resumes after the second: "a\n\nb\n\n" gives "a\n" and "b\n". Text after the last
    // blank line is dropped, so a cut-off message shows up as a missing family.
    for (std::size_t at = 0, end; (end = body.find("\n\n", at)) != std::string::npos;
         at = end + 2) {
      parts.push_back(body.substr(at, end - at + 1));
    }
  } else {
    // The compact form puts one whole message on each line.
    std::istringstream lines(body);
    for (std::string line; std::getline(lines, line);) parts.push_back(line);
  }
  std::vector<pb::MetricFamily> families;
  for (const auto& part : parts) {
    pb::MetricFamily family;
    // One bad part discards the families already read, so the caller's size check fails instead of
    // passing on a partial result.
    if (!google::protobuf::TextFormat::ParseFromString(part, &family)) return {};
    families.push_back(std::move(family));
  }
  return families;
}

struct AcceptRow {
  std::string name;
  std::string accept;
  std::string encoding;  // protocol-buffer encoding, or "" for the text format
  // Rows that leave this out expect the default escaping.
  std::string escaping = "underscores";
};

// GoogleTest finds this by argument-dependent lookup and uses it to show the row when a test
// fails; otherwise it would print the struct as raw bytes.
void PrintTo(const AcceptRow& c, std::ostream* os) {
  *os << c.name << ": " << ::testing::PrintToString(c.accept);
}

// ExpositionTest already derives from ::testing::Test, so the parameter comes from
// WithParamInterface; TestWithParam would add a second Test base.
class ExpositionAcceptTest : public ExpositionTest,
                             public ::testing::WithParamInterface<AcceptRow> {};

TEST_P(ExpositionAcceptTest, AnswersInTheNegotiatedFormat) {
  const AcceptRow& row = GetParam();
  const HttpReply reply = Scrape({{"Accept", row.accept}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  if (row.encoding.empty()) {
    EXPECT_EQ(Header(reply, "content-type"),
              "text/plain; version=0.0.4; charset=utf-8; escaping=" + row.escaping);
    // The body is the same for every escaping because the metric names here hold only letters and
    // underscores, leaving nothing to escape.
    EXPECT_EQ(reply.body, kExpectedText);
    return;
  }
  EXPECT_EQ(Header(reply, "content-type"),
            kProtoPrefix + row.encoding + "; escaping=" + row.escaping);
  const auto families = DecodeProto(row.encoding, reply.body);
  // Fatal, because the checks below index the list up to 3 and a failed decode leaves it empty.
  ASSERT_EQ(families.size(), 4u) << reply.body;
  EXPECT_EQ(families[0].name(), "proftpd_connections");
  EXPECT_EQ(families[0].metric_size(), 10);
  EXPECT_EQ(families[1].name(), "proftpd_up");
  EXPECT_EQ(families[1].metric(0).gauge().value(), 1);
  EXPECT_EQ(families[2].type(), pb::COUNTER);
  EXPECT_EQ(families[2].metric(0).counter().value(), 3.6e6);
  EXPECT_EQ(families[3].metric(0).gauge().value(), 6);
}

// OpenMetrics is never the answer, even where a row gives it the highest weight: PrometheusDefault
// falls to text/plain at q=0.5. PrometheusNativeHistograms gets protocol buffers, whose entry has
// no q and so counts as 1. An unusable header gives text, not an error.
INSTANTIATE_TEST_SUITE_P(
    Rows, ExpositionAcceptTest,
    ::testing::Values(
        AcceptRow{"Delimited",
                  "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
                  "encoding=delimited",
                  "delimited"},
        AcceptRow{"ProtoText",
                  "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
                  "encoding=text",
                  "text"},
        AcceptRow{"CompactText",
                  "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
                  "encoding=compact-text;escaping=values",
                  "compact-text", "values"},
        AcceptRow{"TextVersion", "text/plain;version=0.0.4", ""},
        AcceptRow{"TextNoVersionEscaping", "text/plain;escaping=allow-utf-8", "", "allow-utf-8"},
        AcceptRow{"OpenMetricsOnly", "application/openmetrics-text;version=1.0.0", ""},
        AcceptRow{"GarbageHeader", "\"\";q=junk,,/,*/*/*;;=", ""},
        // The request heads of a real Prometheus 2.42, default and with native histograms.
        AcceptRow{"PrometheusDefault",
                  "application/openmetrics-text;version=1.0.0,application/openmetrics-text;"
                  "version=0.0.1;q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
                  ""},
        AcceptRow{"PrometheusNativeHistograms",
                  "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
                  "encoding=delimited,application/openmetrics-text;version=1.0.0;q=0.8,"
                  "application/openmetrics-text;version=0.0.1;q=0.75,text/plain;version=0.0.4;"
                  "q=0.5,*/*;q=0.1",
                  "delimited"}),
    [](const auto& info) { return info.param.name; });

struct CodingRow {
  std::string name;
  std::string accept_encoding;
  std::string content_encoding;  // "<none>" when uncompressed
};

void PrintTo(const CodingRow& c, std::ostream* os) {
  *os << c.name << ": " << ::testing::PrintToString(c.accept_encoding);
}

class ExpositionCodingTest : public ExpositionTest,
                             public ::testing::WithParamInterface<CodingRow> {};

TEST_P(ExpositionCodingTest, CompressesAsNegotiated) {
  const CodingRow& row = GetParam();
  const HttpReply reply = Scrape({{"Accept-Encoding", row.accept_encoding}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(Header(reply, "content-type"), kTextType);
  // Fatal, because the row, not the reply, picks the decoder below.
  ASSERT_EQ(Header(reply, "content-encoding"), row.content_encoding);
  // Kept optional so that a failed decompression compares unequal to the expected text and fails
  // the test without a dereference.
  std::optional<std::string> body = reply.body;
  if (row.content_encoding == "gzip") body = Gunzip(reply.body);
  if (row.content_encoding == "zstd") body = Unzstd(reply.body);
  EXPECT_EQ(body, kExpectedText);
}

// With equal weights gzip wins over zstd; gzip;q=0.5 loses to zstd, whose weight defaults to 1. A
// bare star does not turn compression on, and the malformed header gives a plain body although it
// mentions gzip.
INSTANTIATE_TEST_SUITE_P(Rows, ExpositionCodingTest,
                         ::testing::Values(CodingRow{"Gzip", "gzip", "gzip"},
                                           CodingRow{"Zstd", "zstd", "zstd"},
                                           CodingRow{"GzipAndZstd", "gzip, zstd", "gzip"},
                                           CodingRow{"ZstdPreferred", "gzip;q=0.5, zstd", "zstd"},
                                           CodingRow{"Star", "*", "<none>"},
                                           CodingRow{"GzipRefused", "gzip;q=0", "<none>"},
                                           CodingRow{"Garbage", ";;q=,gzip", "<none>"}),
                         [](const auto& info) { return info.param.name; });

TEST_F(ExpositionTest, ProtobufAndGzipTogetherAsPrometheusAsks) {
  const HttpReply reply =
      Scrape({{"Accept",
               "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
               "encoding=delimited"},
              {"Accept-Encoding", "gzip"}});
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(Header(reply, "content-encoding"), "gzip");
  // Compression wraps the encoded messages, so it has to be undone before the length-delimited
  // parsing.
  const auto body = Gunzip(reply.body);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(DecodeProto("delimited", *body).size(), 4u);
}

// Changes the report for one scrape and puts it back.
TEST_F(ExpositionTest, GatherErrorIsAPlainUncompressed500AndTheNextScrapeRecovers) {
  // Two daemon lines give two uptime samples under one name with no labels.
  exporter_->SetFtpwho(
      "standalone FTP daemon [6731], up for 0 min\n"
      "standalone FTP daemon [6732], up for 5 min\n"
      "no users connected\n");
  const HttpReply reply = Scrape({{"Accept-Encoding", "gzip, zstd"}});
  // Put back before any check, so that even a fatal one could not leave the changed report to
  // later tests that share this exporter.
  exporter_->SetFtpwho(kReport);

  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(Header(reply, "content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(Header(reply, "x-content-type-options"), "nosniff");
  // The request offered gzip and zstd, yet the error goes out uncompressed.
  EXPECT_EQ(Header(reply, "content-encoding"), "<none>");
  // The sample named is the second one: 5 min is 300 seconds, while the first daemon line gave 0.
  EXPECT_EQ(reply.body,
            "An error has occurred while serving metrics:\n\n"
            "collected metric \"proftpd_uptime_seconds_total\" { counter:<value:300 > } was "
            "collected before with the same name and label values\n");

  const HttpReply next = Scrape();
  EXPECT_EQ(next.status, 200);
  // Comparing the whole body also shows that the failed gather left no extra series or stale value
  // behind.
  EXPECT_EQ(next.body, kExpectedText);
}

}  // namespace
}  // namespace qm::testing
