/*
 * Checks the exact text the formatter produces for one entry at a time. Each table row sets only
 * the parts of an entry or of the formatter's settings that it is about and leaves the rest at
 * defaults; a single parameterized test copies them into a formatter and compares the complete
 * line. Time zones are fixed functions, so the results do not depend on the machine. Several rows
 * pin down the order in which placeholders are replaced, which shows when a message or a field
 * value itself contains one.
 */
#include "log/formatter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace qm::log {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Each zone function ignores the moment it is given and returns a constant offset in seconds east
// of UTC together with a zone name.
ZoneOffset Utc(Timestamp) { return {0, "UTC"}; }
ZoneOffset China(Timestamp) { return {8 * 3600, "CST"}; }
// West of UTC the whole sum is negated, minutes included: 3 h 30 min becomes -12600 seconds.
ZoneOffset Newfoundland(Timestamp) { return {-(3 * 3600 + 30 * 60), "NST"}; }
ZoneOffset Nepal(Timestamp) { return {5 * 3600 + 45 * 60, "+0545"}; }

// 2024-05-01 04:34:56 UTC plus the given fraction.
Timestamp May1(nanoseconds fraction = 0ns) {
  return Timestamp(sys_days{2024y / May / 1} + 4h + 34min + 56s + fraction);
}

constexpr std::string_view kServerFile = "/opt/build/quay_meter/internal/server/server";

// Rows use designated initializers, which must follow the order of these members. The member
// defaults describe an information entry with the message hello, no caller and no fields.
struct LineCase {
  std::string name = "";
  Level level = Level::kInfo;
  Timestamp time = May1();
  ZoneLookup zone = Utc;
  std::string message = "hello";
  // Without a caller, the default layout loses the bracketed part but keeps the colon after it.
  std::optional<Caller> caller = std::nullopt;
  std::vector<Field> fields = {};
  // Empty selects the built-in layout, which ends with a newline. A custom layout gets none added,
  // so its expected lines end without one.
  std::string log_format = "";
  // Empty selects the form with a T and a numeric offset or Z; otherwise this is a strftime
  // pattern.
  std::string timestamp_format = "";
  std::string line = "";
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class FormatterLine : public testing::TestWithParam<LineCase> {};

TEST_P(FormatterLine, LaysOutTheEntry) {
  const LineCase& c = GetParam();
  Formatter formatter;
  formatter.LogFormat = c.log_format;
  formatter.TimestampFormat = c.timestamp_format;
  formatter.zone = c.zone;
  const Entry entry{c.time, c.level, c.message, c.caller, c.fields};
  EXPECT_EQ(formatter.Format(entry), c.line);
}

std::vector<LineCase> LineCases() {
  std::vector<LineCase> cases;
  const Caller server210{kServerFile, 210};
  const Caller server131{kServerFile, 131};
  // The two reference lines.
  cases.push_back({.name = "InfoWithCaller",
                   .time = May1(789ms),
                   .zone = China,
                   .message = "Server is running on 0.0.0.0:9108",
                   .caller = server210,
                   .line = "[INFO] 2024-05-01T12:34:56.789+08:00  "
                           "[/opt/build/quay_meter/internal/server/server:210]:  "
                           "Server is running on 0.0.0.0:9108\n"});
  // The value of kind OtherValue is left out together with its key, while the other fields keep
  // their order.
  cases.push_back({.name = "ErrorWithFieldsSkipsTheErrorObject",
                   .level = Level::kError,
                   .message = "Failed to encode healthz response",
                   .caller = server131,
                   .fields = {{"method", std::string("GET")},
                              {"path", std::string("/healthz")},
                              {"error", OtherValue{"json: unsupported value"}}},
                   .line = "[ERROR] 2024-05-01T04:34:56Z  "
                           "[/opt/build/quay_meter/internal/server/server:131]: "
                           "method=GET path=/healthz  Failed to encode healthz response\n"});
  // Levels.
  cases.push_back({.name = "Warning",
                   .level = Level::kWarn,
                   .line = "[WARNING] 2024-05-01T04:34:56Z  :  hello\n"});
  cases.push_back({.name = "Debug",
                   .level = Level::kDebug,
                   .line = "[DEBUG] 2024-05-01T04:34:56Z  :  hello\n"});
  // A value outside the named levels must still produce a line, with a fixed word in place of the
  // level.
  cases.push_back({.name = "LevelWithoutText",
                   .level = static_cast<Level>(9),
                   .line = "[UNKNOWN] 2024-05-01T04:34:56Z  :  hello\n"});
  // The time: fraction digits, offsets, and a moment before 1970.
  cases.push_back({.name = "OneNanosecond",
                   .time = May1(1ns),
                   .line = "[INFO] 2024-05-01T04:34:56.000000001Z  :  hello\n"});
  // 100 ms are 100000000 ns; dropping the trailing zeros leaves .1, and a zero fraction loses its
  // point as well.
  cases.push_back({.name = "TrailingZerosDropped",
                   .time = May1(100ms),
                   .line = "[INFO] 2024-05-01T04:34:56.1Z  :  hello\n"});
  // 04:34:56 less 3 h 30 min gives 01:04:56, still on May 1.
  cases.push_back({.name = "NegativeOffsetCrossesMidnight",
                   .zone = Newfoundland,
                   .line = "[INFO] 2024-05-01T01:04:56-03:30  :  hello\n"});
  // 500 us appear as .0005, and 04:34:56 plus 5 h 45 min gives 10:19:56.
  cases.push_back({.name = "QuarterHourOffset",
                   .time = May1(500us),
                   .zone = Nepal,
                   .line = "[INFO] 2024-05-01T10:19:56.0005+05:45  :  hello\n"});
  // Half a second before 1970 has to round down to the second 23:59:59 with .5 added. Cutting
  // towards zero would give 00:00:00 and a negative fraction.
  cases.push_back({.name = "BeforeTheEpoch",
                   .time = Timestamp(-500ms),
                   .line = "[INFO] 1969-12-31T23:59:59.5Z  :  hello\n"});
  // The message is inserted as it is.
  cases.push_back({.name = "TrailingNewlineGivesAnEmptyLine",
                   .message = "version: 1.0.0\n",
                   .line = "[INFO] 2024-05-01T04:34:56Z  :  version: 1.0.0\n\n"});
  // Only the first occurrence of a placeholder is replaced, and those of the built-in layout stand
  // before the message, so the ones inside it are not reached.
  cases.push_back({.name = "PlaceholdersInTheMessageStay",
                   .message = "%time% %levelname% %extends% [%filename%:%lineno%] %message%",
                   .line = "[INFO] 2024-05-01T04:34:56Z  :  "
                           "%time% %levelname% %extends% [%filename%:%lineno%] %message%\n"});
  // Both spaces that precede the message remain when it is empty.
  cases.push_back({.name = "EmptyMessage",
                   .message = "",
                   .caller = Caller{"/a.cpp", 1},
                   .line = "[INFO] 2024-05-01T04:34:56Z  [/a.cpp:1]:  \n"});
  // Fields of every shown kind, in the order given.
  cases.push_back({.name = "FieldKinds",
                   .zone = China,
                   .fields = {{"text", std::string("two words")},
                              {"when", May1(250ms)},
                              {"ok", true},
                              {"no", false},
                              {"count", std::int64_t{-42}}},
                   .line = "[INFO] 2024-05-01T12:34:56+08:00  : text=two words "
                           "when=2024-05-01 12:34:56.25 +0800 CST ok=true no=false count=-42  "
                           "hello\n"});
  // With every field left out, the line is the same as for an entry without fields.
  cases.push_back({.name = "OnlySkippedFields",
                   .fields = {{"error", OtherValue{"boom"}}},
                   .line = "[INFO] 2024-05-01T04:34:56Z  :  hello\n"});
  // Each field goes in at the first placeholder and leaves a new one behind it. The value of a
  // brings its own, which comes first, so b lands inside that value. The final removal takes only
  // the placeholder after b, and the last one stays in the line.
  cases.push_back({.name = "FieldValueHoldingThePlaceholder",
                   .fields = {{"a", std::string("x%extends%y")}, {"b", std::string("z")}},
                   .line = "[INFO] 2024-05-01T04:34:56Z  : a=xb=z y %extends% hello\n"});
  // Custom layouts: first occurrence only, in the fixed replacement order.
  cases.push_back({.name = "TimeTwice",
                   .log_format = "%time% %time% %message%",
                   .line = "2024-05-01T04:34:56Z %time% hello"});
  // The message goes in before the level. Its text then holds the first level placeholder, which
  // becomes INFO, and the one from the layout remains.
  cases.push_back({.name = "MessageBeforeLevel",
                   .message = "%levelname%",
                   .log_format = "%message% %levelname%",
                   .line = "INFO %levelname%"});
  cases.push_back({.name = "CallerOutsideBrackets",
                   .caller = Caller{"/src/x.cpp", 7},
                   .log_format = "%filename%#%lineno% %lineno%",
                   .line = "/src/x.cpp#7 %lineno%"});
  // A missing caller removes only the bracketed form; the same placeholders outside brackets are
  // left as text.
  cases.push_back({.name = "NoCallerKeepsLoosePlaceholders",
                   .log_format = "%filename%:%lineno%",
                   .line = "%filename%:%lineno%"});
  cases.push_back({.name = "StrftimeLayout",
                   .zone = China,
                   .log_format = "%time% %message%",
                   .timestamp_format = "%Y/%m/%d %H:%M:%S %z %Z",
                   .line = "2024/05/01 12:34:56 +0800 CST hello"});
  return cases;
}

// googletest builds test names from this, so each name must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Table, FormatterLine, testing::ValuesIn(LineCases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qm::log
