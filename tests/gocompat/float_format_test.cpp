/*
 * Pins the text FormatFloat gives for a double from two sides: a table of exact strings, and a
 * round trip through strtod over many magnitudes. The table settles notation, signs and special
 * values. The round trip shows that the digits are enough to recover the value, but it would
 * accept surplus digits or another notation, which the table catches.
 */
#include "gocompat/float_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace qm {
namespace {

struct FloatCase {
  double value;
  std::string text;
};

class FloatFormatTest : public ::testing::TestWithParam<FloatCase> {};

TEST_P(FloatFormatTest, WritesShortestDigitsInTheExpectedNotation) {
  EXPECT_EQ(FormatFloat(GetParam().value), GetParam().text);
}

// Rows compare text, so -0.0 must keep its sign although it equals 0. The literal 9007199254740993
// is 2^53 + 1, which a double cannot hold; it rounds to the even neighbour, hence the expected
// digits ending in 992.
INSTANTIATE_TEST_SUITE_P(
    Values, FloatFormatTest,
    ::testing::Values(
        // The plain notation covers decimal exponents -4 to 5.
        FloatCase{1, "1"}, FloatCase{0, "0"}, FloatCase{-1, "-1"}, FloatCase{-0.0, "-0"},
        FloatCase{0.5, "0.5"}, FloatCase{-1.5, "-1.5"}, FloatCase{123.456, "123.456"},
        FloatCase{100000, "100000"}, FloatCase{123456, "123456"}, FloatCase{999999, "999999"},
        FloatCase{12345.678, "12345.678"}, FloatCase{0.0001, "0.0001"},
        FloatCase{0.00012345, "0.00012345"}, FloatCase{0.1 + 0.2, "0.30000000000000004"},
        // From exponent 6 and below -4: mantissa, sign, at least two exponent digits.
        FloatCase{1e6, "1e+06"}, FloatCase{2e6, "2e+06"}, FloatCase{1.5e6, "1.5e+06"},
        FloatCase{1234567, "1.234567e+06"}, FloatCase{-2500000, "-2.5e+06"},
        FloatCase{9007199254740993.0, "9.007199254740992e+15"}, FloatCase{1e21, "1e+21"},
        FloatCase{1e100, "1e+100"}, FloatCase{0.00001, "1e-05"},
        FloatCase{0.000012345, "1.2345e-05"},
        FloatCase{std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        FloatCase{std::numeric_limits<double>::denorm_min(), "5e-324"},
        FloatCase{std::numeric_limits<double>::quiet_NaN(), "NaN"},
        FloatCase{std::numeric_limits<double>::infinity(), "+Inf"},
        FloatCase{-std::numeric_limits<double>::infinity(), "-Inf"}));

TEST(FloatFormat, ReadsBackToTheSameDouble) {
  // A spread of magnitudes and digit counts; strtod must return the identical bits.
  const double seeds[] = {1.0 / 3, 2.0 / 3, 0.1, 1e-7 / 3, 123456.789, 5e15 / 7, 7.0e22 / 3};
  for (const double seed : seeds) {
    for (int scale = -12; scale <= 12; ++scale) {
      // Rounding in the product does no harm: v itself, not the decimal value it approximates, is
      // what the text must reproduce.
      const double v = seed * std::pow(10.0, scale);
      const std::string text = FormatFloat(v);
      EXPECT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
    }
  }
}

}  // namespace
}  // namespace qm
