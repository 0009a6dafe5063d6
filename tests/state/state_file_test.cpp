// The state file's text: what is written reads back exactly, and what a crash, an editor or a
// forger leaves in it is refused by section, with the others still used.
#include "state/state_file.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "state/fingerprint.h"
#include "support/case_name.h"

namespace qm::state {
namespace {

constexpr std::string_view kHeader = "quay_meter state 1\n";

// A section closed by the hash of its text, as the encoder closes one: whatever a test puts in
// its body looks sound to the hash, so only the range checks stand between it and a reader.
std::string Section(std::string_view key, std::string_view body) {
  const std::string text = fmt::format("log {}\n{}", key, body);
  return fmt::format("{}end {:016x}\n", text, Fingerprint(text));
}

constexpr std::string_view kFile = "file 2049 131 500 0 256 1111111111111111 64 2222222222222222\n";

// A sound body; file and extra replace its file line and add lines after its counts.
std::string Body(std::string_view file = kFile, std::string_view extra = "") {
  return fmt::format(
      "path 00000000000000aa\nat_end 0\ncurrent 1\n{}count proftpd_deletions_total 3\n"
      "sum proftpd_transfer_duration_seconds_sum.upload 1.5\n{}",
      file, extra);
}

std::vector<std::string> Keys(const LogStates& logs) {
  std::vector<std::string> keys;
  for (const auto& [key, log] : logs) keys.push_back(key);
  return keys;
}

using Refused = std::map<std::string, std::string, std::less<>>;

LogStates TwoLogs() {
  LogState transfer;
  transfer.pathHash = Fingerprint("/var/log/proftpd/xferlog");
  transfer.mark.openAtEnd = false;
  transfer.mark.hasCurrent = true;
  transfer.mark.files = {
      FileMark{.dev = 2049,
               .ino = 1234567,
               .offset = 123456,
               .skipping = false,
               .headBytes = 256,
               .headHash = 0x0123456789abcdef,
               .tailBytes = 64,
               .tailHash = 0xfedcba9876543210},
      // An old file, held at the start of a line not complete yet: its first bytes known reach
      // past the position.
      FileMark{.dev = std::numeric_limits<std::uint64_t>::max(),
               .ino = 7,
               .offset = 10,
               .skipping = true,
               .headBytes = 14,
               .headHash = 0,
               .tailBytes = 10,
               .tailHash = 0xffffffffffffffff},
  };
  transfer.counts.Set("proftpd_deletions_total", 3);
  transfer.counts.Set("proftpd_uploads_total", std::uint64_t{1} << 62);
  transfer.counts.SetSum("proftpd_transfer_duration_seconds_sum.upload", 0.1 + 0.2);
  transfer.counts.SetSum("proftpd_transfer_duration_seconds_sum.download", 1e-7 / 3);
  transfer.counts.SetSum("proftpd_transfer_bytes_sum", 123456789.123456789);

  LogState system;
  system.pathHash = Fingerprint("/var/log/proftpd/proftpd.log");
  system.mark.openAtEnd = true;
  system.mark.hasCurrent = false;
  system.counts.Set("proftpd_logins_total", 0);
  return {{"transfer_log", transfer}, {"system_log", system}};
}

TEST(StateFileTest, TwoLogsReadBackExactlyWithTheirSumsBitForBit) {
  const LogStates logs = TwoLogs();
  const DecodedState decoded = DecodeState(EncodeState(logs));
  EXPECT_EQ(decoded.problem, "");
  EXPECT_TRUE(decoded.refused.empty());
  EXPECT_EQ(decoded.logs, logs);
  // == on doubles would also take a sum that came back as its neighbour for a different value
  // only by luck; the bits say it is the same one.
  for (const auto& [key, log] : logs) {
    ASSERT_TRUE(decoded.logs.contains(key));
    for (const auto& [name, value] : log.counts.sums()) {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(decoded.logs.at(key).counts.Sum(name)),
                std::bit_cast<std::uint64_t>(value))
          << key << " " << name;
    }
  }
}

TEST(StateFileTest, NoLogsIsTheHeaderAlone) {
  EXPECT_EQ(EncodeState({}), kHeader);
  const DecodedState decoded = DecodeState(kHeader);
  EXPECT_EQ(decoded.problem, "");
  EXPECT_TRUE(decoded.logs.empty());
  EXPECT_TRUE(decoded.refused.empty());
}

// Whole files, and how their sections stand to each other.
struct FileCase {
  std::string name;
  std::string text;
  std::string problem;  // why the whole file is refused; empty when its sections were read
  std::vector<std::string> kept;
  Refused refused;
};

void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

class StateFileWholeTest : public ::testing::TestWithParam<FileCase> {};

TEST_P(StateFileWholeTest, KeepsAndRefusesExactlyTheseSections) {
  const FileCase& c = GetParam();
  const DecodedState decoded = DecodeState(c.text);
  EXPECT_EQ(decoded.problem, c.problem);
  EXPECT_EQ(Keys(decoded.logs), c.kept);
  EXPECT_EQ(decoded.refused, c.refused);
}

const std::string kDamaged = "its section is damaged (its hash does not match)";
const std::string kCutOff = "its section is cut off";
const std::string kTwice = "it is in the file twice";
const std::string kNotOurs = "it is not a state file of quay_meter";

// The transfer log's section with its count changed after the hash was taken.
std::string Altered(std::string_view key) {
  std::string section = Section(key, Body());
  section.replace(section.find("deletions_total 3"), 17, "deletions_total 9");
  return section;
}

INSTANTIATE_TEST_SUITE_P(
    Files, StateFileWholeTest,
    ::testing::Values(
        FileCase{"empty", "", "it is empty", {}, {}},
        FileCase{"not ours",
                 "# some other program's state\n" + Section("transfer_log", Body()),
                 kNotOurs,
                 {},
                 {}},
        FileCase{"our name without a version", "quay_meter state \n", kNotOurs, {}, {}},
        FileCase{"version 0",
                 "quay_meter state 0\n" + Section("transfer_log", Body()),
                 kNotOurs,
                 {},
                 {}},
        FileCase{"version with a sign", "quay_meter state +1\n", kNotOurs, {}, {}},
        FileCase{"version followed by more", "quay_meter state 1 beta\n", kNotOurs, {}, {}},
        FileCase{"newer version",
                 "quay_meter state 2\n" + Section("transfer_log", Body()),
                 "it is of a newer format (2) than this version reads (1)",
                 {},
                 {}},
        FileCase{"header without its newline", "quay_meter state 1", "", {}, {}},
        FileCase{"count altered after the hash",
                 std::string(kHeader) + Altered("transfer_log") + Section("system_log", Body()),
                 "",
                 {"system_log"},
                 {{"transfer_log", kDamaged}}},
        FileCase{"sound section after an altered one",
                 std::string(kHeader) + Section("system_log", Body()) + Altered("transfer_log"),
                 "",
                 {"system_log"},
                 {{"transfer_log", kDamaged}}},
        // The hash covers the key: a section moved to another log is not taken by it.
        FileCase{"key changed after the hash",
                 std::string(kHeader) + "log system_log" +
                     Section("transfer_log", Body()).substr(std::string("log transfer_log").size()),
                 "",
                 {},
                 {{"system_log", kDamaged}}},
        FileCase{"end line without a hash",
                 std::string(kHeader) + "log transfer_log\n" + Body() + "end\n" +
                     Section("system_log", Body()),
                 "",
                 {"system_log"},
                 {{"transfer_log", kCutOff}}},
        FileCase{"end line with a hash that is not hex",
                 std::string(kHeader) + "log transfer_log\n" + Body() + "end zz\n" +
                     Section("system_log", Body()),
                 "",
                 {"system_log"},
                 {{"transfer_log", kDamaged}}},
        FileCase{
            "section without its end line before another",
            std::string(kHeader) + "log transfer_log\n" + Body() + Section("system_log", Body()),
            "",
            {"system_log"},
            {{"transfer_log", kCutOff}}},
        FileCase{"log section twice",
                 std::string(kHeader) + Section("transfer_log", Body()) +
                     Section("system_log", Body()) + Section("transfer_log", Body()),
                 "",
                 {"system_log"},
                 {{"transfer_log", kTwice}}},
        FileCase{"log section three times",
                 std::string(kHeader) + Section("transfer_log", Body()) +
                     Section("transfer_log", Body()) + Section("transfer_log", Body()),
                 "",
                 {},
                 {{"transfer_log", kTwice}}},
        FileCase{"log section twice the first one damaged",
                 std::string(kHeader) + Altered("transfer_log") + Section("transfer_log", Body()),
                 "",
                 {},
                 {{"transfer_log", kTwice}}}),
    test_support::NameField());

// One log's section made to look sound (its hash recomputed) with one value out of what a reader
// may trust, beside a sound section of another log, which is still used.
struct ValueCase {
  std::string name;
  std::string body;  // of the transfer log's section
  std::string why;   // empty: the section is sound, at the edge of its range
};

void PrintTo(const ValueCase& c, std::ostream* os) { *os << c.name; }

class StateFileValueTest : public ::testing::TestWithParam<ValueCase> {};

TEST_P(StateFileValueTest, OnlyTheSectionOutOfRangeIsRefused) {
  const ValueCase& c = GetParam();
  const DecodedState decoded = DecodeState(std::string(kHeader) + Section("transfer_log", c.body) +
                                           Section("system_log", Body()));
  EXPECT_EQ(decoded.problem, "");
  if (c.why.empty()) {
    EXPECT_EQ(Keys(decoded.logs), (std::vector<std::string>{"system_log", "transfer_log"}));
    EXPECT_TRUE(decoded.refused.empty()) << decoded.refused.begin()->second;
  } else {
    EXPECT_EQ(Keys(decoded.logs), std::vector<std::string>{"system_log"});
    EXPECT_EQ(decoded.refused, (Refused{{"transfer_log", c.why}}));
  }
}

std::string FileLine(std::string_view offset, std::string_view headBytes = "256",
                     std::string_view tailBytes = "64", std::string_view skipping = "0") {
  return fmt::format("file 2049 131 {} {} {} 1111111111111111 {} 2222222222222222\n", offset,
                     skipping, headBytes, tailBytes);
}

std::string Files(int count) {
  std::string files;
  for (int i = 0; i < count; ++i) files += kFile;
  return files;
}

const std::string kPosition = "a file's position is out of range";
const std::string kUnknown = "it holds a line of no known kind";
const std::string kCount = "count proftpd_deletions_total is out of range";
const std::string kSum = "sum proftpd_transfer_duration_seconds_sum.upload is out of range";

std::string WithCount(std::string_view value) {
  return fmt::format(
      "path 00000000000000aa\nat_end 0\ncurrent 1\n{}count proftpd_deletions_total {}\n", kFile,
      value);
}

std::string WithSum(std::string_view value) {
  return fmt::format(
      "path 00000000000000aa\nat_end 0\ncurrent 1\n{}"
      "sum proftpd_transfer_duration_seconds_sum.upload {}\n",
      kFile, value);
}

INSTANTIATE_TEST_SUITE_P(
    Values, StateFileValueTest,
    ::testing::Values(
        ValueCase{"sound", Body(), ""},
        ValueCase{"offset at the largest file offset", Body(FileLine("9223372036854775807")), ""},
        ValueCase{"offset past the largest file offset", Body(FileLine("9223372036854775808")),
                  kPosition},
        ValueCase{"offset at 2 to the 64", Body(FileLine("18446744073709551616")), kPosition},
        ValueCase{"negative offset", Body(FileLine("-1", "0", "0")), kPosition},
        ValueCase{"offset with a plus sign", Body(FileLine("+500")), kPosition},
        ValueCase{"negative device",
                  Body("file -1 131 500 0 256 1111111111111111 64 2222222222222222\n"), kPosition},
        ValueCase{"negative inode",
                  Body("file 2049 -131 500 0 256 1111111111111111 64 2222222222222222\n"),
                  kPosition},
        ValueCase{"hash that is not hex",
                  Body("file 2049 131 500 0 256 111111111111111g 64 2222222222222222\n"),
                  kPosition},
        ValueCase{"hash wider than 64 bits",
                  Body("file 2049 131 500 0 256 11111111111111111 64 2222222222222222\n"),
                  kPosition},
        ValueCase{"file line missing a word", Body("file 2049 131 500 0 256 1111111111111111 64\n"),
                  kPosition},
        ValueCase{"skipping neither 0 nor 1", Body(FileLine("500", "256", "64", "2")), kPosition},
        ValueCase{"head bytes at 256", Body(FileLine("500", "256")), ""},
        ValueCase{"head bytes over 256", Body(FileLine("500", "257")), kPosition},
        // A line not complete at the mark: its first bytes are known past its start.
        ValueCase{"head bytes past the offset", Body(FileLine("10", "200", "10")), ""},
        ValueCase{"tail bytes at 64", Body(FileLine("500", "256", "64")), ""},
        ValueCase{"tail bytes over 64", Body(FileLine("500", "256", "65")), kPosition},
        ValueCase{"tail bytes at the offset", Body(FileLine("10", "10", "10")), ""},
        ValueCase{"tail bytes over the offset", Body(FileLine("10", "10", "11")), kPosition},
        ValueCase{"sixteen files", Body(Files(16)), ""},
        ValueCase{"seventeen files", Body(Files(17)), "it holds too many files"},
        ValueCase{"count at 2 to the 62", WithCount("4611686018427387904"), ""},
        ValueCase{"count past 2 to the 62", WithCount("4611686018427387905"), kCount},
        ValueCase{"count at the largest uint64", WithCount("18446744073709551615"), kCount},
        ValueCase{"count at 2 to the 64 wrapping to 0", WithCount("18446744073709551616"), kCount},
        ValueCase{"negative count", WithCount("-1"), kCount},
        ValueCase{"count with a fraction", WithCount("3.0"), kCount},
        ValueCase{"count in hex", WithCount("0x3"), kCount},
        ValueCase{"count twice", Body(kFile, "count proftpd_deletions_total 4\n"),
                  "count proftpd_deletions_total is twice"},
        ValueCase{"sum twice",
                  Body(kFile, "sum proftpd_transfer_duration_seconds_sum.upload 1.5\n"),
                  "sum proftpd_transfer_duration_seconds_sum.upload is twice"},
        ValueCase{"sum NaN", WithSum("nan"), kSum},
        ValueCase{"sum NaN with a sign", WithSum("-nan"), kSum},
        ValueCase{"sum inf", WithSum("inf"), kSum},
        ValueCase{"sum infinity", WithSum("infinity"), kSum},
        ValueCase{"sum negative inf", WithSum("-inf"), kSum},
        ValueCase{"sum negative", WithSum("-0.5"), kSum},
        ValueCase{"sum beyond a double", WithSum("1e999"), kSum},
        ValueCase{"sum past 2 to the 62", WithSum("1e19"), kSum},
        ValueCase{"sum with a plus sign", WithSum("+1.5"), kSum},
        ValueCase{"sum in exponent form", WithSum("1.5e+03"), ""},
        ValueCase{"line of unknown kind", Body(kFile, "colour blue\n"), kUnknown},
        ValueCase{"empty line", Body(kFile, "\n"), kUnknown},
        ValueCase{"count without a value", Body(kFile, "count proftpd_deletions_total\n"),
                  kUnknown},
        ValueCase{"path twice", Body(kFile, "path 00000000000000bb\n"),
                  "its path line is damaged or there twice"},
        ValueCase{"at end neither 0 nor 1",
                  "path 00000000000000aa\nat_end 2\ncurrent 1\n" + std::string(kFile),
                  "its at_end line is damaged or there twice"},
        ValueCase{"path not hex", "path xyz\nat_end 0\ncurrent 1\n" + std::string(kFile),
                  "its path is damaged"},
        ValueCase{"no path", "at_end 0\ncurrent 1\n" + std::string(kFile),
                  "it lacks its path or position"},
        ValueCase{"no at end", "path 00000000000000aa\ncurrent 1\n" + std::string(kFile),
                  "it lacks its path or position"},
        ValueCase{"current without a file", "path 00000000000000aa\nat_end 0\ncurrent 1\n",
                  "its current file is missing"},
        ValueCase{"no current and no file", "path 00000000000000aa\nat_end 1\ncurrent 0\n", ""}),
    test_support::NameField());

// A crash while the file was written by a writer that does not replace it atomically (or a copy
// cut short) leaves a prefix: every section wholly in it is used, the one it cuts is refused, and
// the ones after the cut are not there at all.
TEST(StateFileTest, CutAtEveryByteKeepsTheWholeSectionsBeforeTheCut) {
  const LogStates logs = TwoLogs();
  const std::string text = EncodeState(logs);
  // Where each section's "log" line ends and where the section ends, in the order written.
  struct Bounds {
    std::string key;
    std::size_t keyEnd;
    std::size_t end;
  };
  std::vector<Bounds> sections;
  for (const auto& [key, log] : logs) {
    const std::size_t start = text.find("log " + key + "\n");
    ASSERT_NE(start, std::string::npos);
    const std::size_t endLine = text.find("\nend ", start);
    ASSERT_NE(endLine, std::string::npos);
    sections.push_back({key, start + 5 + key.size(), text.find('\n', endLine + 1) + 1});
  }
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    SCOPED_TRACE(fmt::format("cut after {} of {} bytes", cut, text.size()));
    const DecodedState decoded = DecodeState(std::string_view(text).substr(0, cut));
    if (cut == 0) {
      EXPECT_EQ(decoded.problem, "it is empty");
      continue;
    }
    if (cut <= std::string_view("quay_meter state ").size()) {
      EXPECT_EQ(decoded.problem, kNotOurs);
      continue;
    }
    EXPECT_EQ(decoded.problem, "");
    LogStates kept;
    Refused refused;
    for (const Bounds& s : sections) {
      if (cut >= s.end) {
        kept.emplace(s.key, logs.at(s.key));
      } else if (cut >= s.keyEnd) {
        refused.emplace(s.key, kCutOff);
      }
      // A cut inside the "log" line leaves no whole key to refuse.
    }
    EXPECT_EQ(decoded.logs, kept);
    EXPECT_EQ(decoded.refused, refused);
  }
}

}  // namespace
}  // namespace qm::state
