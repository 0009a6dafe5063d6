// Reading ProFTPD's scoreboard: the restated layout against ProFTPD's own header, the slots a read
// returns, every way a file can be refused, and a write lock that outlasts the deadline.
#include "scoreboard/scoreboard_file.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "scoreboard/scoreboard_fixture.h"

#if __has_include(<proftpd/scoreboard.h>)
#include <proftpd/config.h>
#include <proftpd/options.h>
#include <proftpd/scoreboard.h>
// Marks that the daemon's own header was found, so that the layout checks below are compiled.
// Without it the file still builds and the layout test reports a skip.
#define QM_HAVE_PROFTPD_HEADER 1
#endif

namespace qm::scoreboard {
namespace {

using testing::EntryWriteLock;
using ::testing::HasSubstr;
using testing::MakeEntry;
using testing::ScoreboardBuilder;

#ifdef QM_HAVE_PROFTPD_HEADER
// Each field at ProFTPD's offset with ProFTPD's size.
#define QM_SAME_FIELD(ours, theirs, field)                                \
  static_assert(offsetof(ours, field) == offsetof(theirs, sce_##field) && \
                sizeof(ours::field) == sizeof(theirs::sce_##field))
// Takes both names, because a header field here need not be the daemon's name without its prefix:
// daemon_pid stands for sch_pid.
#define QM_SAME_HEADER_FIELD(ours, field)                                            \
  static_assert(offsetof(Header, ours) == offsetof(pr_scoreboard_header_t, field) && \
                sizeof(Header::ours) == sizeof(pr_scoreboard_header_t::field))

// Sizes are compared as well as fields. Padding or a new field at the end of a struct would leave
// the listed offsets equal and still shift each entry that follows in the file.
static_assert(sizeof(Header) == sizeof(pr_scoreboard_header_t));
static_assert(sizeof(Entry) == sizeof(pr_scoreboard_entry_t));
static_assert(kMagic == PR_SCOREBOARD_MAGIC);
static_assert(kVersion == PR_SCOREBOARD_VERSION);
static_assert(kTextBufferSize == PR_TUNABLE_SCOREBOARD_BUFFER_SIZE);
QM_SAME_HEADER_FIELD(magic, sch_magic);
QM_SAME_HEADER_FIELD(version, sch_version);
QM_SAME_HEADER_FIELD(daemon_pid, sch_pid);
QM_SAME_HEADER_FIELD(uptime, sch_uptime);
QM_SAME_FIELD(Entry, pr_scoreboard_entry_t, pid);
QM_SAME_FIELD(Entry, pr_scoreboard_entry_t, uid);
QM_SAME_FIELD(Entry, pr_scoreboard_entry_t, gid);
QM_SAME_FIELD(Entry, pr_scoreboard_entry_t, user);
QM_SAME_FIELD(Entry, pr_scoreboard_entry_t, server_port);
QM_SAME_FIELD(Entry, pr_scoreboard_entry_t, server_addr);
QM_SAME_FIELD(Entry, pr_scoreboard_entry_t, server_label);
QM_SAME_FIELD(Entry, pr_scoreboard_entry_t, client_addr);
QM_SAME_FIELD(Entry, pr_scoreboard_entry_t, client_name);
QM_SAME_FIELD(Entry, pr_scoreboard_entry_t, protocol);
QM_SAME_FIELD(Entry, pr_scoreboard_entry_t, cwd);
QM_SAME_FIELD(Entry, pr_scoreboard_entry_t, cmd);
QM_SAME_FIELD(Entry, pr_scoreboard_entry_t, cmd_arg);
QM_SAME_FIELD(Entry, pr_scoreboard_entry_t, begin_idle);
QM_SAME_FIELD(Entry, pr_scoreboard_entry_t, begin_session);
QM_SAME_FIELD(Entry, pr_scoreboard_entry_t, xfer_size);
QM_SAME_FIELD(Entry, pr_scoreboard_entry_t, xfer_done);
QM_SAME_FIELD(Entry, pr_scoreboard_entry_t, xfer_len);
QM_SAME_FIELD(Entry, pr_scoreboard_entry_t, xfer_elapsed);
// Written out by hand because class is a C++ keyword: the member is called class_name here, so the
// macro cannot paste one name into both structs.
static_assert(offsetof(Entry, class_name) == offsetof(pr_scoreboard_entry_t, sce_class) &&
              sizeof(Entry::class_name) == sizeof(pr_scoreboard_entry_t::sce_class));
#endif

TEST(ScoreboardLayout, MatchesProftpdHeader) {
#ifndef QM_HAVE_PROFTPD_HEADER
  // A skip, not a pass, so that a run without the header does not look as if the layout had been
  // compared.
  GTEST_SKIP() << "ProFTPD's scoreboard.h (Debian package proftpd-dev) is not installed";
#else
  // The checks are the static_asserts above; this case only shows that they were compiled.
  SUCCEED();
#endif
}

// Gives each test a directory of its own and a path inside it. SetUp does not create the file: a
// test that writes nothing to path_ sees a missing one.
class ScoreboardFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/qm-scoreboard-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    path_ = dir_ + "/proftpd.scoreboard";
  }
  void TearDown() override { std::system(("rm -rf -- '" + dir_ + "'").c_str()); }

  // A deadline far enough away that an unlocked read should not reach it. It is taken from the
  // clock at each call, so a second read in the same test gets its full five seconds.
  static std::chrono::steady_clock::time_point Soon() {
    return std::chrono::steady_clock::now() + std::chrono::seconds(5);
  }

  std::string dir_;
  std::string path_;
};

TEST_F(ScoreboardFileTest, ReadsHeaderAndSlotsInUseInFileOrder) {
  ScoreboardBuilder builder(4242, 1700000000);
  // Free slots are all zero bytes. One comes first and one lies between the sessions, so a reader
  // that stopped at the first free slot, or returned free ones, would fail the count of two below.
  builder.FreeSlot().Add(MakeEntry(101, "anna")).FreeSlot().Add(MakeEntry(102, "bob", "RETR"));
  builder.WriteTo(path_);

  Result<Scoreboard> board = ReadScoreboard(path_, Soon());
  ASSERT_TRUE(board.ok()) << board.error().message();
  EXPECT_EQ(board.value().header.daemon_pid, 4242);
  EXPECT_EQ(board.value().header.uptime, 1700000000);
  ASSERT_EQ(board.value().entries.size(), 2u);
  EXPECT_EQ(board.value().entries[0].pid, 101);
  EXPECT_EQ(FieldText(board.value().entries[0].user), "anna");
  EXPECT_EQ(FieldText(board.value().entries[1].cmd), "RETR");
}

TEST_F(ScoreboardFileTest, ReadsAHeaderWithoutEntries) {
  // The builder's default is a valid header and nothing else, 32 bytes in all: the shortest file
  // that is accepted, since a shorter one is refused in the cases below.
  ScoreboardBuilder().WriteTo(path_);
  Result<Scoreboard> board = ReadScoreboard(path_, Soon());
  ASSERT_TRUE(board.ok()) << board.error().message();
  EXPECT_TRUE(board.value().entries.empty());
}

TEST_F(ScoreboardFileTest, FieldFillingItsWholeArrayIsReadToItsEnd) {
  Entry entry = MakeEntry(7, "");
  // Filled after MakeEntry, which would leave zero bytes behind a shorter name. With none in the
  // array, FieldText has to stop at the array's size of 32; a search for the terminator alone
  // would run on into the bytes after it.
  std::memset(entry.user, 'u', sizeof(entry.user));  // no NUL
  ScoreboardBuilder().Add(entry).WriteTo(path_);
  Result<Scoreboard> board = ReadScoreboard(path_, Soon());
  ASSERT_TRUE(board.ok());
  EXPECT_EQ(FieldText(board.value().entries[0].user), std::string(32, 'u'));
}

// A file the reader refuses, and what the error says besides the file's name.
struct CorruptCase {
  // Becomes part of the test's name, so it may hold only letters, digits and underscores and must
  // be unique in the list.
  std::string name;
  // A function, so that the content is built when the case runs and not when the tests are
  // registered.
  std::function<std::string()> bytes;  // the file's content
  // Has a default, yet the cases below spell it out, because the initialisers are positional and
  // message comes after it.
  std::size_t max_bytes = kMaxFileBytes;
  std::vector<std::string> message;  // parts of the error
};

// Lets a case change the header or append slots before the content is put together. The builder
// joins header and entries when Bytes is called, so the order of those changes does not matter to
// the header.
std::string Bytes(const std::function<void(ScoreboardBuilder&)>& build) {
  ScoreboardBuilder builder;
  build(builder);
  return builder.Bytes();
}

// The list is built on the first call, which keeps it independent of the order in which the file's
// other static objects are initialised.
const std::vector<CorruptCase>& CorruptCases() {
  static const std::vector<CorruptCase> cases = {
      {"Empty",
       [] { return std::string(); },
       kMaxFileBytes,
       {"0 bytes, shorter than the 32-byte header"}},
      {"ShortHeader",
       [] { return Bytes([](auto&) {}).substr(0, 20); },
       kMaxFileBytes,
       {"20 bytes, shorter than the 32-byte header"}},
      {"WrongMagic",
       [] { return Bytes([](ScoreboardBuilder& b) { b.header().magic = 0xcafebabe; }); },
       kMaxFileBytes,
       {"magic number 0xcafebabe is not ProFTPD's 0xdeadbeef"}},
      {"OlderVersion",
       [] { return Bytes([](ScoreboardBuilder& b) { b.header().version = 0x01040002; }); },
       kMaxFileBytes,
       {"version 0x01040002 is older than version 0x01040003"}},
      {"NewerVersion",
       [] { return Bytes([](ScoreboardBuilder& b) { b.header().version = 0x01050000; }); },
       kMaxFileBytes,
       {"version 0x01050000 is newer than version 0x01040003"}},
      {"TruncatedEntry",
       [] {
         // One entry is 624 bytes; dropping the last byte leaves 623 after the header, so not even
         // one whole slot.
         std::string bytes = Bytes([](ScoreboardBuilder& b) { b.Add(MakeEntry(1, "a")); });
         return bytes.substr(0, bytes.size() - 1);
       },
       kMaxFileBytes,
       {"623 bytes after the header are not whole 624-byte entries"}},
      {"EntryAndAHalf",
       [] {
         // One whole entry and half of another: 624 + 312 = 936. The whole one in front must not
         // be returned as a partial result; the read fails altogether.
         return Bytes([](ScoreboardBuilder& b) {
           b.Add(MakeEntry(1, "a")).RawBytes(std::string(312, '\0'));
         });
       },
       kMaxFileBytes,
       {"936 bytes after the header are not whole 624-byte entries"}},
      {"Huge",
       [] {
         // Well formed apart from its size: 32 + 4 * 624 = 2528 bytes against a limit of 32 + 3 *
         // 624 = 1904. Only the limit can refuse it.
         return Bytes([](ScoreboardBuilder& b) {
           for (int i = 0; i < 4; ++i) b.FreeSlot();
         });
       },
       sizeof(Header) + 3 * sizeof(Entry),
       {"2528 bytes, more than the 1904 bytes read at most"}},
  };
  return cases;
}

// Adds the parameter through WithParamInterface because the fixture already derives from Test;
// TestWithParam would bring in a second Test base.
class CorruptScoreboardTest : public ScoreboardFileTest,
                              public ::testing::WithParamInterface<CorruptCase> {};

TEST_P(CorruptScoreboardTest, IsRefusedNamingTheFile) {
  {
    // The stream lives in its own block so that it is flushed and closed before the read. Left
    // open, it could still hold the bytes in its buffer and the reader would see an empty file.
    std::ofstream out(path_, std::ios::binary);
    out << GetParam().bytes();
  }
  Result<Scoreboard> board = ReadScoreboard(path_, Soon(), GetParam().max_bytes);
  ASSERT_FALSE(board.ok());
  EXPECT_THAT(board.error().message(), HasSubstr("scoreboard " + path_ + ": "));
  // Each listed part must occur in the message, so a case cannot pass by being refused for some
  // other reason.
  for (const std::string& part : GetParam().message) {
    EXPECT_THAT(board.error().message(), HasSubstr(part));
  }
}

INSTANTIATE_TEST_SUITE_P(Files, CorruptScoreboardTest, ::testing::ValuesIn(CorruptCases()),
                         [](const auto& info) { return info.param.name; });

TEST_F(ScoreboardFileTest, MissingFileIsAnError) {
  Result<Scoreboard> board = ReadScoreboard(path_, Soon());
  ASSERT_FALSE(board.ok());
  EXPECT_EQ(board.error().message(), "scoreboard " + path_ + ": open: No such file or directory");
}

TEST_F(ScoreboardFileTest, DirectoryOrFifoIsNoScoreboard) {
  // Nothing ever opens the other end of this FIFO. A plain blocking open for reading would wait
  // for a writer, so a reader that did that would hang here instead of failing the check.
  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  Result<Scoreboard> fifo = ReadScoreboard(path_, Soon());
  ASSERT_FALSE(fifo.ok());
  EXPECT_THAT(fifo.error().message(), HasSubstr("not a regular file"));
  Result<Scoreboard> dir = ReadScoreboard(dir_, Soon());
  ASSERT_FALSE(dir.ok());
  EXPECT_THAT(dir.error().message(), HasSubstr("not a regular file"));
}

// ProFTPD write-locks one entry while it updates it; a lock held past the deadline fails the read
// at the deadline instead of holding the scrape, and once released the file reads again.
TEST_F(ScoreboardFileTest, EntryWriteLockHeldPastTheDeadlineFailsTheRead) {
  ScoreboardBuilder().Add(MakeEntry(101, "anna")).WriteTo(path_);
  // Takes an open file description lock, which conflicts with locks taken through other
  // descriptions even in the same process. An ordinary fcntl lock belongs to the process and would
  // not get in the way of another ordinary one taken by this test.
  EntryWriteLock writer(path_);
  // Without the lock the read below would succeed and the failure would point at the reader, so
  // the precondition is checked first.
  ASSERT_TRUE(writer.held());

  Result<Scoreboard> locked =
      ReadScoreboard(path_, std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
  ASSERT_FALSE(locked.ok());
  EXPECT_THAT(locked.error().message(), HasSubstr("write-locked by ProFTPD"));

  // The second read shows that the lock alone caused the failure and that the failed attempt left
  // nothing behind that stops a later one.
  writer.Release();
  EXPECT_TRUE(ReadScoreboard(path_, Soon()).ok());
}

// Reading without waiting: read at once, or nothing read and none returned when it would wait.
struct TryReadCase {
  std::string name;
  int entries;              // slots in use written to the file (-1: no file at all)
  bool lock_held;           // an entry write-locked as ProFTPD locks it while updating it
  // Inclusive: a file of exactly this size is still read.
  std::size_t quick_bytes;  // the largest file read without waiting
  // kWouldWait is a success that holds no header, while kFails is an error. A caller can so tell a
  // busy or large file from one that cannot be read.
  enum { kRead, kWouldWait, kFails } outcome;
};

class TryReadScoreboardTest : public ScoreboardFileTest,
                              public ::testing::WithParamInterface<TryReadCase> {};

TEST_P(TryReadScoreboardTest, ReadsAtOnceOrReadsNothing) {
  const TryReadCase& c = GetParam();
  if (c.entries >= 0) {
    ScoreboardBuilder builder(4242, 1700000000);
    // The pids start at 100, so no slot has the zero pid of a free one and the number of callbacks
    // should equal the number of entries.
    for (int i = 0; i < c.entries; ++i) builder.Add(MakeEntry(100 + i, "anna"));
    builder.WriteTo(path_);
  }
  // Optional because the lock type has no default constructor and cannot be copied; emplace builds
  // it in place. Declared outside the if, it stays held through the read and is released when the
  // test ends.
  std::optional<EntryWriteLock> writer;
  if (c.lock_held) {
    writer.emplace(path_);
    ASSERT_TRUE(writer->held());
  }

  // Counts callbacks. In the waiting cases it must stay zero: a caller must not be handed some
  // entries and then be told that nothing was read.
  int seen = 0;
  Result<std::optional<Header>> header = TryReadScoreboard(
      path_, [&](const Entry&) { ++seen; }, c.quick_bytes);

  switch (c.outcome) {
    case TryReadCase::kRead:
      ASSERT_TRUE(header.ok()) << header.error().message();
      ASSERT_TRUE(header.value().has_value());
      EXPECT_EQ(header.value()->daemon_pid, 4242);
      EXPECT_EQ(seen, c.entries);
      break;
    case TryReadCase::kWouldWait:
      ASSERT_TRUE(header.ok()) << header.error().message();
      EXPECT_FALSE(header.value().has_value());
      EXPECT_EQ(seen, 0);
      break;
    case TryReadCase::kFails:
      ASSERT_FALSE(header.ok());
      EXPECT_THAT(header.error().message(), HasSubstr("scoreboard " + path_ + ": "));
      break;
  }
}

// 32 + 3 * 624 = 1904 bytes, the exact size of the three-entry file below, which is read. A fourth
// entry makes 2528 bytes and goes over the bound.
constexpr std::size_t kThreeSlots = sizeof(Header) + 3 * sizeof(Entry);

// The size and the lock are each tried alone and then together, and all three give kWouldWait. A
// header without sessions still counts as read, with no callbacks.
INSTANTIATE_TEST_SUITE_P(
    Files, TryReadScoreboardTest,
    ::testing::Values(
        TryReadCase{"LockFreeSmallFile", 3, false, kThreeSlots, TryReadCase::kRead},
        TryReadCase{"LockFreeNoSessions", 0, false, kThreeSlots, TryReadCase::kRead},
        TryReadCase{"EntryWriteLocked", 3, true, kThreeSlots, TryReadCase::kWouldWait},
        TryReadCase{"LargerThanTheQuickBound", 4, false, kThreeSlots, TryReadCase::kWouldWait},
        TryReadCase{"LargerAndLocked", 4, true, kThreeSlots, TryReadCase::kWouldWait},
        TryReadCase{"MissingFile", -1, false, kThreeSlots, TryReadCase::kFails}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qm::scoreboard
