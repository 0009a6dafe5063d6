/*
 * Tests the transfer log line reader in three ways: good lines must give the expected transfer,
 * bad lines must give the exact reason text, and a sweep compares it with the plain reader in the
 * reference namespace. The first two are tables of whole lines, many built by Line and
 * AnonymousLine so that only the fields under test differ. The sweep states no expected values: it
 * gives the same bytes to both readers and compares the answers. The tests share no state, and the
 * name in each case becomes part of its test's name.
 */
#include "transfers/xferlog_line.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "transfers/xferlog_reference.h"

namespace qm::transfers {
namespace {

// A line as ProFTPD writes it, with the file name and the two one-letter fields that decide the
// labels put in.
std::string Line(std::string_view name, char direction, char completion,
                 std::string_view size = "1024", std::string_view seconds = "3") {
  // Seconds come before size in the text, the reverse of the argument order: Line("/x", 'o', 'c',
  // "1", "0.25") has 0.25 before the host and 1 after it. The values go in unescaped, so a blank
  // in name becomes a field boundary, which one of the refused cases relies on. The two char
  // arguments are appended to a std::string, so each adds one character and not a number.
  return "Wed Dec 16 14:34:42 2026 " + std::string(seconds) + " 127.0.0.1 " + std::string(size) +
         " " + std::string(name) + " b _ " + direction + " r ftpdemo ftp 0 * " + completion;
}

// An anonymous download of 5000 bytes as ProFTPD writes it: the user name is the password the
// client gave, word for word.
std::string AnonymousLine(std::string_view password, char completion = 'c') {
  // The password lands between the access mode and the service. An empty one therefore leaves two
  // blanks in a row, which is how a line with an empty user name differs from a line that has no
  // user name at all.
  return "Wed Dec 16 14:56:49 2026 2 127.0.0.1 5000 /pub/a.bin b _ o a " + std::string(password) +
         " ftp 0 * " + completion;
}

// The line is an owning string because many cases are built from temporaries, which are gone by
// the time the test body runs.
struct GoodCase {
  // Used as the test's name suffix, so it must be unique within its table and hold only letters,
  // digits and underscores, as googletest demands.
  std::string name;
  std::string line;
  Direction direction;
  Completion completion;
  // Full unsigned 64-bit range: the largest_size case expects 2^64-1.
  std::uint64_t bytes;
  double seconds;
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// GoodCase. Without it a failure would dump the struct's raw bytes instead of the case name.
void PrintTo(const GoodCase& c, std::ostream* os) { *os << c.name; }

class GoodLineTest : public ::testing::TestWithParam<GoodCase> {};

TEST_P(GoodLineTest, ReadsDirectionCompletionSizeAndTime) {
  const GoodCase& c = GetParam();
  const ParsedLine got = ParseXferlogLine(c.line);
  // Stops here on a refusal and prints the reason; comparing the transfer of a refused line would
  // only add misleading failures.
  ASSERT_TRUE(got.ok) << got.reason;
  EXPECT_EQ(got.transfer.direction, c.direction);
  EXPECT_EQ(got.transfer.completion, c.completion);
  EXPECT_EQ(got.transfer.bytes, c.bytes);
  // Allows a few units of rounding, because a fraction may be summed digit by digit: the plain
  // reader gets 0.25 as 2 * 0.1 + 5 * 0.01.
  EXPECT_DOUBLE_EQ(got.transfer.seconds, c.seconds);
}

// Several cases turn on counting fields from both ends. In "r u ftp 1 some one i" the last four
// words are taken as the closing fields, so "u ftp" is left as the user name and the status is
// still i. With the password "a ftp 0 * i" the line ends in "ftp 0 * i ftp 0 * c", and only the
// final c decides the completion. The lambda at the end names each test after its case instead of
// its index.
INSTANTIATE_TEST_SUITE_P(
    Xferlog, GoodLineTest,
    ::testing::Values(
        // Written by ProFTPD 1.3.8 for a DELE and an aborted RETR.
        // A real DELE carries the deleted file's size.
        GoodCase{"proftpd_delete_with_size",
                 "Thu Dec 17 09:15:02 2026 0 127.0.0.1 20971520 /srv/ftp/in/big.bin b _ d r "
                 "ftpdemo ftp 0 * c",
                 Direction::kDelete, Completion::kComplete, 20971520, 0},
        GoodCase{"proftpd_delete",
                 "Wed Dec 16 14:56:49 2026 0 127.0.0.1 200000 /tmp/qm-probe-KyUpS0/home/round.bin "
                 "b _ d r ftpdemo ftp 0 * c",
                 Direction::kDelete, Completion::kComplete, 200000, 0},
        GoodCase{"proftpd_aborted_download",
                 "Wed Dec 16 14:56:50 2026 1 127.0.0.1 65536 "
                 "/tmp/qm-probe-KyUpS0/home/slow/big.bin b _ o r ftpdemo ftp 0 * i",
                 Direction::kDownload, Completion::kIncomplete, 65536, 1},
        GoodCase{"download_complete", Line("/pub/a.bin", 'o', 'c'), Direction::kDownload,
                 Completion::kComplete, 1024, 3},
        GoodCase{"download_incomplete", Line("/pub/a.bin", 'o', 'i', "512"), Direction::kDownload,
                 Completion::kIncomplete, 512, 3},
        GoodCase{"upload_complete", Line("/in/b.bin", 'i', 'c'), Direction::kUpload,
                 Completion::kComplete, 1024, 3},
        GoodCase{"upload_incomplete", Line("/in/b.bin", 'i', 'i', "0", "0"), Direction::kUpload,
                 Completion::kIncomplete, 0, 0},
        GoodCase{"delete_complete", Line("/in/old.bin", 'd', 'c'), Direction::kDelete,
                 Completion::kComplete, 1024, 3},
        GoodCase{"delete_incomplete", Line("/in/old.bin", 'd', 'i'), Direction::kDelete,
                 Completion::kIncomplete, 1024, 3},
        // ProFTPD writes a file name's blanks as '_': what looks like fields in it is not.
        GoodCase{"file_name_with_blanks_as_proftpd_writes_it",
                 Line("/pub/my_report__2024_b___i_r_x_ftp_0_*_i.pdf", 'o', 'c'),
                 Direction::kDownload, Completion::kComplete, 1024, 3},
        GoodCase{"idle_in_file_name", Line("/pub/idle_idle.txt", 'i', 'c'), Direction::kUpload,
                 Completion::kComplete, 1024, 3},
        GoodCase{"file_name_of_digits", Line("2026_1_2_3", 'o', 'c'), Direction::kDownload,
                 Completion::kComplete, 1024, 3},
        GoodCase{"non_ascii_file_name", Line("/pub/Grüße.txt", 'o', 'c'), Direction::kDownload,
                 Completion::kComplete, 1024, 3},
        // A file name is the client's bytes; it is not part of any metric, so its encoding is
        // not checked.
        GoodCase{"latin1_file_name",
                 "Wed Dec 16 15:02:11 2026 1 127.0.0.1 250000 /srv/ftp/in/r\xe9sum\xe9.pdf b _ i r "
                 "ftpdemo ftp 0 * c",
                 Direction::kUpload, Completion::kComplete, 250000, 1},
        GoodCase{"invalid_utf8_file_name", Line("/a\xff.bin", 'o', 'c'), Direction::kDownload,
                 Completion::kComplete, 1024, 3},
        GoodCase{"truncated_utf8_file_name", Line("/a\xc3", 'o', 'c'), Direction::kDownload,
                 Completion::kComplete, 1024, 3},
        GoodCase{"control_bytes_in_user_name", AnonymousLine("\x1b[31m\xe9"), Direction::kDownload,
                 Completion::kComplete, 5000, 2},
        // An anonymous user's password, blanks and all, must not move the fields around it.
        GoodCase{"anonymous_password_with_field_like_words", AnonymousLine("x b _ i r y"),
                 Direction::kDownload, Completion::kComplete, 5000, 2},
        GoodCase{"anonymous_password_of_words", AnonymousLine("visitor at example dot org"),
                 Direction::kDownload, Completion::kComplete, 5000, 2},
        GoodCase{"anonymous_password_ending_like_a_line", AnonymousLine("a ftp 0 * i", 'c'),
                 Direction::kDownload, Completion::kComplete, 5000, 2},
        GoodCase{"anonymous_password_with_tab", AnonymousLine("guest\tat example"),
                 Direction::kDownload, Completion::kComplete, 5000, 2},
        GoodCase{"anonymous_password_of_blanks", AnonymousLine("   "), Direction::kDownload,
                 Completion::kComplete, 5000, 2},
        GoodCase{"anonymous_password_empty", AnonymousLine(""), Direction::kDownload,
                 Completion::kComplete, 5000, 2},
        // An ident answer is the remote host's words too; it may only push words into the user.
        GoodCase{"authenticated_user_id_with_blanks",
                 "Wed Dec 16 14:34:42 2026 3 127.0.0.1 99 /x b _ i r u ftp 1 some one i",
                 Direction::kUpload, Completion::kIncomplete, 99, 3},
        GoodCase{"action_flags",
                 "Wed Dec 16 14:34:42 2026 3 127.0.0.1 1 /x.tar.gz b CT o r u ftp 0 * c",
                 Direction::kDownload, Completion::kComplete, 1, 3},
        GoodCase{"guest_access", "Wed Dec 16 14:34:42 2026 3 127.0.0.1 1 /x a _ i g u ftp 0 * c",
                 Direction::kUpload, Completion::kComplete, 1, 3},
        GoodCase{"day_padded_with_blank",
                 "Sat Dec  5 01:02:03 2026 0 ::1 7 /x b _ o a anonymous@ ftp 0 * c",
                 Direction::kDownload, Completion::kComplete, 7, 0},
        GoodCase{"largest_size", Line("/x", 'o', 'c', "18446744073709551615"), Direction::kDownload,
                 Completion::kComplete, UINT64_MAX, 3},
        GoodCase{"fractional_seconds", Line("/x", 'o', 'c', "1", "0.25"), Direction::kDownload,
                 Completion::kComplete, 1, 0.25}),
    [](const auto& info) { return info.param.name; });

struct BadCase {
  std::string name;
  std::string line;
  // Compared as exact text, so rewording a reason in the reader means changing this table and the
  // plain reader as well.
  std::string reason;
};

// Lines in this table may hold a NUL or bytes that are not UTF-8, so the name is the readable
// thing to print.
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class BadLineTest : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadLineTest, IsRefusedWithItsReason) {
  const BadCase& c = GetParam();
  const ParsedLine got = ParseXferlogLine(c.line);
  // Not an ASSERT, so that the reason is still compared and shown when a line is wrongly accepted.
  EXPECT_FALSE(got.ok);
  EXPECT_EQ(got.reason, c.reason);
}

// The first failed check gives the reason, so a case should spoil one field and leave those
// checked earlier intact. The cut at 60 bytes ends just after the user name: the four closing
// fields would then overlap the front ones, hence "too few fields". 18446744073709551616 is one
// more than 64 bits hold and fails on its last digit. 9999999999 seconds has an allowed number of
// digits but exceeds the limit of 100 * 366 days, 3162240000 seconds. A trailing carriage return
// makes the last field two bytes long, so it is no longer a plain c.
INSTANTIATE_TEST_SUITE_P(
    Xferlog, BadLineTest,
    ::testing::Values(
        BadCase{"empty", "", "too few fields"}, BadCase{"blanks_only", "      ", "too few fields"},
        BadCase{"no_file_name", "Wed Dec 16 14:34:42 2026 3 127.0.0.1 1024 b _ o r u ftp 0 * c",
                "too few fields"},
        BadCase{"cut_short", Line("/x", 'o', 'c').substr(0, 60), "too few fields"},
        BadCase{"nul_byte", Line(std::string("/a\0b", 4), 'o', 'c'), "NUL byte"},
        BadCase{"nul_byte_in_user_name", AnonymousLine(std::string("a\0b", 3)), "NUL byte"},
        BadCase{"user_name_missing", "Wed Dec 16 14:34:42 2026 3 h 1 /x b _ o r ftp 0 * c",
                "too few fields"},
        BadCase{"latin1_in_size", Line("/x", 'o', 'c', "1\xe9"), "size out of range"},
        BadCase{"latin1_in_date",
                "Wed D\xe9"
                "c 16 14:34:42 2026 3 h 1 /x b _ o r u ftp 0 * c",
                "date out of range"},
        BadCase{"invalid_utf8_in_direction", Line("/x", '\xff', 'c'), "direction out of range"},
        // Blanks in a file name are not ProFTPD's: the name's second word is taken for the type.
        BadCase{"file_name_with_blanks", Line("/pub/my report.pdf", 'o', 'c'),
                "transfer type out of range"},
        BadCase{"action_flag", "Wed Dec 16 14:34:42 2026 3 h 1 /x b X o r u ftp 0 * c",
                "action flag out of range"},
        BadCase{"access_mode", "Wed Dec 16 14:34:42 2026 3 h 1 /x b _ o x u ftp 0 * c",
                "access mode out of range"},
        BadCase{"weekday", "Xyz Dec 16 14:34:42 2026 3 h 1 /x b _ o r u ftp 0 * c",
                "date out of range"},
        BadCase{"day_zero", "Wed Dec 0 14:34:42 2026 3 h 1 /x b _ o r u ftp 0 * c",
                "date out of range"},
        BadCase{"hour_24", "Wed Dec 16 24:00:00 2026 3 h 1 /x b _ o r u ftp 0 * c",
                "date out of range"},
        BadCase{"negative_size", Line("/x", 'o', 'c', "-1"), "size out of range"},
        BadCase{"size_past_64_bits", Line("/x", 'o', 'c', "18446744073709551616"),
                "size out of range"},
        BadCase{"size_with_letters", Line("/x", 'o', 'c', "12k"), "size out of range"},
        BadCase{"negative_seconds", Line("/x", 'o', 'c', "1", "-3"), "transfer time out of range"},
        BadCase{"seconds_past_a_century", Line("/x", 'o', 'c', "1", "9999999999"),
                "transfer time out of range"},
        BadCase{"seconds_empty_fraction", Line("/x", 'o', 'c', "1", "3."),
                "transfer time out of range"},
        BadCase{"transfer_type", "Wed Dec 16 14:34:42 2026 3 h 1 /x z _ o r u ftp 0 * c",
                "transfer type out of range"},
        BadCase{"direction", Line("/x", 'x', 'c'), "direction out of range"},
        BadCase{"completion", Line("/x", 'o', 'x'), "completion status out of range"},
        BadCase{"carriage_return", Line("/x", 'o', 'c') + "\r", "completion status out of range"}),
    [](const auto& info) { return info.param.name; });

// The reader finds a line's fields 64 bytes at a time. Each shape is read with file names of every
// length up to past two blocks, so that every field boundary and blank run falls on every offset
// from a block's start, and cut at every length; each time the reader must agree with the plain
// byte-by-byte reading: the same transfer, or the same reason.
struct ShapeCase {
  std::string name;
  // A plain function pointer is enough because the lambdas in the table capture nothing. The
  // result is an owning string, so the file name passed in need only live for the call.
  std::string (*line)(std::string_view file);
};

void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.name; }

class PlainReadingTest : public ::testing::TestWithParam<ShapeCase> {};

// The work grows with the square of the line length. The proftpd_line shape has 68 bytes besides
// the file name, so it gives 69 + length prefixes for each name, about 33900 readings over the 200
// lengths.
TEST_P(PlainReadingTest, AgreesAtEveryBlockOffsetAndCut) {
  for (std::size_t length = 1; length <= 200; ++length) {
    const std::string line = GetParam().line("/" + std::string(length - 1, 'n'));
    // Both ends count: cut 0 is the empty line and cut line.size() is the whole one.
    for (std::size_t cut = 0; cut <= line.size(); ++cut) {
      // A view, not a copy: the bytes after the cut are the rest of the real line. A reader that
      // let bytes past the end of its input count would find fields there and disagree with the
      // plain one.
      const std::string_view read(line.data(), cut);
      const ParsedLine got = ParseXferlogLine(read);
      const ParsedLine want = reference::ParseXferlogLine(read);
      // ASSERT ends the test at the first difference, which would otherwise repeat over thousands
      // of prefixes, and prints the prefix that caused it.
      ASSERT_EQ(got.ok, want.ok) << read;
      ASSERT_EQ(got.reason, want.reason) << read;
      // On a refusal only the reason is part of the agreement; the readers need not leave the same
      // transfer behind.
      if (!want.ok) continue;
      ASSERT_EQ(got.transfer.direction, want.transfer.direction) << read;
      ASSERT_EQ(got.transfer.completion, want.transfer.completion) << read;
      ASSERT_EQ(got.transfer.bytes, want.transfer.bytes) << read;
      // Exact equality works here because the shapes use whole seconds only, which a double holds
      // without rounding.
      ASSERT_EQ(got.transfer.seconds, want.transfer.seconds) << read;
    }
  }
}

// Whole lines of the first three shapes are accepted and those of the last are refused, so long
// inputs exercise both outcomes. Most cuts are refusals, whose reason changes as the cut moves
// through the fields.
INSTANTIATE_TEST_SUITE_P(
    Xferlog, PlainReadingTest,
    ::testing::Values(ShapeCase{"proftpd_line",
                                [](std::string_view file) { return Line(file, 'o', 'c'); }},
                      ShapeCase{"runs_of_blanks_everywhere",
                                [](std::string_view file) {
                                  // Blanks also lead and trail, so the search from the front and
                                  // the one from the back must both skip a run before their first
                                  // field. The blanks inside "some   user" belong to the user
                                  // name. The whole line is an incomplete upload of 7 bytes.
                                  return "  Sat Dec  5 01:02:03 2026  0   ::1  7  " +
                                         std::string(file) +
                                         "  b  _  i   r  some   user  ftp  0  *  i   ";
                                }},
                      ShapeCase{"anonymous_password_with_field_like_words",
                                [](std::string_view file) {
                                  // The user name is "x b _ i r y", yet the direction stays o. Cut
                                  // after its i, the line has too few fields, since the last four
                                  // words start right behind the access mode. Cut after its r,
                                  // there are enough fields and the status r is refused.
                                  return "Wed Dec 16 14:56:49 2026 2 127.0.0.1 5000 " +
                                         std::string(file) + " b _ o a x b _ i r y ftp 0 * c";
                                }},
                      // The file name's place holds blanks only: the fields after it move forward.
                      ShapeCase{"blanks_for_a_file_name",
                                [](std::string_view file) {
                                  // Only the length of the file name is used. The run reaches 202
                                  // blanks with its neighbours, so whole 64-byte blocks hold no
                                  // field at all. With the name gone, u is taken as the thirteenth
                                  // field and no room is left for a user name, so the whole line
                                  // has too few fields.
                                  return "Wed Dec 16 14:34:42 2026 3 h 1 " +
                                         std::string(file.size(), ' ') + " b _ o r u ftp 0 * c";
                                }}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qm::transfers
