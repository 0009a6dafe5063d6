// The report made from a scoreboard against the one ProFTPD's own ftpwho prints for the same file
// at the same second: a table of scoreboards covering every shape of line ftpwho writes.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "scoreboard/ftpwho_report_reference.h"
#include "scoreboard/scoreboard_fixture.h"

namespace qm::scoreboard {
namespace {

using testing::MakeEntry;
using testing::ScoreboardBuilder;
using testing::SetText;

struct ReportCase {
  std::string name;
  // Building is put off until the test knows its second, so that all ages in the scoreboard are
  // relative to the `now` used for rendering.
  std::function<ScoreboardBuilder(std::time_t now)> build;
};

// Overrides only the two byte counts of a MakeEntry session; the user is the same in each, so rows
// differ by command and progress.
Entry Transfer(pid_t pid, const char* cmd, off_t size, off_t done, std::time_t now) {
  Entry entry = MakeEntry(pid, "anna", cmd, now);
  entry.xfer_size = size;
  entry.xfer_done = done;
  return entry;
}

// The list is built on the first call and then kept, so the returned reference stays valid.
const std::vector<ReportCase>& Cases() {
  static const std::vector<ReportCase> cases = {
      {"NoUsers", [](std::time_t now) { return ScoreboardBuilder(4242, now - 59); }},
      {"Inetd",
       [](std::time_t now) {
         // A daemon PID of 0 selects the inetd line, which shows no uptime.
         ScoreboardBuilder b(0, now);
         b.Add(MakeEntry(11, "anna", "idle", now));
         return b;
       }},
      {"UptimeDaysHoursMinutes",
       [](std::time_t now) {
         // This is 183840 seconds: 2 days, and 3064 minutes, which make 51 hours, or 3 after the
         // remainder by 24, and 4 minutes. The next case covers the singular "day" and "hr" with
         // zero minutes.
         return ScoreboardBuilder(4242, now - (2 * 86400 + 3 * 3600 + 4 * 60));
       }},
      {"UptimeOneDayOneHour",
       [](std::time_t now) { return ScoreboardBuilder(4242, now - (86400 + 3600 + 5)); }},
      {"Authenticating",
       [](std::time_t now) {
         ScoreboardBuilder b(4242, now - 600);
         Entry entry = MakeEntry(12, "(none)", "idle", now);
         b.Add(entry);
         return b;
       }},
      {"IdleShortAndLongSessions",
       [](std::time_t now) {
         ScoreboardBuilder b(4242, now - 600);
         Entry longer = MakeEntry(14, "verylongusername", "idle", now);
         longer.begin_session = now - 7300;
         // Covers an idle start of zero, where plain subtraction from `now` would give an age of
         // decades.
         longer.begin_idle = 0;
         b.Add(MakeEntry(13, "bob", "idle", now)).Add(longer);
         return b;
       }},
      {"Downloads",
       [](std::time_t now) {
         ScoreboardBuilder b(4242, now - 600);
         // The rows cover nothing done, a fraction that does not divide evenly (333 of 1000), a
         // size of zero with bytes done, which must not become a divisor, a finished transfer, and
         // a listing without counts.
         b.Add(Transfer(21, "RETR", 1000, 0, now))
             .Add(Transfer(22, "RETR", 1000, 333, now))
             .Add(Transfer(23, "RETR", 0, 5, now))
             .Add(Transfer(24, "RETR", 1000, 1000, now))
             .Add(Transfer(25, "LIST", 0, 0, now));
         return b;
       }},
      {"Uploads",
       [](std::time_t now) {
         ScoreboardBuilder b(4242, now - 600);
         // Each size is zero, so no percentage can be derived; only the bytes done vary.
         b.Add(Transfer(31, "STOR", 0, 4096, now))
             .Add(Transfer(32, "STOU", 0, 1, now))
             .Add(Transfer(33, "APPE", 0, 0, now));
         return b;
       }},
      {"CommandsWithArgumentsAndSftp",
       [](std::time_t now) {
         ScoreboardBuilder b(4242, now - 600);
         Entry retr = Transfer(51, "RETR", 4000, 1000, now);
         SetText(retr.cmd_arg, "slow/big file.bin");
         Entry list = MakeEntry(52, "anna", "LIST", now);
         SetText(list.cmd_arg, "-la /pub");
         // Mixes arguments containing a space or a leading dash with command names that contain
         // spaces and, last, an empty command.
         b.Add(retr)
             .Add(list)
             .Add(Transfer(53, "READ", 10, 3, now))
             .Add(Transfer(54, "WRITE", 0, 3, now))
             .Add(Transfer(55, "scp download", 10, 9, now))
             .Add(Transfer(56, "scp upload", 0, 9, now))
             .Add(MakeEntry(57, "anna", "", now));
         return b;
       }},
      {"ClassesInOrderOfFirstSessionWithoutCase",
       [](std::time_t now) {
         ScoreboardBuilder b(4242, now - 600);
         Entry a = MakeEntry(41, "anna", "idle", now);
         Entry c = MakeEntry(42, "carl", "idle", now);
         SetText(c.class_name, "Local");
         Entry d = MakeEntry(43, "dora", "idle", now);
         SetText(d.class_name, "DEFAULT");
         // The order matters: class lines follow first appearance and keep the first spelling,
         // while later names are matched without case. The free slot between sessions must leave
         // no trace in the report.
         b.Add(a).FreeSlot().Add(c).Add(d);
         return b;
       }},
  };
  return cases;
}

// What ftpwho prints for the file, or "" when it could not be run.
std::string RunFtpwho(const std::string& path) {
  std::string out;
  // Error output is merged in, so a complaint from ftpwho shows up in the failed comparison. The
  // path is placed in single quotes and must not contain one itself.
  FILE* pipe = ::popen(("ftpwho -f '" + path + "' 2>&1").c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, got);
  ::pclose(pipe);
  return out;
}

class FtpwhoReportTest : public ::testing::TestWithParam<ReportCase> {};

TEST_P(FtpwhoReportTest, IsWhatFtpwhoPrints) {
  if (std::system("command -v ftpwho >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "ftpwho (Debian package proftpd-core) is not installed";
  }
  // A writable array, since mkdtemp replaces the X characters in place.
  char dir[] = "/tmp/qm-ftpwho-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/proftpd.scoreboard";
  // The ages are in seconds: a comparison that straddles a second's turn is made again.
  bool compared = false;
  for (int attempt = 0; attempt < 5 && !compared; ++attempt) {
    // One reading of the time serves both the file and the rendering; a retry takes a new one and
    // rebuilds everything.
    const std::time_t now = std::time(nullptr);
    const ScoreboardBuilder builder = GetParam().build(now);
    builder.WriteTo(path);
    Scoreboard board;
    std::memcpy(&board.header, builder.Bytes().data(), sizeof(Header));
    const std::string bytes = builder.Bytes();
    // The bytes are a header followed by whole entries back to back, so each step is one entry;
    // slots with PID 0 are free and are left out, as the renderer expects sessions only.
    for (std::size_t at = sizeof(Header); at < bytes.size(); at += sizeof(Entry)) {
      Entry entry;
      std::memcpy(&entry, bytes.data() + at, sizeof(Entry));
      if (entry.pid != 0) board.entries.push_back(entry);
    }
    const std::string theirs = RunFtpwho(path);
    // ftpwho reads the clock itself, so the check comes after it has finished: if the second has
    // changed, its ages may differ from ours and the attempt is dropped.
    if (std::time(nullptr) != now) continue;
    EXPECT_EQ(RenderFtpwhoReport(board, now), theirs);
    // Set even when the texts differ, so a real mismatch is reported once and not retried.
    compared = true;
  }
  EXPECT_TRUE(compared) << "every attempt straddled a second";
  std::system(("rm -rf -- '" + std::string(dir) + "'").c_str());
}

// The case name becomes part of the test name, so it must be unique and limited to letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Scoreboards, FtpwhoReportTest, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qm::scoreboard
