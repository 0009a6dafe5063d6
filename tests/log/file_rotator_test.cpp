/*
 * Runs the rotator against real files in a temporary directory made afresh for each test, while a
 * clock moved by hand stands in for time. The fixture holds the directory, the log path and the
 * clock; Make passes the path and the clock to the rotator, so a test that needs another path, or
 * a file already in place, arranges that before its first write. Lines then go in through Write,
 * and the tests compare the contents of the log path and its numbered neighbours. The
 * parameterized suites run a shell command in the directory to set up an obstacle, then compare
 * the error text after filling the path into a placeholder.
 */
#include "log/file_rotator.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace qm::log {
namespace {

using namespace std::chrono_literals;

// Both clocks advance together, only when told to.
class FakeClock : public RotatorClock {
 public:
  std::chrono::steady_clock::time_point Monotonic() override { return mono_; }
  std::chrono::system_clock::time_point Wall() override { return wall_; }
  // Moves both readings by the same amount; a test that never calls this sees no time pass between
  // its writes.
  void Advance(std::chrono::nanoseconds d) {
    mono_ += d;
    wall_ += d;
  }
  std::chrono::system_clock::time_point wall() const { return wall_; }

 private:
  std::chrono::steady_clock::time_point mono_{std::chrono::hours(1000)};
  // Starts at 2024-05-01 00:00 UTC, unrelated to the machine's time. A file made by Put carries
  // the real time until Age places it on this timeline.
  std::chrono::system_clock::time_point wall_{
      std::chrono::sys_days{std::chrono::year{2024} / 5 / 1}};
};

class FileRotatorTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qm_rotator_test_XXXXXX";
    // mkdtemp overwrites the six X in place, so the pattern is a writable array and is copied to
    // dir_ only afterwards. A fatal failure here makes googletest skip the test body.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    base_ = dir_ + "/quay.log";
    clock_ = std::make_shared<FakeClock>();
  }
  // The negation before the cast counts as a use of the result, which a plain cast to void does
  // not for functions marked as needing their result checked.
  void TearDown() override { (void)!std::system(("rm -rf '" + dir_ + "'").c_str()); }

  // Takes base_ as it stands at the call. The default age is 168 hours, seven days, so tests that
  // pass only a size rotate by size unless they give a file an older time.
  std::shared_ptr<FileRotator> Make(std::int64_t max_size, Duration max_age = kHour * 168) {
    return NewFileRotator(base_, max_size, max_age, clock_);
  }
  // Index 1 is the most recently rotated file, and higher indexes up to 4 are successively older.
  std::string Numbered(int i) const { return base_ + "." + std::to_string(i); }

  // A failed ASSERT returns from this helper only, so the calling test continues and may report
  // further mismatches.
  static void WriteOk(FileRotator& rotator, const std::string& line) {
    const WriteResult result = rotator.Write(line);
    ASSERT_FALSE(result.error) << result.error.message();
    ASSERT_EQ(result.written, line.size());
  }
  // A missing file reads as an empty string, just like an empty one, so a test that must tell them
  // apart calls Exists too.
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // lstat looks at the name itself, so a symlink counts as existing even when its target does not.
  static bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
  }
  // Replaces any earlier content. The temporary stream is closed at the end of the statement, so
  // the bytes are in the file before a rotator opens it.
  static void Put(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  // Sets a file's modification time to the fake wall clock minus age.
  void Age(const std::string& path, std::chrono::nanoseconds age) {
    const auto when = clock_->wall() - age;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch());
    // utimensat takes the access time first and the modification time second, each split into
    // seconds and nanoseconds. With the clock at its start and an age of 1h, both become
    // 1714518000 s and 0 ns.
    const timespec times[2] = {{ns.count() / 1'000'000'000, ns.count() % 1'000'000'000},
                               {ns.count() / 1'000'000'000, ns.count() % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  std::string dir_;
  std::string base_;
  // The rotator gets the same object, so an Advance made here shows at its next write.
  std::shared_ptr<FakeClock> clock_;
};

TEST_F(FileRotatorTest, OpensNothingUntilTheFirstWriteThenCreatesAndAppends) {
  auto rotator = Make(1000);
  EXPECT_FALSE(Exists(base_));
  WriteOk(*rotator, "one\n");
  EXPECT_EQ(rotator->size(), 4);
  WriteOk(*rotator, "two\n");
  EXPECT_EQ(Read(base_), "one\ntwo\n");
  EXPECT_EQ(rotator->size(), 8);
}

TEST_F(FileRotatorTest, AppendsToAnExistingFileAndCountsItsLength) {
  Put(base_, "earlier\n");
  Age(base_, 1h);
  auto rotator = Make(10);
  WriteOk(*rotator, "x\n");
  EXPECT_EQ(rotator->size(), 10);  // 8 found + 2 written: equal to the limit, no rotation yet
  // The size is compared before the line is added: 10 > 10 is false, so this line still goes in
  // and brings the file to 12 bytes.
  WriteOk(*rotator, "y\n");
  EXPECT_EQ(Read(base_), "earlier\nx\ny\n");
  WriteOk(*rotator, "z\n");  // 12 > 10: rotated before this line
  EXPECT_EQ(Read(Numbered(1)), "earlier\nx\ny\n");
  EXPECT_EQ(Read(base_), "z\n");
  EXPECT_EQ(rotator->size(), 2);
}

TEST_F(FileRotatorTest, RotatesAnExistingFileByItsModificationTime) {
  Put(base_, "old\n");
  // Eight days exceed the default limit of seven, while 4 bytes are far below the size limit, so
  // only the age can cause this rotation.
  Age(base_, 8 * 24h);
  auto rotator = Make(10'000'000);
  WriteOk(*rotator, "new\n");
  EXPECT_EQ(Read(Numbered(1)), "old\n");
  EXPECT_EQ(Read(base_), "new\n");
}

TEST_F(FileRotatorTest, KeepsFourNumberedFilesAndLeavesHigherIndexesAlone) {
  Put(Numbered(5), "five");
  Put(Numbered(9), "nine");
  auto rotator = Make(0);  // each file holds one line
  // Seven lines take six rotations. After line6 the file at index 4 holds line2; the seventh write
  // drops it and moves line3 there, and line1 went the same way one write earlier.
  for (int i = 1; i <= 7; ++i) WriteOk(*rotator, "line" + std::to_string(i) + "\n");
  EXPECT_EQ(Read(base_), "line7\n");
  EXPECT_EQ(Read(Numbered(1)), "line6\n");
  EXPECT_EQ(Read(Numbered(2)), "line5\n");
  EXPECT_EQ(Read(Numbered(3)), "line4\n");
  EXPECT_EQ(Read(Numbered(4)), "line3\n");
  EXPECT_EQ(Read(Numbered(5)), "five");
  EXPECT_EQ(Read(Numbered(9)), "nine");
}

TEST_F(FileRotatorTest, GapsInTheNumberingMoveAlong) {
  Put(base_, "current, past its limit\n");
  Age(base_, 1min);
  Put(Numbered(1), "one");
  Put(Numbered(3), "three");
  auto rotator = Make(5);
  // The 24 bytes found exceed 5, so this write rotates: 3 goes to 4, 1 to 2 and the current file
  // to 1. The gap at 2 is not closed up; it reappears at 3.
  WriteOk(*rotator, "fresh\n");
  EXPECT_EQ(Read(base_), "fresh\n");
  EXPECT_EQ(Read(Numbered(1)), "current, past its limit\n");
  EXPECT_EQ(Read(Numbered(2)), "one");
  EXPECT_FALSE(Exists(Numbered(3)));
  EXPECT_EQ(Read(Numbered(4)), "three");
}

TEST_F(FileRotatorTest, RotatesByAgeOnlyWhenStrictlyOlder) {
  auto rotator = Make(1'000'000, kHour);
  WriteOk(*rotator, "a\n");
  clock_->Advance(1h);
  WriteOk(*rotator, "b\n");  // exactly the limit: not older
  EXPECT_FALSE(Exists(Numbered(1)));
  // The age is now 1h and 1ns, counted from the file's creation. Writing b did not restart it,
  // otherwise c would have joined the same file.
  clock_->Advance(1ns);
  WriteOk(*rotator, "c\n");
  EXPECT_EQ(Read(Numbered(1)), "a\nb\n");
  EXPECT_EQ(Read(base_), "c\n");
  // The new file's age starts at its rotation, and an idle log rotates before its next line.
  clock_->Advance(30min);
  WriteOk(*rotator, "d\n");
  EXPECT_EQ(Read(base_), "c\nd\n");
  // However long the idle time, it costs one rotation: c and d are found at index 1, with no empty
  // files in between.
  clock_->Advance(24h * 30);
  WriteOk(*rotator, "e\n");
  EXPECT_EQ(Read(Numbered(1)), "c\nd\n");
  EXPECT_EQ(Read(base_), "e\n");
}

TEST_F(FileRotatorTest, AgeOfZeroOrLessRotatesEveryLaterWrite) {
  struct Case {
    Duration max_age;
    std::chrono::nanoseconds between;
  };
  // An age of zero still needs 1ns to pass, because the file must be strictly older. With a limit
  // of minus one second even an age of 0 is older, so no time has to pass.
  for (const Case& c : {Case{0, 1ns}, Case{-kSecond, 0ns}}) {
    SCOPED_TRACE(c.max_age);
    (void)!std::system(("rm -f '" + base_ + "'*").c_str());
    // A new rotator on a cleared path makes a start a new file, rather than follow what the
    // previous case left.
    auto rotator = Make(1'000'000, c.max_age);
    WriteOk(*rotator, "a\n");
    clock_->Advance(c.between);
    WriteOk(*rotator, "b\n");
    EXPECT_EQ(Read(Numbered(1)), "a\n");
    EXPECT_EQ(Read(base_), "b\n");
  }
}

TEST_F(FileRotatorTest, ZeroByteWriteOpensAndMayRotateButWritesNothing) {
  auto rotator = Make(0);
  const WriteResult first = rotator->Write("");
  EXPECT_FALSE(first.error);
  EXPECT_EQ(first.written, 0u);
  EXPECT_TRUE(Exists(base_));
  EXPECT_EQ(Read(base_), "");
  // The file is open with size 0, and 0 > 0 is false, so x goes into the file that the empty write
  // created.
  WriteOk(*rotator, "x\n");
  EXPECT_FALSE(rotator->Write("").error);  // size 2 > 0: rotates
  EXPECT_EQ(Read(Numbered(1)), "x\n");
  EXPECT_EQ(Read(base_), "");
}

TEST_F(FileRotatorTest, CreatesTheDirectoryAtConstruction) {
  // Set before Make, so that both missing levels, a and b, have to be created by the constructor.
  base_ = dir_ + "/a/b/quay.log";
  // The mask is process-wide and limits the mode of new directories. 022 removes write permission
  // for group and others, which makes the 0755 below independent of the caller's mask; it is put
  // back right after construction.
  const mode_t old_mask = ::umask(022);
  auto rotator = Make(100);
  ::umask(old_mask);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/a/b").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_FALSE(Exists(base_));
  WriteOk(*rotator, "x\n");
}

TEST_F(FileRotatorTest, EveryOpenIsCloseOnExec) {
  Put(base_, "existing\n");
  Age(base_, 1min);
  auto rotator = Make(0);
  // Collects the descriptor flags of every open descriptor whose link under /proc/self/fd reads as
  // the log path. This relies on Linux.
  auto log_descriptor_flags = [&]() {
    std::vector<int> flags;
    DIR* fds = ::opendir("/proc/self/fd");
    while (dirent* e = ::readdir(fds)) {
      // readlink adds no terminator, so the zeroed buffer and the size reduced by one keep target
      // a valid string.
      char target[PATH_MAX] = {};
      const std::string link = std::string("/proc/self/fd/") + e->d_name;
      if (::readlink(link.c_str(), target, sizeof target - 1) > 0 && target == base_) {
        flags.push_back(::fcntl(std::atoi(e->d_name), F_GETFD));
      }
    }
    ::closedir(fds);
    return flags;
  };
  WriteOk(*rotator, "appended\n");  // the append open
  // Comparing with a one-element vector also requires that exactly one descriptor is open on the
  // path.
  EXPECT_EQ(log_descriptor_flags(), std::vector<int>{FD_CLOEXEC});
  WriteOk(*rotator, "rotated\n");  // the create open of the rotation
  // The link of a renamed file follows its new name, so after the rotation only the newly created
  // file can match.
  EXPECT_EQ(log_descriptor_flags(), std::vector<int>{FD_CLOEXEC});
}

struct OpenFailure {
  std::string name;
  std::string relative_path;  // under the test directory; "" for the empty path
  std::string setup;          // shell command run in the test directory first
  std::string error;          // with {path} for the absolute path
};

// googletest finds this overload by argument-dependent lookup and uses it to show the parameter in
// failure output.
void PrintTo(const OpenFailure& c, std::ostream* os) {
  *os << c.name << ": " << ::testing::PrintToString(c.relative_path);
}

// The testing::Test base already comes with the fixture, so only the parameter interface is added;
// TestWithParam would bring in a second one.
class FileRotatorOpenFailure : public FileRotatorTest,
                               public testing::WithParamInterface<OpenFailure> {};

TEST_P(FileRotatorOpenFailure, ReportsEachWriteAndStaysUnopened) {
  const OpenFailure& c = GetParam();
  ASSERT_EQ(std::system(("cd '" + dir_ + "' && " + c.setup).c_str()), 0);
  // The empty case yields a truly empty path, not the directory followed by a slash.
  base_ = c.relative_path.empty() ? "" : dir_ + "/" + c.relative_path;
  std::string expected = c.error;
  // Each table entry must contain the placeholder, six characters long: replace throws when given
  // the position of a failed search.
  expected.replace(expected.find("{path}"), 6, base_);
  auto rotator = Make(100);
  // The second attempt shows that the first failure leaves nothing behind that would change the
  // report.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const WriteResult result = rotator->Write("line\n");
    EXPECT_EQ(result.written, 0u);
    EXPECT_EQ(result.error.message(), expected);
  }
}

// The first word of the error names the refused step: a parent that is a plain file already fails
// at stat, while the other three fail at open. The dangling link points into a directory that does
// not exist, so opening cannot create its target.
INSTANTIATE_TEST_SUITE_P(
    Table, FileRotatorOpenFailure,
    testing::Values(OpenFailure{"EmptyPath", "", "true", "open {path}: no such file or directory"},
                    OpenFailure{"PathIsADirectory", "logdir", "mkdir logdir",
                                "open {path}: is a directory"},
                    OpenFailure{"PathUnderAFile", "plain/quay.log", "touch plain",
                                "stat {path}: not a directory"},
                    OpenFailure{"DanglingSymlink", "link.log", "ln -s missing/x link.log",
                                "open {path}: no such file or directory"}),
    [](const auto& info) { return info.param.name; });

TEST_F(FileRotatorTest, RetriesOpeningAfterAFailure) {
  // A directory at the log path makes the open fail. Once it is removed, the same rotator must
  // succeed, and the line refused meanwhile is not written later.
  ASSERT_EQ(::mkdir(base_.c_str(), 0755), 0);
  auto rotator = Make(100);
  EXPECT_TRUE(rotator->Write("lost\n").error);
  ASSERT_EQ(::rmdir(base_.c_str()), 0);
  WriteOk(*rotator, "kept\n");
  EXPECT_EQ(Read(base_), "kept\n");
}

// A rotation that fails drops the current file: the next write opens the path afresh, so the log
// comes back by itself once the cause has gone. An obstacle that stays (something that is not a
// regular file at a numbered name) is never moved or deleted and fails every rotation.
struct FailedRotationCase {
  std::string name;
  std::string setup;     // shell command run in the test directory once the file is open
  std::string error;     // with {base} for the log path
  std::string obstacle;  // relative name that must survive untouched; "" when the log recovers
};

void PrintTo(const FailedRotationCase& c, std::ostream* os) {
  *os << c.name << ": " << ::testing::PrintToString(c.setup);
}

class FileRotatorFailedRotation : public FileRotatorTest,
                                  public testing::WithParamInterface<FailedRotationCase> {};

TEST_P(FileRotatorFailedRotation, ReportsTheCauseAndRecoversOrLeavesTheObstacleAlone) {
  const FailedRotationCase& c = GetParam();
  auto rotator = Make(5);
  // These 11 bytes exceed the limit of 5, so the next write has to rotate and meets whatever the
  // setup command has done.
  WriteOk(*rotator, "first line\n");
  ASSERT_EQ(std::system(("cd '" + dir_ + "' && " + c.setup).c_str()), 0);
  auto expand = [&](std::string text) {
    // Repeats until no placeholder is left, since a rename error names the log path twice. It ends
    // because the path itself contains no placeholder.
    for (std::size_t at; (at = text.find("{base}")) != std::string::npos;) {
      text.replace(at, 6, base_);
    }
    return text;
  };
  const WriteResult failed = rotator->Write("second\n");
  EXPECT_EQ(failed.written, 0u);
  EXPECT_EQ(failed.error.message(), expand(c.error));
  if (c.obstacle.empty()) {
    // The line that hit the failure is lost and this one starts a new file. When the whole
    // directory was removed, it has to be created again as well.
    WriteOk(*rotator, "third\n");
    EXPECT_EQ(Read(base_), "third\n");
    return;
  }
  // The current file still holds 11 bytes, so each further write is due for rotation and fails
  // with the same text before adding anything.
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(rotator->Write("third\n").error.message(), expand(c.error));
  }
  struct stat st {};
  // lstat examines the obstacle by its own name and does not follow a link put in its place.
  EXPECT_EQ(::lstat((dir_ + "/" + c.obstacle).c_str(), &st), 0);
  EXPECT_FALSE(S_ISREG(st.st_mode));
  EXPECT_EQ(Read(base_), "first line\n");
}

// The shell expands PWD after the cd, so it names the test directory. In the last case the error
// names the step from 2 to 3: the fifo at 2 stops the rotation, not the dangling link at 3.
INSTANTIATE_TEST_SUITE_P(
    Table, FileRotatorFailedRotation,
    testing::Values(FailedRotationCase{"CurrentFileRemovedByAnother", "rm quay.log",
                                       "rename {base} {base}.1: no such file or directory", ""},
                    FailedRotationCase{"LogDirectoryRemoved", "rm -r \"$PWD\"",
                                       "rename {base} {base}.1: no such file or directory", ""},
                    FailedRotationCase{"DirectoryAtTheOldestPlace", "mkdir -p quay.log.4/x",
                                       "remove {base}.4: not a regular file", "quay.log.4"},
                    FailedRotationCase{
                        "FifoAtAnEarlierPlace", "mkfifo quay.log.2 && ln -s nowhere quay.log.3",
                        "rename {base}.2 {base}.3: not a regular file", "quay.log.2"}),
    [](const auto& info) { return info.param.name; });

// What sits at the log path: only a regular file is ever rotated; a character device is written
// to as it is; anything else is refused at every write without blocking.
struct FileKindCase {
  std::string name;
  std::string setup;  // shell command run in the test directory
  std::string error;  // "" when writes succeed; with {base} for the log path
};

void PrintTo(const FileKindCase& c, std::ostream* os) {
  *os << c.name << ": " << ::testing::PrintToString(c.setup);
}

class FileRotatorFileKind : public FileRotatorTest,
                            public testing::WithParamInterface<FileKindCase> {};

TEST_P(FileRotatorFileKind, WritesOnlyWhereItMayAndRotatesOnlyRegularFiles) {
  const FileKindCase& c = GetParam();
  ASSERT_EQ(std::system(("cd '" + dir_ + "' && " + c.setup).c_str()), 0);
  struct stat before {};
  // stat follows links, so for the symlink cases the inode recorded here is that of the target.
  ASSERT_EQ(::stat(base_.c_str(), &before), 0);
  auto rotator = Make(0, -1);  // every write would rotate a regular file
  std::string expected = c.error;
  // Cases that succeed have no placeholder, so the search result is checked before replacing.
  // Success gives an empty message, which lets one comparison cover both outcomes.
  if (const std::size_t at = expected.find("{base}"); at != std::string::npos) {
    expected.replace(at, 6, base_);
  }
  for (int attempt = 0; attempt < 3; ++attempt) {
    const WriteResult result = rotator->Write("line\n");
    EXPECT_EQ(result.error.message(), expected);
    EXPECT_EQ(result.written, expected.empty() ? 5u : 0u);
  }
  struct stat after {};
  ASSERT_EQ(::stat(base_.c_str(), &after), 0);
  // An unchanged inode shows that the target was not replaced by a new file of the same kind.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & S_IFMT, before.st_mode & S_IFMT);
  EXPECT_NE(::access(Numbered(1).c_str(), F_OK), 0) << "something was rotated";
}

// Neither fifo has a reader, so an ordinary blocking open for writing would hang the test instead
// of failing it.
INSTANTIATE_TEST_SUITE_P(
    Table, FileRotatorFileKind,
    testing::Values(FileKindCase{"CharacterDeviceThroughASymlink", "ln -s /dev/null quay.log", ""},
                    FileKindCase{"FifoWithoutReader", "mkfifo quay.log",
                                 "open {base}: not a regular file"},
                    FileKindCase{"SymlinkToAFifo", "mkfifo pipe && ln -s pipe quay.log",
                                 "open {base}: not a regular file"},
                    FileKindCase{"Directory", "mkdir quay.log", "open {base}: is a directory"}),
    [](const auto& info) { return info.param.name; });

TEST_F(FileRotatorTest, WritesThroughASymlinkToARegularFile) {
  ASSERT_EQ(std::system(("cd '" + dir_ + "' && touch target && ln -s target quay.log").c_str()), 0);
  auto rotator = Make(100);
  WriteOk(*rotator, "a\n");
  EXPECT_EQ(Read(dir_ + "/target"), "a\n");
}

// A file deleted or moved away under the running process is noticed within a second.
struct ReplacedCase {
  std::string name;
  std::string setup;  // shell command run in the test directory once "a" is written
};

void PrintTo(const ReplacedCase& c, std::ostream* os) {
  *os << c.name << ": " << ::testing::PrintToString(c.setup);
}

class FileRotatorReplaced : public FileRotatorTest,
                            public testing::WithParamInterface<ReplacedCase> {};

TEST_P(FileRotatorReplaced, ReopensThePathOnceASecondHasPassed) {
  auto rotator = Make(100);
  WriteOk(*rotator, "a\n");
  ASSERT_EQ(std::system(("cd '" + dir_ + "' && " + GetParam().setup).c_str()), 0);
  WriteOk(*rotator, "b\n");  // within the second: still the open file
  // Exactly one second is enough for the path to be checked again.
  clock_->Advance(1s);
  WriteOk(*rotator, "c\n");
  // The line b went to the file that had lost its name, so the path holds c alone and the size
  // counts from the new file.
  EXPECT_EQ(Read(base_), "c\n");
  EXPECT_EQ(rotator->size(), 2);
}

INSTANTIATE_TEST_SUITE_P(Table, FileRotatorReplaced,
                         testing::Values(ReplacedCase{"Deleted", "rm quay.log"},
                                         ReplacedCase{"MovedAway", "mv quay.log moved"},
                                         ReplacedCase{"DirectoryRemoved", "rm -r \"$PWD\""}),
                         [](const auto& info) { return info.param.name; });

TEST_F(FileRotatorTest, KeepsWritingToAFileRenamedAway) {
  auto rotator = Make(100);
  WriteOk(*rotator, "a\n");
  ASSERT_EQ(::rename(base_.c_str(), (dir_ + "/moved").c_str()), 0);
  // No time has passed, so the path is not checked again and the bytes follow the open descriptor
  // to the new name.
  WriteOk(*rotator, "b\n");
  EXPECT_EQ(Read(dir_ + "/moved"), "a\nb\n");
  EXPECT_EQ(rotator->size(), 4);
}

TEST_F(FileRotatorTest, KeepsAFileThatIsStillInPlace) {
  auto rotator = Make(100);
  WriteOk(*rotator, "a\n");
  // Two seconds make the check of the path due. It finds the same file, so the size goes on from 2
  // to 4 instead of starting over.
  clock_->Advance(2s);
  WriteOk(*rotator, "b\n");
  EXPECT_EQ(Read(base_), "a\nb\n");
  EXPECT_EQ(rotator->size(), 4);
}

// Closing before the first write succeeds and does not prevent a later open. Once an open file has
// been closed the rotator stays on it: another Close or Write reports an error and the path is not
// reopened.
TEST_F(FileRotatorTest, CloseKeepsTheClosedFile) {
  auto rotator = Make(100);
  EXPECT_FALSE(rotator->Close());  // nothing open yet
  WriteOk(*rotator, "a\n");
  EXPECT_FALSE(rotator->Close());
  EXPECT_EQ(rotator->Close().message(), "close " + base_ + ": file already closed");
  EXPECT_EQ(rotator->Write("b\n").error.message(), "write " + base_ + ": file already closed");
  EXPECT_EQ(Read(base_), "a\n");
}

// A file-size limit stands in for a full disk: the second line fits only partly.
TEST_F(FileRotatorTest, AFailedWriteLosesOnlyThatLine) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  // The size limit applies to a whole process, so a child takes it on. Assertions made there would
  // not reach this process, which is why the results come back through the pipe as text.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    ::signal(SIGXFSZ, SIG_IGN);
    // Soft and hard limit are both 100 bytes. With SIGXFSZ ignored, a write beyond them returns an
    // error instead of ending the child.
    const rlimit limit{100, 100};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto rotator = NewFileRotator(base_, 1'000'000, kHour, clock_);
    std::string out;
    // The first 60 bytes fit. Of the next 60 only 40 would, and the reported size returns to 60,
    // so the last 30 bring it to 90. Had the 40 stayed, the file would be full and the third line
    // would fail too.
    for (const std::string& line :
         {std::string(59, 'a') + "\n", std::string(59, 'b') + "\n", std::string(29, 'c') + "\n"}) {
      const WriteResult result = rotator->Write(line);
      out += std::to_string(result.written) + " " + std::to_string(rotator->size()) + " " +
             result.error.message() + "\n";
    }
    (void)!::write(report[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(report[1]);
  std::string out;
  char buffer[512];
  // read returns 0 only when no write end is open, so the parent closes its own copy before this
  // loop. Draining the pipe before waiting also keeps the child from blocking on a full one.
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Each line gives the bytes written, the size afterwards and the error text, which is empty on
  // success.
  EXPECT_EQ(out, "60 60 \n0 60 write " + base_ + ": file too large\n30 90 \n");
  EXPECT_EQ(Read(base_), std::string(59, 'a') + "\n" + std::string(29, 'c') + "\n");
}

}  // namespace
}  // namespace qm::log
