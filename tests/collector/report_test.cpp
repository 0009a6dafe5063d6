// Reading ftpwho reports: line splitting and kinds, uptime, user count, session records, time
// texts, and the trace lines each conversion writes; and the one-pass reader against the
// regular-expression form of the same shapes.
#include "collector/report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "collector/report_reference.h"
#include "collector/test_support.h"
#include "text/text.h"

namespace qm::collector {
namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testing::Traced;

// A report with n line feeds gives n + 1 lines, so the empty report still gives one empty line and
// a closing feed adds an empty one at the end. A carriage return is ordinary content and stays on
// its line.
TEST(SplitLines, SplitsAtEveryLineFeedAndKeepsTheRest) {
  struct Case {
    std::string report;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"", {""}},
      {"one line", {"one line"}},
      {"ends with a feed\n", {"ends with a feed", ""}},
      {"carriage\r\nreturn stays", {"carriage\r", "return stays"}},
      {"\n\n", {"", "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(qm::Quote(c.report));
    const std::vector<std::string_view> lines = SplitLines(c.report);
    // The lines are views into c.report; they are copied into strings so that the matcher compares
    // them with the expected strings element by element.
    EXPECT_THAT(std::vector<std::string>(lines.begin(), lines.end()), ElementsAreArray(c.lines));
  }
}

// The daemon and service class rules test how the untrimmed line starts, with case mattering,
// while the no-users rule wants the whole line to be equal. Only the session rule trims first,
// which is why a leading blank turns a daemon line into kOther but leaves a session line as it is.
TEST(ClassifyLine, TakesTheFirstRuleThatHolds) {
  struct Case {
    std::string line;
    LineKind kind;
  };
  // The session rule wants digits and then a plain blank after trimming. "12345 " loses its blank
  // to the trimming and so is kOther, and in "12345\tx" the tab inside survives but is not the
  // blank that the rule asks for.
  const std::vector<Case> cases = {
      {"standalone FTP daemon [6731], up for 0 min", LineKind::kDaemon},
      {"standalone FTP daemon", LineKind::kDaemon},
      {"standalone FTP daemo", LineKind::kOther},
      {" standalone FTP daemon [6731], up for 0 min", LineKind::kOther},
      {"Standalone FTP daemon [6731], up for 0 min", LineKind::kOther},
      {"Service class                      -   1 user", LineKind::kServiceClass},
      {"Service class", LineKind::kServiceClass},
      {"Service clas", LineKind::kOther},
      {"no users connected", LineKind::kNoUsers},
      {"no users connected\r", LineKind::kOther},
      {"no users connected ", LineKind::kOther},
      {" no users connected", LineKind::kOther},
      {" 6783 labuser  [  0m4s]   0m4s idle", LineKind::kSession},
      {"10260 labuser  [  0m3s]   0m3s idle", LineKind::kSession},
      {"12 no users connected", LineKind::kSession},
      // Trimming for the test is Unicode-wide: tab, vertical tab and no-break space go.
      {"\t\v42 x", LineKind::kSession},
      {"\u00a042 x\u3000", LineKind::kSession},
      {"12345", LineKind::kOther},
      {"12345\t", LineKind::kOther},
      {"12345 ", LineKind::kOther},
      {"12345\tx", LineKind::kOther},
      {"x12 y", LineKind::kOther},
      {"", LineKind::kOther},
      {"(Perhaps you need to specify the ScoreboardFile with -f, or change", LineKind::kOther},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(qm::Quote(c.line));
    EXPECT_EQ(ClassifyLine(c.line), c.kind);
  }
}

TEST(UptimeMultipliers, HoldTheThreeUnits) {
  // Comparing whole maps also fails on an extra unit, not just on a wrong or missing one. The
  // values are seconds per unit.
  EXPECT_EQ(uptimeMultipliers,
            (std::map<std::string, double>{{"days", 86400}, {"hrs", 3600}, {"min", 60}}));
}

struct UptimeCase {
  std::string line;
  double seconds;
  // One line per unit in the order days, hrs, min, or empty when the uptime text does not match.
  std::vector<std::string> trace;
};

// The first row adds 2 * 86400 + 3 * 3600 + 4 * 60 = 172800 + 10800 + 240 = 183840. A unit that is
// absent, or whose digits are missing as in "2 days,  min", counts as zero and is traced as "0",
// whereas "00" in the line is traced unchanged.
TEST(CalculateUptime, SumsTheUnitsAndTracesEachOfThem) {
  // Ends right after "for" so that each row spells out its own white space. The reader depends on
  // it: the hours may have one or two blanks before them.
  const std::string kDaemon = "standalone FTP daemon [1234], up for";
  const std::vector<UptimeCase> cases = {
      {kDaemon + " 2 days, 3 hrs 4 min",
       183840,
       {"Parsed days: 2 -> 172800 seconds", "Parsed hrs: 3 -> 10800 seconds",
        "Parsed min: 4 -> 240 seconds"}},
      {kDaemon + "  3 hrs 4 min",
       11040,
       {"Parsed days: 0 -> 0 seconds", "Parsed hrs: 3 -> 10800 seconds",
        "Parsed min: 4 -> 240 seconds"}},
      {kDaemon + " 7 min",
       420,
       {"Parsed days: 0 -> 0 seconds", "Parsed hrs: 0 -> 0 seconds",
        "Parsed min: 7 -> 420 seconds"}},
      {kDaemon + " 2 days,  min",
       172800,
       {"Parsed days: 2 -> 172800 seconds", "Parsed hrs: 0 -> 0 seconds",
        "Parsed min: 0 -> 0 seconds"}},
      // ProFTPD 1.3.8 writes singular units; the converted text is traced as it stands ("00").
      {kDaemon + " 1 day, 3 hrs 4 min",
       97440,
       {"Parsed days: 1 -> 86400 seconds", "Parsed hrs: 3 -> 10800 seconds",
        "Parsed min: 4 -> 240 seconds"}},
      {"standalone FTP daemon [6731], up for  1 hr 00 min",
       3600,
       {"Parsed days: 0 -> 0 seconds", "Parsed hrs: 1 -> 3600 seconds",
        "Parsed min: 00 -> 0 seconds"}},
      {"standalone FTP daemon [6731], up for 1 day,  1 hr 00 min",
       90000,
       {"Parsed days: 1 -> 86400 seconds", "Parsed hrs: 1 -> 3600 seconds",
        "Parsed min: 00 -> 0 seconds"}},
      {"standalone FTP daemon [6731], up for 1 day, 0 min",
       86400,
       {"Parsed days: 1 -> 86400 seconds", "Parsed hrs: 0 -> 0 seconds",
        "Parsed min: 0 -> 0 seconds"}},
      {"standalone FTP daemon [6731], up for 41 days, 16 hrs 00 min",
       3600000,
       {"Parsed days: 41 -> 3542400 seconds", "Parsed hrs: 16 -> 57600 seconds",
        "Parsed min: 00 -> 0 seconds"}},
      // No match: no trace line at all.
      {kDaemon + " 3 weeks", 0, {}},
      {"standalone FTP daemon [x], up for 7 min", 0, {}},
      {"standalone FTP daemon", 0, {}},
  };
  for (const UptimeCase& c : cases) {
    SCOPED_TRACE(c.line);
    // No row expects a negative uptime, so a value left unassigned by the lambda fails the check
    // below instead of passing for the zero of an unmatched line.
    double seconds = -1;
    EXPECT_THAT(Traced([&](log::TraceBatch& trace) { seconds = calculateUptime(c.line, trace); }),
                ElementsAreArray(c.trace));
    // Comparing doubles exactly is fine here, since every expected sum is a whole number of
    // seconds that a double holds without rounding.
    EXPECT_EQ(seconds, c.seconds);
  }
}

struct NumberCase {
  std::string text;
  std::string separator;
  double number;
  std::vector<std::string> trace;
};

// The text is split at every separator, so runs of blanks give empty elements but do not move the
// count from the end: "-  3 users" still has "3" second to last. A trailing blank does move it, as
// the last element is then empty and "users" is read instead.
TEST(ExtractNumber, ReadsTheSecondToLastElement) {
  // An unreadable element gives 0 and one trace line that quotes the element, not the whole text.
  // Overflow is treated the same way, so "1e999" gives 0 and not infinity, while underflow to zero
  // counts as a successful reading and traces nothing.
  const std::vector<NumberCase> cases = {
      {"Service class                      -  3 users", " ", 3, {}},
      {"Service class                      -   1 user", " ", 1, {}},
      {"Service class internal             -   2 users", " ", 2, {}},
      {"Service class - -2.5e1 users", " ", -25, {}},
      {"Service class - .5 users", " ", 0.5, {}},
      {"Service class - 5. users", " ", 5, {}},
      {"Service class - 1e-400 users", " ", 0, {}},  // underflow rounds to zero, no error
      {"a,7,b", ",", 7, {}},
      {"Service class - 3 users ",
       " ",
       0,
       {R"(Failed to extract number from string: parsing "users": invalid syntax)"}},
      {"Service class - 1e999 users",
       " ",
       0,
       {R"(Failed to extract number from string: parsing "1e999": value out of range)"}},
      // Decimal notation only.
      {"Service class - inf users",
       " ",
       0,
       {R"(Failed to extract number from string: parsing "inf": invalid syntax)"}},
      {"Service class - 0x10 users",
       " ",
       0,
       {R"(Failed to extract number from string: parsing "0x10": invalid syntax)"}},
      {"Service class - 1_000 users",
       " ",
       0,
       {R"(Failed to extract number from string: parsing "1_000": invalid syntax)"}},
      {"Service class",
       " ",
       0,
       {R"(Failed to extract number from string: parsing "Service": invalid syntax)"}},
  };
  for (const NumberCase& c : cases) {
    SCOPED_TRACE(c.text);
    // Failure returns 0, so the start value must be something else, and no row expects -1.
    double number = -1;
    EXPECT_THAT(
        Traced([&](log::TraceBatch& trace) { number = extractNumber(c.text, c.separator, trace); }),
        ElementsAreArray(c.trace));
    EXPECT_EQ(number, c.number);
  }
}

TEST(FormatSession, PrintsEveryFieldByName) {
  session record{4711, "anna", 5 * kMinute, 2 * kMinute, 0, "idle", ""};
  EXPECT_EQ(FormatSession(record),
            "{PID:4711 User:anna BeganSession:5m0s BeganIdle:2m0s Progress:0 Command:idle "
            "Argument:}");
  EXPECT_EQ(FormatSession(session{}),
            "{PID:0 User: BeganSession:0s BeganIdle:0s Progress:0 Command: Argument:}");
  // Texts are printed without quotes or escapes, so the blanks in "a b" and "RETR /pub/big" run
  // into the field names around them. Durations keep their fraction (1500 ms prints as 1.5s) and a
  // negative PID keeps its sign.
  EXPECT_EQ(
      FormatSession(session{-1, "a b", 1500 * kMillisecond, 0, 42, "RETR /pub/big", "file.iso"}),
      "{PID:-1 User:a b BeganSession:1.5s BeganIdle:0s Progress:42 Command:RETR /pub/big "
      "Argument:file.iso}");
}

struct SessionCase {
  std::string line;
  // An empty record here stands for a line that no shape fits; ReadSession then returns every
  // field at its default, the PID included.
  session record;
  std::vector<std::string> trace;  // the parseUptime lines, in group order
};

const auto s = [](Duration d) { return d * kSecond; };
// m(80) is 80 minutes, which the trace prints as 1h20m0s and 4800 seconds.
const auto m = [](Duration d) { return d * kMinute; };

// Every session line of the tables below, for the comparison with the regular-expression form.
std::vector<SessionCase> SessionTable() {
  // The number of trace lines follows the shape: two for idle (session time, then idle time), one
  // for the other shapes, none when nothing fits. An idle time that cannot be read still traces
  // its line, with zero. A PID too large for 64 signed bits is held at the maximum, so twenty
  // nines become 9223372036854775807 and the rest of the line is read as usual.
  return {
      {"12345 alice    [ 5m]  2m idle",
       {12345, "alice", m(5), m(2), 0, "idle", ""},
       {"Parsed uptime: 5m0s -> 300 seconds", "Parsed uptime: 2m0s -> 120 seconds"}},
      {"12346 bob      [ 0m]  (authenticating)",
       {12346, "bob", 0, 0, 0, "(authenticating)", ""},
       {"Parsed uptime: 0s -> 0 seconds"}},
      {"12347 carol    [1h20m] (n/a) STOR upload.bin",
       {12347, "carol", m(80), 0, 0, "STOR", "upload.bin"},
       {"Parsed uptime: 1h20m0s -> 4800 seconds"}},
      // The command is the first word after the marker; the argument is the rest.
      {"12348 dave     [12m] (42%) RETR /pub/big file.iso",
       {12348, "dave", m(12), 0, 42, "RETR", "/pub/big file.iso"},
       {"Parsed uptime: 12m0s -> 720 seconds"}},
      {"12349 erin     [3m] (n/a) LIST",
       {12349, "erin", m(3), 0, 0, "LIST", ""},
       {"Parsed uptime: 3m0s -> 180 seconds"}},
      {" 7336 labuser  [  0m5s] (n/a) NLST ",
       {7336, "labuser", s(5), 0, 0, "NLST", ""},
       {"Parsed uptime: 5s -> 5 seconds"}},
      // ftpwho pads the percentage inside the parentheses.
      {" 6854 labuser  [  0m3s] (  5%) RETR download-1.bin",
       {6854, "labuser", s(3), 0, 5, "RETR", "download-1.bin"},
       {"Parsed uptime: 3s -> 3 seconds"}},
      {" 7195 labuser  [  0m4s] ( 39%) RETR download-1.bin",
       {7195, "labuser", s(4), 0, 39, "RETR", "download-1.bin"},
       {"Parsed uptime: 4s -> 4 seconds"}},
      {" 7840 lab.longusername [  0m5s]   0m5s idle",
       {7840, "lab.longusername", s(5), s(5), 0, "idle", ""},
       {"Parsed uptime: 5s -> 5 seconds", "Parsed uptime: 5s -> 5 seconds"}},
      {" 7823 labuser  [1000h0m] 1000h0m idle",
       {7823, "labuser", 1000 * kHour, 1000 * kHour, 0, "idle", ""},
       {"Parsed uptime: 1000h0m0s -> 3600000 seconds",
        "Parsed uptime: 1000h0m0s -> 3600000 seconds"}},
      {"   42 x [1m] (n/a) STOR f",
       {42, "x", m(1), 0, 0, "STOR", "f"},
       {"Parsed uptime: 1m0s -> 60 seconds"}},
      {"99999999999999999999 x [1m] (n/a) STOR f",
       {9223372036854775807, "x", m(1), 0, 0, "STOR", "f"},
       {"Parsed uptime: 1m0s -> 60 seconds"}},
      // Unicode white space at a group's edge is trimmed away, white space inside stays; the
      // command word ends at ASCII white space only, where ftpwho puts it.
      {"12 anna\u00a0 [1m] (n/a) STOR\u2003x f",
       {12, "anna", m(1), 0, 0, "STOR\u2003x", "f"},
       {"Parsed uptime: 1m0s -> 60 seconds"}},
      // Real names that look like other kinds: what follows the session time decides.
      {" 7578 labuser  [  0m5s] (n/a) STOR upload-idle",
       {7578, "labuser", s(5), 0, 0, "STOR", "upload-idle"},
       {"Parsed uptime: 5s -> 5 seconds"}},
      {" 7624 labuser  [  0m4s] (n/a) STOR (authenticating)",
       {7624, "labuser", s(4), 0, 0, "STOR", "(authenticating)"},
       {"Parsed uptime: 4s -> 4 seconds"}},
      {" 7691 labuser  [  0m3s] (n/a) STOR a (n/a) b",
       {7691, "labuser", s(3), 0, 0, "STOR", "a (n/a) b"},
       {"Parsed uptime: 3s -> 3 seconds"}},
      {" 7720 labuser  [  0m3s] (n/a) STOR [1m]",
       {7720, "labuser", s(3), 0, 0, "STOR", "[1m]"},
       {"Parsed uptime: 3s -> 3 seconds"}},
      // A file name that repeats the session time: the first "]" closes it.
      {" 7721 labuser  [  0m3s] (n/a) STOR x] (n/a) EVIL y",
       {7721, "labuser", s(3), 0, 0, "STOR", "x] (n/a) EVIL y"},
       {"Parsed uptime: 3s -> 3 seconds"}},
      {" 7722 labuser  [  0m3s] (  7%) RETR a [0m1s] 0m1s idle",
       {7722, "labuser", s(3), 0, 7, "RETR", "a [0m1s] 0m1s idle"},
       {"Parsed uptime: 3s -> 3 seconds"}},
      // ProFTPD's SFTP module records two-word commands for scp transfers.
      {" 7723 labuser  [  0m3s] (  0%) scp upload /home/labuser/up.bin",
       {7723, "labuser", s(3), 0, 0, "scp upload", "/home/labuser/up.bin"},
       {"Parsed uptime: 3s -> 3 seconds"}},
      {" 7724 labuser  [  0m3s] ( 40%) scp download /srv/my file.iso",
       {7724, "labuser", s(3), 0, 40, "scp download", "/srv/my file.iso"},
       {"Parsed uptime: 3s -> 3 seconds"}},
      {" 7725 labuser  [  0m3s] (n/a) scp download",
       {7725, "labuser", s(3), 0, 0, "scp download", ""},
       {"Parsed uptime: 3s -> 3 seconds"}},
      {" 7726 labuser  [  0m3s] (n/a) scp downloads x",
       {7726, "labuser", s(3), 0, 0, "scp", "downloads x"},
       {"Parsed uptime: 3s -> 3 seconds"}},
      {" 7727 labuser  [  0m3s] (n/a) scp  upload x",
       {7727, "labuser", s(3), 0, 0, "scp", "upload x"},
       {"Parsed uptime: 3s -> 3 seconds"}},
      // A bracket in a user name is no session time unless white space stands before it.
      {"   43 a[b]     [  0m2s]   0m1s idle",
       {43, "a[b]", s(2), s(1), 0, "idle", ""},
       {"Parsed uptime: 2s -> 2 seconds", "Parsed uptime: 1s -> 1 seconds"}},
      // No shape fits: the empty record and no trace line.
      {"12345 alice    [ 5m]  2m idle ", {}, {}},
      {"12346 bob      [ 0m]  (authenticating) ", {}, {}},
      {"12348 dave     [12m] (42 %) RETR file.iso", {}, {}},
      {"12349 erin     [3m] (n/a)", {}, {}},
      {"12349 erin     [3m] (n/a) ", {}, {}},
      {"12349 erin     [3m] (n/a)STOR f", {}, {}},
      {"12350 fred     [3m]", {}, {}},
      {"12350 fred     [] (n/a) STOR f", {}, {}},
      {"12350 fred     [3m] STOR f", {}, {}},
      {"12351 gina     [3m]  idle", {}, {}},
      {"12351 gina     [3m]idle", {}, {}},
      // Idle times with blanks inside, or none at all: idle, the time unreadable and so zero.
      {"12345 alice    [ 5m]  2m 3m idle",
       {12345, "alice", m(5), 0, 0, "idle", ""},
       {"Parsed uptime: 5m0s -> 300 seconds", "Parsed uptime: 0s -> 0 seconds"}},
      {" 7840 lab [5m] 1h 2m idle",
       {7840, "lab", m(5), 0, 0, "idle", ""},
       {"Parsed uptime: 5m0s -> 300 seconds", "Parsed uptime: 0s -> 0 seconds"}},
      {" 7840 lab [5m]   idle",
       {7840, "lab", m(5), 0, 0, "idle", ""},
       {"Parsed uptime: 5m0s -> 300 seconds", "Parsed uptime: 0s -> 0 seconds"}},
      // A user name with brackets: when nothing fits after the first "]", the next one closes
      // the session time.
      {" 7841 lab [x] [5m] (n/a) RETR f",
       {7841, "lab [x]", m(5), 0, 0, "RETR", "f"},
       {"Parsed uptime: 5m0s -> 300 seconds"}},
      {" 7842 lab [x] y [z] [1m] (  3%) STOR a b",
       {7842, "lab [x] y [z]", m(1), 0, 3, "STOR", "a b"},
       {"Parsed uptime: 1m0s -> 60 seconds"}},
      {"12350 fred     [3m] STOR x [1m] (n/a) EVIL f",
       {12350, "fred     [3m] STOR x", m(1), 0, 0, "EVIL", "f"},
       {"Parsed uptime: 1m0s -> 60 seconds"}},
      {" 7843 lab [x] [5m] (n/a)", {}, {}},
  };
}

// Each line is read with the shape that what follows its session time fits.
TEST(ReadSession, ReadsSessionLinesWithTheShapeThatFits) {
  for (const SessionCase& c : SessionTable()) {
    SCOPED_TRACE(c.line);
    session record;
    EXPECT_THAT(Traced([&](log::TraceBatch& trace) { record = ReadSession(c.line, trace); }),
                ElementsAreArray(c.trace));
    // The formatted text comes first because its difference is easy to read in a failure. The
    // comparison of the records decides, since fields with blanks inside can run together in the
    // text.
    EXPECT_EQ(FormatSession(record), FormatSession(c.record));
    EXPECT_EQ(record, c.record);
  }
}

// Every line of every real capture, and of the tables here, reads the same in one pass as with
// the regular expressions: kind, uptime texts and session fields.
TEST(ScanSession, AgreesWithTheRegularExpressionForm) {
  // Owns its strings, because the views that SplitLines returns point into a report that lives for
  // only one turn of the loop below.
  std::vector<std::string> lines;
  for (const SessionCase& c : SessionTable()) lines.push_back(c.line);
  const std::string captures = std::string(QM_FIXTURES_DIR) + "/ftpwho";
  int capture_lines = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(captures)) {
    if (entry.path().extension() != ".txt") continue;
    const std::string report = testing::ReadFile(entry.path());
    for (std::string_view line : SplitLines(report)) {
      lines.emplace_back(line);
      ++capture_lines;
    }
  }
  // Without this floor a fixture tree that is empty or holds no .txt files would leave only the
  // table lines to compare, and the test would still pass.
  ASSERT_GT(capture_lines, 100);
  const std::string kDaemon = "standalone FTP daemon [1234], up for";
  // The tails lie around the edges of the uptime pattern. "  hrs 4 min" matches with empty hours,
  // three blanks before "3 hrs" fit no reading, and "0 min x" matches because nothing ties the
  // pattern to the end of the line.
  for (const char* tail :
       {" 2 days, 3 hrs 4 min", "  3 hrs 4 min", " 7 min", " 2 days,  min", " 1 day, 3 hrs 4 min",
        "   3 hrs 4 min", "  hrs 4 min", " 3 weeks", " 1 day,  1 hr 00 min", " 1 day, 0 min x"}) {
    lines.push_back(kDaemon + tail);
    // The first daemon text has no digits in its brackets and cannot match, so both forms have to
    // search on and find the second one. This catches a reader that gives up after the first
    // occurrence.
    lines.push_back("standalone FTP daemon [x] " + kDaemon + tail);
  }
  for (const std::string& line : lines) {
    SCOPED_TRACE(qm::Quote(line));
    // ClassifyLine may stop at an earlier rule, yet this equality holds: the texts of the other
    // kinds start with a letter, so no line of theirs can also start with digits and a blank once
    // trimmed.
    EXPECT_EQ(ClassifyLine(line) == LineKind::kSession, reference::IsSessionLine(line));
    EXPECT_EQ(ScanUptime(line), reference::ScanUptime(line));
    // Both scanners run on every line, whatever its kind, so they must also agree on the lines
    // that neither can read and return equal empty results there.
    EXPECT_EQ(ScanSession(line), reference::ScanSession(line));
  }
}

// Session lines whose file names once decided the state: the command is the first word after
// the marker whatever the name holds, and a command without argument is read too.
struct SoundStateCase {
  // Becomes the last part of the test's name, so it must be unique among the rows and hold only
  // letters, digits and underscores.
  std::string name;
  std::string after_time;    // what ftpwho writes after "[  0m5s] "
  std::string state_before;  // the state read when the line's ending chose the pattern
  std::string command;
  std::string argument;
  // Rows with "(n/a)" leave this out, as their progress is zero; a row with a percentage has to
  // give it.
  std::int64_t progress = 0;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// SoundStateCase. PrintToString quotes the text, which makes the trailing blank of "(n/a) STOU "
// visible in a failure message.
void PrintTo(const SoundStateCase& c, std::ostream* os) {
  *os << c.name << ": " << ::testing::PrintToString(c.after_time);
}

class SoundState : public ::testing::TestWithParam<SoundStateCase> {};

TEST_P(SoundState, IsTheFtpCommand) {
  const SoundStateCase& c = GetParam();
  // Everything up to the session time is the same for all rows, so a difference in the result can
  // only come from what follows it.
  const std::string line = " 7578 labuser  [  0m5s] " + c.after_time;
  session record;
  // A single trace line is part of the proof: an idle reading would convert a second time and
  // trace it too. That matters for "(n/a) STOR holiday idle", which also fits the idle shape from
  // the same bracket.
  EXPECT_THAT(Traced([&](log::TraceBatch& trace) { record = ReadSession(line, trace); }),
              ElementsAreArray({"Parsed uptime: 5s -> 5 seconds"}));
  EXPECT_EQ(record, (session{7578, "labuser", 5 * kSecond, 0, c.progress, c.command, c.argument}))
      << FormatSession(record);
  // Keeps each row meaningful, as a row whose command equals the former state would show no
  // difference. Where the former state is empty, it requires that a command was read at all.
  EXPECT_NE(record.Command, c.state_before);
}

// In the rows without an argument the blank after the command falls to the argument, which trims
// to empty; the command itself is still found.
INSTANTIATE_TEST_SUITE_P(
    FileNames, SoundState,
    ::testing::Values(SoundStateCase{"BlanksInAStoredName", "(n/a) STOR my secret file.bin",
                                     "STOR my secret", "STOR", "my secret file.bin"},
                      SoundStateCase{"BlanksInARetrievedName", "(  5%) RETR a b c d.bin",
                                     "RETR a b c", "RETR", "a b c d.bin", 5},
                      SoundStateCase{"StouWithoutArgument", "(n/a) STOU ", "", "STOU", ""},
                      SoundStateCase{"NlstWithoutArgument", "(n/a) NLST ", "", "NLST", ""},
                      SoundStateCase{"MlsdWithoutArgument", "(n/a) MLSD ", "", "MLSD", ""},
                      SoundStateCase{"NameEndingInIdle", "(n/a) STOR upload-idle", "upload-idle",
                                     "STOR", "upload-idle"},
                      SoundStateCase{"NameThatIsTheAuthenticatingMarker",
                                     "(n/a) STOR (authenticating)", "(n/a) STOR (authenticating)",
                                     "STOR", "(authenticating)"},
                      SoundStateCase{"NameWhoseLastWordIsIdle", "(n/a) STOR holiday idle", "idle",
                                     "STOR", "holiday idle"}),
    [](const ::testing::TestParamInfo<SoundStateCase>& info) { return info.param.name; });

// Every byte but the line feed is a character to the patterns, invalid UTF-8 included.
TEST(ReadSession, KeepsBytesThatAreNotUtf8) {
  // The literals are split because a hex escape takes every hex digit that follows it. "\xff"
  // joined to "er" would swallow the "e", and "\xfe" would swallow the "b"; the "O" after "\xc3"
  // is no hex digit, so that one needs no split.
  const std::string line =
      "12 us\xff"
      "er [1m] (n/a) ST\xc3OR a\xfe"
      "b";
  session record;
  // Only the texts matter in this test, so the trace lines are dropped.
  Traced([&](log::TraceBatch& trace) { record = ReadSession(line, trace); });
  EXPECT_EQ(record.User,
            "us\xff"
            "er");
  EXPECT_EQ(record.Command, "ST\xc3OR");
  EXPECT_EQ(record.Argument,
            "a\xfe"
            "b");
}

// A text that does not read as a duration is tried again as one whose last number is minutes: "5"
// becomes 5m, and "2h30" becomes 2h30m, which is 150 minutes or 9000 seconds. If that fails as
// well the result is zero.
TEST(ParseUptime, ReadsDurationsAndBareMinutes) {
  struct Case {
    std::string text;
    Duration duration;
    std::string trace;
  };
  // Rounding touches only the seconds in the trace; the returned duration stays exact. Halves go
  // to the even neighbour, so 1.5 gives 2, 2.5 gives 2 as well, and 500ms gives 0. A zero in the
  // trace therefore does not tell a short duration from an unreadable text, though the printed
  // duration before the arrow separates 500ms from 0s.
  const std::vector<Case> cases = {
      {"5m", 5 * kMinute, "Parsed uptime: 5m0s -> 300 seconds"},
      {"1h20m", 80 * kMinute, "Parsed uptime: 1h20m0s -> 4800 seconds"},
      {"0m3s", 3 * kSecond, "Parsed uptime: 3s -> 3 seconds"},
      {"5", 5 * kMinute, "Parsed uptime: 5m0s -> 300 seconds"},
      {"2h30", 150 * kMinute, "Parsed uptime: 2h30m0s -> 9000 seconds"},
      {"-5", -5 * kMinute, "Parsed uptime: -5m0s -> -300 seconds"},
      // Whole seconds round half to even.
      {"1.5s", 1500 * kMillisecond, "Parsed uptime: 1.5s -> 2 seconds"},
      {"2.5s", 2500 * kMillisecond, "Parsed uptime: 2.5s -> 2 seconds"},
      {"500ms", 500 * kMillisecond, "Parsed uptime: 500ms -> 0 seconds"},
      // Both readings fail: zero, traced all the same.
      {"-", 0, "Parsed uptime: 0s -> 0 seconds"},
      {"", 0, "Parsed uptime: 0s -> 0 seconds"},
      {"(n/a) STOR", 0, "Parsed uptime: 0s -> 0 seconds"},
      {"3000000h", 0, "Parsed uptime: 0s -> 0 seconds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Several rows expect zero, so the start value is one that no row expects; the only negative
    // result here is minus five minutes.
    Duration d = -1;
    EXPECT_THAT(Traced([&](log::TraceBatch& trace) { d = parseUptime(c.text, trace); }),
                ElementsAreArray({c.trace}));
    EXPECT_EQ(d, c.duration);
  }
}

}  // namespace
}  // namespace qm::collector
