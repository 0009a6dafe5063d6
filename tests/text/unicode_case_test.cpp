#include "text/unicode_case.h"

#include <gtest/gtest.h>

#include <string>

namespace qm {
namespace {

struct LowerCase {
  std::string text;
  std::string lower;
};

class ToLowerUnicodeTest : public testing::TestWithParam<LowerCase> {};

TEST_P(ToLowerUnicodeTest, MapsEveryCodePoint) {
  EXPECT_EQ(ToLowerUnicode(GetParam().text), GetParam().lower);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ToLowerUnicodeTest,
    testing::Values(LowerCase{"", ""}, LowerCase{"DEBUG Info wArN 09_-", "debug info warn 09_-"},
                    // Latin-1 and Latin Extended, including the alternating upper/lower blocks.
                    LowerCase{"ÀÉÎÕÜÞ", "àéîõüþ"}, LowerCase{"ĀĂĄĆŁŸŽ", "āăąćłÿž"},
                    LowerCase{"ß", "ß"},
                    // Simple (one to one) mappings: dotted capital I and the Kelvin sign.
                    LowerCase{"İNFO", "info"}, LowerCase{"\u212a", "k"},
                    // Greek and Cyrillic, with letters that have no case left alone.
                    LowerCase{"ΣΊΣΥΦΟΣ", "σίσυφοσ"}, LowerCase{"ДЕБАГ Ёж", "дебаг ёж"},
                    LowerCase{"日本語", "日本語"},
                    // Armenian, Georgian Mtavruli and Deseret (four-byte sequences).
                    LowerCase{"ԱՐ", "ար"}, LowerCase{"\u1C90", "\u10D0"},
                    LowerCase{"\U00010400", "\U00010428"},
                    // Bytes that are not UTF-8 become U+FFFD; the rest still maps.
                    LowerCase{"A\xffZ", "a\ufffdz"}, LowerCase{"\xc3", "\ufffd"}));

TEST(IsUnicodeDigitTest, KnowsDigitsOfOtherScripts) {
  for (char32_t digit : {U'0', U'9', U'\u0660', U'\u0969', U'\uFF15', U'\U0001D7CE'}) {
    EXPECT_TRUE(IsUnicodeDigit(digit)) << static_cast<unsigned>(digit);
  }
  // Superscripts and fractions are numbers but not decimal digits.
  for (char32_t other : {U'a', U'.', U'\u00B2', U'\u00BD', U'\u2160', U'/', U':'}) {
    EXPECT_FALSE(IsUnicodeDigit(other)) << static_cast<unsigned>(other);
  }
}

}  // namespace
}  // namespace qm
