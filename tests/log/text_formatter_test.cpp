/*
 * Pins the exact bytes TextFormatter produces in its two styles: key=value lines when the terminal
 * probe says no, coloured and padded lines when it says yes. Each table row becomes an Entry,
 * passes through FormatWith with a fixed probe and a fixed UTC zone, and is compared with the
 * whole expected line. A last test keeps one formatter over several lines to check when the probe
 * is called.
 */
#include "log/text_formatter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace qm::log {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// A fixed zone keeps time fields independent of the machine's settings; it supplies the "+0000
// UTC" in the expected text.
ZoneOffset Utc(Timestamp) { return {0, "UTC"}; }
bool NotTerminal() { return false; }
bool Terminal() { return true; }

// Both styles leave the entry's own time out of the line, so this value shows up only where a case
// passes it as a field.
const Timestamp kMay1{sys_days{2024y / May / 1} + 4h + 34min + 56s};

struct StartupCase {
  std::string name;
  Level level = Level::kInfo;
  std::string message;
  std::vector<Field> fields;
  // The complete expected output, including the final newline and any colour codes.
  std::string line;
};

void PrintTo(const StartupCase& c, std::ostream* os) {
  *os << c.name << ": " << ::testing::PrintToString(c.message);
}

// Builds a new formatter for each case, because a formatter keeps the probe's first answer and
// would carry one style over to the next case.
std::string FormatWith(TextFormatter::TerminalProbe probe, const StartupCase& c) {
  TextFormatter formatter(probe, Utc);
  std::string out;
  formatter.Format(Entry{kMay1, c.level, c.message, std::nullopt, c.fields}, out);
  return out;
}

class PlainStartupLine : public testing::TestWithParam<StartupCase> {};

TEST_P(PlainStartupLine, IsOneKeyValueLine) {
  const std::string line = FormatWith(NotTerminal, GetParam());
  EXPECT_EQ(line, GetParam().line);
  // Whatever the message holds, it never starts a second line.
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
}

std::vector<StartupCase> PlainCases() {
  return {
      {"VersionLine",
       Level::kInfo,
       "quay_meter version: 1.0.0\n",
       {},
       "level=info msg=\"quay_meter version: 1.0.0\\n\"\n"},
      {"RefusedSize",
       Level::kError,
       "Parsing log size failed: unhandled size name: xb",
       {},
       "level=error msg=\"Parsing log size failed: unhandled size name: xb\"\n"},
      {"WarningText", Level::kWarn, "careful", {}, "level=warning msg=careful\n"},
      {"DebugText", Level::kDebug, "x", {}, "level=debug msg=x\n"},
      {"BareCharacters", Level::kInfo, "AZaz09-./@^_+", {}, "level=info msg=AZaz09-./@^_+\n"},
      {"EmptyMessageOmitted", Level::kInfo, "", {}, "level=info\n"},
      {"QuotesAndBackslashes",
       Level::kInfo,
       R"(say "hi" \o/)",
       {},
       R"(level=info msg="say \"hi\" \\o/")"
       "\n"},
      {"ControlCharacters",
       Level::kInfo,
       "a\tb\rc\x01\x7f",
       {},
       "level=info msg=\"a\\tb\\rc\\x01\\x7f\"\n"},
      {"InvalidUtf8", Level::kInfo, "bad\xff\xc3", {}, "level=info msg=\"bad\\xff\\xc3\"\n"},
      {"PrintableNonAsciiStays", Level::kInfo, "café", {}, "level=info msg=\"café\"\n"},
      {"LineSeparators",
       Level::kInfo,
       "a\u2028b\u0085c",
       {},
       "level=info msg=\"a\\u2028b\\u0085c\"\n"},
      {"FormatAndUnassignedEscaped",
       Level::kInfo,
       "a\u061Cb\U000E0041c\u0378d\uFDD0",
       {},
       "level=info msg=\"a\\u061cb\\U000e0041c\\u0378d\\ufdd0\"\n"},
      {"Placeholders",
       Level::kInfo,
       "%time% %extends%",
       {},
       "level=info msg=\"%time% %extends%\"\n"},
      {"EqualsSign", Level::kInfo, "a=b", {}, "level=info msg=\"a=b\"\n"},
      {"FieldsSortedByName",
       Level::kError,
       "x",
       {{"zeta", std::string("1")},
        {"alpha", std::string("two words")},
        {"mid", true},
        {"n", std::int64_t{-1}},
        {"t", kMay1 + 5ms},
        {"err", OtherValue{"boom"}},
        {"empty", std::string()}},
       "level=error msg=x alpha=\"two words\" empty= err=boom mid=true n=-1 "
       "t=\"2024-05-01 04:34:56.005 +0000 UTC\" zeta=1\n"},
      {"FieldValueWithNewline",
       Level::kInfo,
       "",
       {{"k", std::string("a\nb")}},
       "level=info k=\"a\\nb\"\n"},
  };
}

// The case name becomes part of the test's name, so it must be unique in the table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, PlainStartupLine, testing::ValuesIn(PlainCases()),
                         [](const auto& info) { return info.param.name; });

class TerminalStartupLine : public testing::TestWithParam<StartupCase> {};

TEST_P(TerminalStartupLine, IsColouredAndPadded) {
  EXPECT_EQ(FormatWith(Terminal, GetParam()), GetParam().line);
}

// The level is cut to four letters, so error shows as ERRO, and its colour is reused for the field
// names. One trailing newline is dropped from the message; a second one stays and counts towards
// the width.
std::vector<StartupCase> TerminalCases() {
  // Messages are padded to 44 code points and then followed by one space: "hello" has 5, so 39 are
  // added, and "ééé" has 3, so 41 are. Longer messages get no padding and are not cut.
  const std::string pad39(39, ' ');
  return {
      {"Info", Level::kInfo, "hello", {}, "\x1b[36mINFO\x1b[0m hello" + pad39 + " \n"},
      {"WarnTag", Level::kWarn, "hello", {}, "\x1b[33mWARN\x1b[0m hello" + pad39 + " \n"},
      {"ErrorTag", Level::kError, "hello", {}, "\x1b[31mERRO\x1b[0m hello" + pad39 + " \n"},
      {"DebugTag", Level::kDebug, "hello", {}, "\x1b[37mDEBU\x1b[0m hello" + pad39 + " \n"},
      {"OneTrailingNewlineDropped",
       Level::kInfo,
       "hello\n",
       {},
       "\x1b[36mINFO\x1b[0m hello" + pad39 + " \n"},
      {"OnlyOneNewlineDropped",
       Level::kInfo,
       "a\n\n",
       {},
       "\x1b[36mINFO\x1b[0m a\n" + std::string(42, ' ') + " \n"},
      {"PaddingCountsCodePoints",
       Level::kInfo,
       "ééé",
       {},
       "\x1b[36mINFO\x1b[0m ééé" + std::string(41, ' ') + " \n"},
      {"LongMessageNotCut",
       Level::kInfo,
       std::string(50, 'x'),
       {},
       "\x1b[36mINFO\x1b[0m " + std::string(50, 'x') + " \n"},
      {"FieldsColouredAndQuoted",
       Level::kError,
       std::string(44, 'm'),
       {{"path", std::string("/healthz")}, {"method", std::string("G T")}},
       "\x1b[31mERRO\x1b[0m " + std::string(44, 'm') +
           "  \x1b[31mmethod\x1b[0m=\"G T\" \x1b[31mpath\x1b[0m=/healthz\n"},
  };
}

INSTANTIATE_TEST_SUITE_P(Table, TerminalStartupLine, testing::ValuesIn(TerminalCases()),
                         [](const auto& info) { return info.param.name; });

// The probe is a plain function without state of its own, so its count has to live outside it.
int probe_calls = 0;
bool CountingTerminalProbe() {
  ++probe_calls;
  return true;
}

TEST(TextFormatterTest, AsksForTheTerminalOnceAtTheFirstLine) {
  // Starting from zero keeps the test correct when it is repeated in one process.
  probe_calls = 0;
  TextFormatter formatter(CountingTerminalProbe, Utc);
  // Constructing the formatter must not ask yet.
  EXPECT_EQ(probe_calls, 0);
  std::string out;
  for (int i = 0; i < 3; ++i) formatter.Format(Entry{kMay1, Level::kInfo, "x", {}, {}}, out);
  EXPECT_EQ(probe_calls, 1);
  // Format appends to out, so all three lines are still there, each with one code to set the
  // colour and one to reset it: 3 * 2 = 6. This shows that the later lines use the remembered
  // answer.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\x1b'), 6);
}

}  // namespace
}  // namespace qm::log
