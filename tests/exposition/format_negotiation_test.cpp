#include "exposition/format_negotiation.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/case_name.h"

namespace qm::exposition {
namespace {

constexpr char kText[] = "text/plain; version=0.0.4; charset=utf-8";
constexpr char kDelimited[] =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited";
constexpr char kProtoText[] =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=text";
constexpr char kCompact[] =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
    "encoding=compact-text";

struct AcceptCase {
  std::string name;
  std::optional<std::string> accept;
  std::string content_type;  // without the escaping suffix
  std::string escaping = "underscores";
};

void PrintTo(const AcceptCase& c, std::ostream* os) {
  *os << c.name << ": " << ::testing::PrintToString(c.accept);
}

class FormatNegotiationTest : public ::testing::TestWithParam<AcceptCase> {};

TEST_P(FormatNegotiationTest, ChoosesContentType) {
  const auto& c = GetParam();
  const NegotiatedFormat negotiated =
      NegotiateFormat(c.accept ? std::optional<std::string_view>(*c.accept) : std::nullopt);
  EXPECT_EQ(ContentType(negotiated), c.content_type + "; escaping=" + c.escaping);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, FormatNegotiationTest,
    ::testing::Values(
        AcceptCase{"NoHeader", std::nullopt, kText}, AcceptCase{"EmptyHeader", "", kText},
        AcceptCase{"Delimited",
                   "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
                   "encoding=delimited",
                   kDelimited},
        AcceptCase{"ProtoText",
                   "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
                   "encoding=text",
                   kProtoText},
        AcceptCase{"CompactText",
                   "application/vnd.google.protobuf;encoding=compact-text;"
                   "proto=io.prometheus.client.MetricFamily",
                   kCompact},
        AcceptCase{"ProtobufWithoutEncodingFallsBack",
                   "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily",
                   kText},
        AcceptCase{"ProtobufOtherMessageFallsBack",
                   "application/vnd.google.protobuf;proto=other.Message;encoding=delimited", kText},
        AcceptCase{"TextVersion004", "text/plain;version=0.0.4", kText},
        AcceptCase{"TextWithoutVersion", "text/plain", kText},
        AcceptCase{"TextOtherVersionThenProtobuf",
                   "text/plain;version=1.0.0, application/vnd.google.protobuf;"
                   "proto=io.prometheus.client.MetricFamily;encoding=compact-text;q=0.1",
                   kCompact},
        AcceptCase{"OpenMetricsOnly", "application/openmetrics-text;version=1.0.0", kText},
        // The two request heads a real Prometheus 2.42 sends.
        AcceptCase{"PrometheusTextMode",
                   "application/openmetrics-text;version=1.0.0,application/openmetrics-text;"
                   "version=0.0.1;q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
                   kText},
        AcceptCase{"PrometheusProtobufMode",
                   "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
                   "encoding=delimited,application/openmetrics-text;version=1.0.0;q=0.8,"
                   "application/openmetrics-text;version=0.0.1;q=0.75,text/plain;version=0.0.4;"
                   "q=0.5,*/*;q=0.1",
                   kDelimited},
        AcceptCase{"HigherQualityWinsOverHeaderOrder",
                   "text/plain;q=0.5, application/vnd.google.protobuf;"
                   "proto=io.prometheus.client.MetricFamily;encoding=text;q=0.6",
                   kProtoText},
        AcceptCase{"EqualQualityKeepsHeaderOrder",
                   "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
                   "encoding=text, text/plain",
                   kProtoText},
        AcceptCase{"QualityZeroStillCounts",
                   "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
                   "encoding=delimited;q=0",
                   kDelimited},
        AcceptCase{"JunkQualityCountsAsZero",
                   "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
                   "encoding=delimited;q=high, text/plain;q=0.001",
                   kText},
        // Escaping: the last known value seen up to and including the deciding entry wins.
        AcceptCase{"EscapingOnDecidingEntry", "text/plain;escaping=allow-utf-8", kText,
                   "allow-utf-8"},
        AcceptCase{"EscapingFromEarlierNonMatchingEntry",
                   "application/openmetrics-text;escaping=dots, text/plain;q=0.5", kText, "dots"},
        AcceptCase{"LaterEscapingOverridesEarlier",
                   "application/json;escaping=dots, text/plain;escaping=values;q=0.9", kText,
                   "values"},
        AcceptCase{"EscapingAfterDecidingEntryIgnored",
                   "text/plain;escaping=dots, application/json;escaping=values;q=0.5", kText,
                   "dots"},
        AcceptCase{"UnknownEscapingIgnored",
                   "application/json;escaping=dots, text/plain;escaping=utf8", kText, "dots"},
        AcceptCase{"EscapingCountsWhenNothingDecides",
                   "application/json;escaping=values, image/png;escaping=allow-utf-8;q=0.1", kText,
                   "allow-utf-8"},
        AcceptCase{"SpecificBeforeWildcardAtEqualQuality",
                   "*/*;escaping=dots, text/*;escaping=values, text/plain;escaping=allow-utf-8",
                   kText, "allow-utf-8"},
        AcceptCase{"WildcardSeenBeforeLowerQualityDecider", "text/plain;q=0.5, */*;escaping=values",
                   kText, "values"}),
    [](const auto& info) { return info.param.name; });

// Malformed headers never fail and never crash: the answer is a valid format.
class MalformedAcceptTest : public ::testing::TestWithParam<std::string> {};

TEST_P(MalformedAcceptTest, FallsBackOrDecidesSoundly) {
  const NegotiatedFormat negotiated = NegotiateFormat(GetParam());
  EXPECT_EQ(negotiated.format, Format::kText);
  EXPECT_EQ(negotiated.escaping, "underscores");
}

INSTANTIATE_TEST_SUITE_P(
    Junk, MalformedAcceptTest,
    ::testing::Values(",,,", ";;;", "/", "*", "text/plain/extra", "text/plain\"",
                      "text/\"plain, application/\"x\";q=\"", "=;=,=", "text/plain;q=1e400;q=nan",
                      "application/vnd.google.protobuf;proto=\"io.prometheus.client.MetricFamily\""
                      ";encoding=delimited",
                      std::string("text/\0plain", 11), std::string(100000, ','),
                      [] {
                        std::string s;
                        for (int i = 0; i < 5000; ++i) s += "a/b;q=0." + std::to_string(i) + ",";
                        return s;
                      }()),
    [](const auto& info) { return qm::test_support::CaseName(info.param); });

TEST(FormatNegotiation, ManyEntriesStillFindTheDecidingOne) {
  std::string accept;
  for (int i = 0; i < 10000; ++i) accept += "application/x-" + std::to_string(i) + ";q=0.9,";
  accept +=
      "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
      "encoding=delimited;q=0.1";
  EXPECT_EQ(NegotiateFormat(accept).format, Format::kProtoDelimited);
}

}  // namespace
}  // namespace qm::exposition
