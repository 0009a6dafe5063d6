// Escaping text for terminals and logs: what EscapeControls writes as an escape and what it
// leaves alone, that Quote keeps its escapes, and which text is well-formed UTF-8.
#include "text/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm {
namespace {

struct EscapeCase {
  std::string name;
  std::string text;
  std::string escaped;
};

void PrintTo(const EscapeCase& c, std::ostream* os) {
  *os << c.name << ": " << ::testing::PrintToString(c.text);
}

class EscapeControlsTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeControlsTest, EscapesOnlyWhatDisturbsTheDisplay) {
  EXPECT_EQ(EscapeControls(GetParam().text), GetParam().escaped);
}

using namespace std::string_literals;

INSTANTIATE_TEST_SUITE_P(
    Table, EscapeControlsTest,
    ::testing::Values(EscapeCase{"Empty", "", ""},
                      EscapeCase{"PlainAscii", "STOR my idle file.bin", "STOR my idle file.bin"},
                      EscapeCase{"BackslashAndQuotesStay", R"(a\x1b "b")", R"(a\x1b "b")"},
                      EscapeCase{"PrintableNonAsciiStays", "f\u00e9e \u65e5\u672c \U0001F600",
                                 "f\u00e9e \u65e5\u672c \U0001F600"},
                      // Format characters that join emoji are no danger and stay.
                      EscapeCase{"ZeroWidthJoinerStays", "\U0001F468\u200d\U0001F469",
                                 "\U0001F468\u200d\U0001F469"},
                      EscapeCase{"Escape", "a\x1b[31mred", R"(a\x1b[31mred)"},
                      EscapeCase{"NamedControls", "\a\b\f\n\r\t\v", R"(\a\b\f\n\r\t\v)"},
                      EscapeCase{"Nul", "a\0b"s, R"(a\x00b)"},
                      EscapeCase{"Delete", "a\x7f", R"(a\x7f)"},
                      EscapeCase{"C1Controls", "\u0085\u009b", R"(\u0085\u009b)"},
                      EscapeCase{"LineAndParagraphSeparators", "a\u2028b\u2029",
                                 R"(a\u2028b\u2029)"},
                      EscapeCase{"BidiOverridesAndIsolates", "\u202atxt\u202e\u2066\u2069",
                                 R"(\u202atxt\u202e\u2066\u2069)"},
                      EscapeCase{"InvalidBytes", "\xff\xfe", R"(\xff\xfe)"},
                      EscapeCase{"TruncatedSequence", "a\xc3", R"(a\xc3)"},
                      EscapeCase{"EncodedSurrogate", "\xed\xa0\x80", R"(\xed\xa0\x80)"},
                      EscapeCase{"ReplacementCharacterStays", "\ufffd", "\ufffd"}),
    [](const ::testing::TestParamInfo<EscapeCase>& info) { return info.param.name; });

// Label values must be well-formed UTF-8: the replacement character itself is, a byte that only
// decodes to it is not.
TEST(IsValidUtf8, AcceptsWellFormedTextOnly) {
  const struct {
    std::string text;
    bool valid;
  } cases[] = {{"", true},
               {"plain", true},
               {"f\u00e9e \U0001F600", true},
               {"\ufffd", true},
               {"\xff", false},
               {"a\xc3", false},
               {"\xed\xa0\x80", false},
               {"\xc0\xaf", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(IsValidUtf8(c.text), c.valid) << ::testing::PrintToString(c.text);
  }
}

TEST(Quote, KeepsItsEscapes) {
  EXPECT_EQ(Quote("a\"b\\c\x1b\r\xff\u0085\u200b\U000E0001"s),
            R"("a\"b\\c\x1b\r\xff\u0085\u200b\U000e0001")");
}

}  // namespace
}  // namespace qm
