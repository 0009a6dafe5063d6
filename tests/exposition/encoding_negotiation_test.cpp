#include "exposition/encoding_negotiation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm::exposition {
namespace {

struct EncodingCase {
  std::string name;
  std::vector<std::string> fields;
  ContentCoding coding;
};

void PrintTo(const EncodingCase& c, std::ostream* os) {
  *os << c.name << ": " << ::testing::PrintToString(c.fields);
}

class EncodingNegotiationTest : public ::testing::TestWithParam<EncodingCase> {};

TEST_P(EncodingNegotiationTest, ChoosesCoding) {
  const std::vector<std::string_view> fields(GetParam().fields.begin(), GetParam().fields.end());
  EXPECT_EQ(CodingName(NegotiateEncoding(fields)), CodingName(GetParam().coding));
}

using C = ContentCoding;

INSTANTIATE_TEST_SUITE_P(
    Rules, EncodingNegotiationTest,
    ::testing::Values(
        EncodingCase{"NoHeader", {}, C::kIdentity}, EncodingCase{"EmptyHeader", {""}, C::kIdentity},
        EncodingCase{"Gzip", {"gzip"}, C::kGzip}, EncodingCase{"Zstd", {"zstd"}, C::kZstd},
        EncodingCase{"GzipAndZstdTieGoesToGzip", {"zstd, gzip"}, C::kGzip},
        EncodingCase{"HigherQualityWins", {"gzip;q=0.5, zstd;q=0.8"}, C::kZstd},
        EncodingCase{"SpacesAroundSeparators", {"gzip ; q=0.2 ,\tzstd ;q=0.3"}, C::kZstd},
        EncodingCase{"StarAloneIsIdentity", {"*"}, C::kIdentity},
        EncodingCase{"StarTiesWithEarlierOffer", {"gzip, *"}, C::kIdentity},
        EncodingCase{"StarBelowNamedOffer", {"*;q=0.1, zstd"}, C::kZstd},
        EncodingCase{"GzipQualityZeroAlone", {"gzip;q=0"}, C::kIdentity},
        EncodingCase{"EverythingRefused", {"identity;q=0, *;q=0"}, C::kIdentity},
        EncodingCase{"IdentityRefusedGzipAccepted", {"identity;q=0, gzip;q=0.001"}, C::kGzip},
        EncodingCase{"UnknownCodingsOnly", {"br, deflate"}, C::kIdentity},
        EncodingCase{"PrometheusRequest", {"gzip"}, C::kGzip},
        EncodingCase{"QualityAboveOneCounts", {"gzip;q=0.9, zstd;q=1.5"}, C::kZstd},
        EncodingCase{"EveryFieldCounts", {"gzip;q=0.1", "zstd"}, C::kZstd},
        // Reading stops at the first entry not of the form coding[;q=value].
        EncodingCase{"OtherParameterEndsReading", {"gzip;level=9, zstd"}, C::kIdentity},
        EncodingCase{"EntriesBeforeJunkCount", {"zstd, gzip;q"}, C::kZstd},
        EncodingCase{"JunkAfterQualityKeepsEntry", {"zstd;q=0.5x, gzip"}, C::kZstd},
        EncodingCase{"MalformedQuality", {"gzip;q=.5"}, C::kIdentity},
        EncodingCase{"JunkFieldDoesNotSpoilOthers", {"\"gzip", "zstd"}, C::kZstd}),
    [](const auto& info) { return info.param.name; });

TEST(EncodingNegotiation, HugeHeadersAnswerSoundly) {
  std::string many;
  for (int i = 0; i < 20000; ++i) many += "x-" + std::to_string(i) + ";q=0.5, ";
  many += "zstd;q=0.6";
  const std::string long_quality = "gzip;q=0.5" + std::string(100000, '0') + "1";
  EXPECT_EQ(NegotiateEncoding({many, long_quality}), ContentCoding::kZstd);
  const std::string semicolons(100000, ';');
  const std::string commas(100000, ',');
  EXPECT_EQ(NegotiateEncoding({semicolons, commas}), ContentCoding::kIdentity);
}

}  // namespace
}  // namespace qm::exposition
