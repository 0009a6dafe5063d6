/*
 * Tables of texts and nanosecond counts are run through ParseDuration and FormatDuration. Parsing
 * gives a Result, so ok() is checked before value() or error() is read. Accepted texts are
 * compared by value and refused ones by their exact message. The last test feeds formatted text
 * back into the parser, which ties the two functions together.
 */
#include "gocompat/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace qm {
namespace {

// The range is lopsided: the magnitude of kMin is one more than kMax. Both ends therefore have
// rows of their own, since 9223372036854775808ns fits with a minus sign and not without one.
constexpr Duration kMax = std::numeric_limits<Duration>::max();
constexpr Duration kMin = std::numeric_limits<Duration>::min();

// The formatting test reuses this type with the roles swapped: there `want` is the input and
// `text` the expected output.
struct ParseCase {
  std::string text;
  Duration want;
};

TEST(ParseDurationTest, AcceptsTheDurationSyntax) {
  // The two long hour fractions pin the arithmetic. Nineteen threes times 3600000000000 fall about
  // 0.0000001 short of 1200000000000, yet 20 minutes are wanted, so that tiny loss must vanish in
  // rounding. The other leaves about 372539827.72 nanoseconds after 49m48s, and there the .72 is
  // dropped. The row for 2^53 + 1 has no exact double, so whole numbers must not pass through
  // floating point.
  const std::vector<ParseCase> cases = {
      // A lone zero needs no unit, with or without a sign.
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"0s", 0},
      // Every unit, the micro sign in both spellings.
      {"10ns", 10},
      {"11us", 11 * kMicrosecond},
      {"12\u00b5s", 12 * kMicrosecond},
      {"12\u03bcs", 12 * kMicrosecond},
      {"13ms", 13 * kMillisecond},
      {"14s", 14 * kSecond},
      {"15m", 15 * kMinute},
      {"16h", 16 * kHour},
      {"168h", 168 * kHour},
      // Signs.
      {"-5s", -5 * kSecond},
      {"+5s", 5 * kSecond},
      {"-2m3.4s", -(2 * kMinute + 3400 * kMillisecond)},
      // Fractions, with digits on either side of the point only.
      {"5.6s", 5600 * kMillisecond},
      {"5.s", 5 * kSecond},
      {".5s", 500 * kMillisecond},
      {"1.004s", 1004 * kMillisecond},
      {"100.00100s", 100 * kSecond + kMillisecond},
      {"0.3333333333333333333h", 20 * kMinute},
      {"0.830103483285477580700h", 49 * kMinute + 48 * kSecond + 372539827},
      // Several numbers, in any order of units.
      {"1h30m", 90 * kMinute},
      {"10.5s4m", 4 * kMinute + 10500 * kMillisecond},
      {"1h2m3s4ms5us6ns",
       kHour + 2 * kMinute + 3 * kSecond + 4 * kMillisecond + 5 * kMicrosecond + 6},
      // The ends of the 64-bit range.
      {"9223372036854775807ns", kMax},
      {"9223372036854775.807us", kMax},
      {"9223372036s854ms775us807ns", kMax},
      {"-9223372036854775808ns", kMin},
      {"-9223372036854775.808us", kMin},
      {"-9223372036s854ms775us808ns", kMin},
      {"9007199254740993ns", (Duration{1} << 53) + 1},
  };
  for (const ParseCase& c : cases) {
    const Result<Duration> got = ParseDuration(c.text);
    // A refused text ends the test here, because there would be no value to compare below.
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().message();
    EXPECT_EQ(got.value(), c.want) << c.text;
  }
}

TEST(ParseDurationTest, RefusesWhatIsNoDuration) {
  // The unit is the text after the number, blanks included, hence the unknown unit " s". The
  // longest span is a little over 2562047h47m, so 2562048h is already too long.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "time: invalid duration \"\""},
      {"-", "time: invalid duration \"-\""},
      {"3", "time: missing unit in duration \"3\""},
      {"10", "time: missing unit in duration \"10\""},
      {"1h5", "time: missing unit in duration \"1h5\""},
      {"s", "time: invalid duration \"s\""},
      {".", "time: invalid duration \".\""},
      {".s", "time: invalid duration \".s\""},
      {"+.s", "time: invalid duration \"+.s\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"1 s", "time: unknown unit \" s\" in duration \"1 s\""},
      {"--1s", "time: invalid duration \"--1s\""},
      // Past the 64-bit range, in one number or in the sum of several.
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"9223372036854775.808us", "time: invalid duration \"9223372036854775.808us\""},
      {"9223372036854ms775us808ns", "time: invalid duration \"9223372036854ms775us808ns\""},
      {"-9223372036854775809ns", "time: invalid duration \"-9223372036854775809ns\""},
      {"2562048h", "time: invalid duration \"2562048h\""},
      {"99999999999999999999s", "time: invalid duration \"99999999999999999999s\""},
      // Two halves of 2^64 must not wrap round to zero.
      {"9223372036854775808ns9223372036854775808ns",
       "time: invalid duration \"9223372036854775808ns9223372036854775808ns\""},
      {"-9223372036854775808ns9223372036854775808ns",
       "time: invalid duration \"-9223372036854775808ns9223372036854775808ns\""},
  };
  for (const auto& [text, message] : cases) {
    const Result<Duration> got = ParseDuration(text);
    // The streamed value() is evaluated just when the assertion fails, which is when the Result
    // does hold a value.
    ASSERT_FALSE(got.ok()) << text << " gave " << got.value();
    EXPECT_EQ(got.error().message(), message) << text;
  }
}

TEST(ParseDurationTest, QuotesUnprintableInputInItsMessage) {
  // The number ends at the newline, which is then taken as the unit. The message must show it as a
  // backslash and an n in both quoted parts, so that it stays on one line.
  const Result<Duration> got = ParseDuration("1\n");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "time: unknown unit \"\\n\" in duration \"1\\n\"");
}

TEST(FormatDurationTest, PrintsTheTextForm) {
  // Below a second one unit carries the fraction, so 1100 gives 1.1µs. From a second upward,
  // leading zero units are dropped but later ones stay: five minutes print as 5m0s and an hour as
  // 1h0m0s.
  const std::vector<ParseCase> cases = {
      {"0s", 0},
      {"1ns", 1},
      {"999ns", 999},
      {"1\u00b5s", kMicrosecond},
      {"1.1\u00b5s", 1100},
      {"2.2ms", 2200 * kMicrosecond},
      {"1.5ms", 1500 * kMicrosecond},
      {"999.999999ms", kSecond - 1},
      {"1s", kSecond},
      {"2.5s", 2500 * kMillisecond},
      {"3.3s", 3300 * kMillisecond},
      {"1m30s", 90 * kSecond},
      {"5m0s", 5 * kMinute},
      {"4m5.001s", 4 * kMinute + 5001 * kMillisecond},
      {"8m0.000000001s", 8 * kMinute + 1},
      {"1h0m0s", kHour},
      {"168h0m0s", 168 * kHour},
      {"5h6m7.001s", 5 * kHour + 6 * kMinute + 7001 * kMillisecond},
      {"-1ns", -1},
      {"-1.5s", -1500 * kMillisecond},
      {"2562047h47m16.854775807s", kMax},
      {"-2562047h47m16.854775808s", kMin},
  };
  for (const ParseCase& c : cases) EXPECT_EQ(FormatDuration(c.want), c.text) << c.want;
}

TEST(FormatDurationTest, PrintsTextThatParsesBack) {
  // The value 1100 makes the parser read the micro sign that the formatter writes, and kMin gives
  // digits that fit in 64 bits only together with their minus sign. The last number is 168 hours.
  const std::vector<Duration> values = {
      0, 1, -1, 1100, kSecond - 1, kSecond, 90 * kSecond, kHour + 1, kMax, kMin, 604800000000000};
  for (Duration d : values) {
    const Result<Duration> back = ParseDuration(FormatDuration(d));
    ASSERT_TRUE(back.ok()) << FormatDuration(d);
    EXPECT_EQ(back.value(), d);
  }
}

}  // namespace
}  // namespace qm
