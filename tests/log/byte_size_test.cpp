#include "log/byte_size.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "support/case_name.h"

namespace qm::log {
namespace {

struct SizeCase {
  std::string text;
  std::uint64_t bytes;
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.text); }

class ByteSizeAccepted : public testing::TestWithParam<SizeCase> {};

TEST_P(ByteSizeAccepted, ConvertsToBytes) {
  const auto result = parseByteSize(GetParam().text);
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(result.value(), GetParam().bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ByteSizeAccepted,
    testing::Values(
        // Decimal and binary units, the default among them.
        SizeCase{"10MB", 10'000'000}, SizeCase{"10MiB", 10'485'760}, SizeCase{"10 mib", 10'485'760},
        SizeCase{"100", 100}, SizeCase{"7b", 7}, SizeCase{"7 B", 7}, SizeCase{"3k", 3'000},
        SizeCase{"3Ki", 3'072}, SizeCase{"2gb", 2'000'000'000}, SizeCase{"2GIB", 2'147'483'648ULL},
        SizeCase{"1t", 1'000'000'000'000ULL}, SizeCase{"1tib", 1ULL << 40},
        SizeCase{"1PB", 1'000'000'000'000'000ULL}, SizeCase{"1pi", 1ULL << 50},
        SizeCase{"1e", 1'000'000'000'000'000'000ULL}, SizeCase{"1EiB", 1ULL << 60},
        // Commas are dropped wherever they stand.
        SizeCase{"1,000 kb", 1'000'000}, SizeCase{"1,5MB", 15'000'000}, SizeCase{",1,", 1},
        // Fractions are multiplied in double precision and truncated.
        SizeCase{".5k", 500}, SizeCase{"5.k", 5'000}, SizeCase{"4.1MB", 4'099'999},
        SizeCase{"0.5GiB", 536'870'912}, SizeCase{"1.9", 1}, SizeCase{"0", 0},
        // White space around the unit, including Unicode spaces, is ignored.
        SizeCase{"10MB ", 10'000'000}, SizeCase{"10\t\nMB", 10'000'000},
        SizeCase{"10\u00a0mb", 10'000'000},
        // Unicode lower-casing of the unit: the Kelvin sign reads as k.
        SizeCase{"2\u212a", 2'000},
        // Just below 2^64 still converts; 15 EiB is 2^64 - 2^60.
        SizeCase{"15EiB", 17'293'822'569'102'704'640ULL},
        SizeCase{"18446744073709549568", 18'446'744'073'709'549'568ULL},
        // A decimal too small for double precision reads as zero, not as an error.
        SizeCase{"0." + std::string(400, '0') + "1", 0}),
    [](const auto& info) { return qm::test_support::CaseName(info.param.text); });

struct ErrorCase {
  std::string text;
  std::string error;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.text); }

class ByteSizeRefused : public testing::TestWithParam<ErrorCase> {};

TEST_P(ByteSizeRefused, NamesTheProblem) {
  const auto result = parseByteSize(GetParam().text);
  ASSERT_FALSE(result.ok()) << "got " << result.value();
  EXPECT_EQ(result.error().message(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ByteSizeRefused,
    testing::Values(
        // Malformed numbers: the number reader's error quotes the number part.
        ErrorCase{"", R"(strconv.ParseFloat: parsing "": invalid syntax)"},
        ErrorCase{"MB", R"(strconv.ParseFloat: parsing "": invalid syntax)"},
        ErrorCase{" 10MB", R"(strconv.ParseFloat: parsing "": invalid syntax)"},
        ErrorCase{"-1MB", R"(strconv.ParseFloat: parsing "": invalid syntax)"},
        ErrorCase{"+1MB", R"(strconv.ParseFloat: parsing "": invalid syntax)"},
        ErrorCase{"1.2.3k", R"(strconv.ParseFloat: parsing "1.2.3": invalid syntax)"},
        ErrorCase{".", R"(strconv.ParseFloat: parsing ".": invalid syntax)"},
        ErrorCase{",", R"(strconv.ParseFloat: parsing "": invalid syntax)"},
        ErrorCase{"1e3", "unhandled size name: e3"},
        // A non-ASCII digit belongs to the number part and makes it invalid.
        ErrorCase{"1\u0663MB", "strconv.ParseFloat: parsing \"1\u0663\": invalid syntax"},
        ErrorCase{"\xff"
                  "10",
                  R"(strconv.ParseFloat: parsing "": invalid syntax)"},
        ErrorCase{std::string(400, '9'), "strconv.ParseFloat: parsing \"" + std::string(400, '9') +
                                             "\": value out of range"},
        // Units outside the table, trimmed and lower-cased.
        ErrorCase{"10 XB", "unhandled size name: xb"},
        ErrorCase{"10MBs", "unhandled size name: mbs"},
        ErrorCase{"10 M B", "unhandled size name: m b"},
        ErrorCase{"10 kB\xff", "unhandled size name: kb\ufffd"},
        // 2^64 bytes or more.
        ErrorCase{"16EiB", "too large: 16EiB"}, ErrorCase{"20EB", "too large: 20EB"},
        ErrorCase{"18446744073709551616", "too large: 18446744073709551616"},
        ErrorCase{"18446744073709551615", "too large: 18446744073709551615"}),
    [](const auto& info) { return qm::test_support::CaseName(info.param.text); });

}  // namespace
}  // namespace qm::log
