#include "logfile/log_follower.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace qm::logfile {
namespace {

struct Recorder : LineSink {
  void Line(std::string_view line) override { lines.emplace_back(line); }
  void Broken(std::string_view start, std::string_view reason) override {
    broken.emplace_back(reason);
  }
  void Restarted(std::string_view reason) override { restarts.emplace_back(reason); }
  std::vector<std::string> lines;
  std::vector<std::string> broken;
  std::vector<std::string> restarts;
};

class LogFollowerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/qm-follower-XXXXXX";
    dir_ = ::mkdtemp(dir);
    path_ = dir_ + "/xferlog";
  }
  void TearDown() override { (void)!std::system(("rm -rf '" + dir_ + "'").c_str()); }
  void Append(const std::string& text) {
    std::ofstream(path_, std::ios::binary | std::ios::app) << text;
  }
  static std::string Numbered(int from, int count) {
    std::string text;
    for (int i = from; i < from + count; ++i) text += "line " + std::to_string(i) + "\n";
    return text;
  }

  // The follower's clock, moved by the test.
  LogFollower::Clock Clock() {
    return [this] { return now_; };
  }

  std::string dir_;
  std::string path_;
  std::chrono::steady_clock::time_point now_{};
};

// Small chunks cut lines in two, so every line is put together from two reads somewhere.
TEST_F(LogFollowerTest, BacklogIsSpreadOverPollsWithEveryLineOnceAndWhole) {
  Append(Numbered(0, 5));  // before the start: not read
  LogFollower follower(
      path_,
      FollowLimits{.maxBytes = 1 << 20, .maxLines = 10, .maxLineBytes = 1024, .chunkBytes = 7});
  follower.Start();
  Append(Numbered(5, 100));
  Recorder sink;
  int polls = 0;
  for (PollResult r; polls < 100; ++polls) {
    const std::size_t before = sink.lines.size();
    r = follower.Poll(sink);
    EXPECT_LE(sink.lines.size() - before, 10u + 7u) << "one poll read past its bound";
    if (!r.more) break;
  }
  EXPECT_GE(polls, 9) << "the backlog was not spread";
  ASSERT_EQ(sink.lines.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(sink.lines[i], "line " + std::to_string(i + 5));
  EXPECT_TRUE(sink.broken.empty());
}

// Each poll reads exactly up to its bound, wherever the bound falls in a chunk or a line, and
// every line still comes once and whole.
struct BoundCase {
  std::string name;
  FollowLimits limits;
  std::vector<std::size_t> firstPolls;  // the lines the first polls hand over
};

void PrintTo(const BoundCase& c, std::ostream* os) { *os << c.name; }

class LogFollowerBoundTest : public LogFollowerTest,
                             public ::testing::WithParamInterface<BoundCase> {};

TEST_P(LogFollowerBoundTest, PollStopsExactlyAtItsBound) {
  const BoundCase& c = GetParam();
  LogFollower follower(path_, c.limits);
  follower.Start();
  Append(Numbered(10, 90));  // "line 10\n" to "line 99\n": 8 bytes each
  Recorder sink;
  std::vector<std::size_t> perPoll;
  for (int polls = 0; polls < 200; ++polls) {
    const std::size_t before = sink.lines.size();
    const PollResult r = follower.Poll(sink);
    perPoll.push_back(sink.lines.size() - before);
    if (!r.more) break;
  }
  ASSERT_EQ(sink.lines.size(), 90u);
  for (int i = 0; i < 90; ++i) EXPECT_EQ(sink.lines[i], "line " + std::to_string(i + 10));
  EXPECT_TRUE(sink.broken.empty());
  ASSERT_GT(perPoll.size(), c.firstPolls.size());
  perPoll.resize(c.firstPolls.size());
  EXPECT_EQ(perPoll, c.firstPolls);
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, LogFollowerBoundTest,
    ::testing::Values(
        BoundCase{"line_bound_inside_a_chunk",
                  {.maxBytes = 1 << 20, .maxLines = 7, .maxLineBytes = 1024, .chunkBytes = 4096},
                  {7, 7, 7}},
        BoundCase{"line_bound_of_one",
                  {.maxBytes = 1 << 20, .maxLines = 1, .maxLineBytes = 1024, .chunkBytes = 4096},
                  {1, 1, 1}},
        BoundCase{"line_bound_with_chunks_that_cut_lines",
                  {.maxBytes = 1 << 20, .maxLines = 9, .maxLineBytes = 1024, .chunkBytes = 5},
                  {9, 9, 9}},
        // 84 bytes are ten lines and half of the next, which the next poll completes.
        BoundCase{"byte_bound_inside_a_line",
                  {.maxBytes = 84, .maxLines = 1000, .maxLineBytes = 1024, .chunkBytes = 4096},
                  {10, 11, 10, 11}}),
    [](const auto& info) { return info.param.name; });

TEST_F(LogFollowerTest, LineBoundCountsOverlongLines) {
  LogFollower follower(
      path_,
      FollowLimits{.maxBytes = 1 << 20, .maxLines = 2, .maxLineBytes = 16, .chunkBytes = 4096});
  follower.Start();
  Append(std::string(40, 'x') + "\none\n" + std::string(40, 'y') + "\ntwo\n");
  Recorder sink;
  (void)follower.Poll(sink);
  EXPECT_EQ(sink.broken.size() + sink.lines.size(), 2u);
  (void)follower.Poll(sink);
  EXPECT_EQ(sink.lines, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(sink.broken.size(), 2u);
}

TEST_F(LogFollowerTest, PassedDeadlineReadsNothingAndLeavesTheLinesForLater) {
  LogFollower follower(path_);
  follower.Start();
  Append(Numbered(0, 3));
  Recorder sink;
  const PollResult late = follower.Poll(sink, std::chrono::steady_clock::now());
  EXPECT_TRUE(late.more);
  EXPECT_TRUE(sink.lines.empty());
  const PollResult next = follower.Poll(sink);
  EXPECT_FALSE(next.more);
  EXPECT_EQ(sink.lines.size(), 3u);
}

TEST_F(LogFollowerTest, StartInTheMiddleOfALineSkipsItsRest) {
  Append("whole\nhalf a li");
  LogFollower follower(path_);
  follower.Start();
  Append("ne\nnext\n");
  Recorder sink;
  (void)follower.Poll(sink);
  EXPECT_EQ(sink.lines, std::vector<std::string>{"next"});
  EXPECT_TRUE(sink.broken.empty());
}

// A line the writer had not finished at the rotation may still be finished in the old file: it is
// broken only when the old file is let go without its newline.
TEST_F(LogFollowerTest, LineCutOffByRotationIsBrokenOnlyWhenTheOldFileIsLetGo) {
  Append("");
  LogFollower follower(path_, {}, Clock());
  follower.Start();
  Append("one\ntw");
  ASSERT_EQ(::rename(path_.c_str(), (path_ + ".1").c_str()), 0);
  Append("three\n");
  Recorder sink;
  const PollResult r = follower.Poll(sink);
  EXPECT_EQ(r.state, FileState::kReadable);
  EXPECT_EQ(sink.lines, (std::vector<std::string>{"one", "three"}));
  EXPECT_TRUE(sink.broken.empty());
  EXPECT_EQ(sink.restarts, std::vector<std::string>{"a new file has the name"});
  now_ += FollowLimits().quietPeriod;
  (void)follower.Poll(sink);
  EXPECT_EQ(sink.broken, std::vector<std::string>{"cut off by rotation before its newline"});
  EXPECT_EQ(follower.oldFiles(), 0u);
}

// Longer than the bytes before the read position that the follower compares, as a real line's
// part after its time is.
const std::string kEnding =
    " 127.0.0.1 1000 /srv/ftp/pub/same.bin b _ o r ftpdemo ftp 0 * c and the same to its end\n";

// Lines of one length and one ending, differing at their start (the time), as a busy host writes
// them: the bytes before the old position are the same in the regrown file, its first ones not.
TEST_F(LogFollowerTest, CopyTruncateRegrownPastTheOldPositionWithTheSameEndingIsReadAgain) {
  auto lines = [](char first, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
      text += std::string(1, first) + std::to_string(10 + i) + kEnding;
    }
    return text;
  };
  Append("");
  LogFollower follower(path_);
  follower.Start();
  Append(lines('a', 20));
  Recorder sink;
  (void)follower.Poll(sink);
  ASSERT_EQ(sink.lines.size(), 20u);
  ASSERT_EQ(::truncate(path_.c_str(), 0), 0);
  Append(lines('b', 25));
  (void)follower.Poll(sink);
  ASSERT_EQ(sink.lines.size(), 45u);
  EXPECT_EQ(sink.lines[20], "b10" + kEnding.substr(0, kEnding.size() - 1));
  EXPECT_EQ(sink.restarts, std::vector<std::string>{"the file shrank or was rewritten"});
}

// Opened at its end, the follower knows the file's start from that moment on.
TEST_F(LogFollowerTest, CopyTruncateOfAFileOpenedAtItsEndIsReadAgain) {
  Append("a1" + kEnding);
  LogFollower follower(path_);
  follower.Start();
  ASSERT_EQ(::truncate(path_.c_str(), 0), 0);
  Append("b1" + kEnding + "b2\n");
  Recorder sink;
  (void)follower.Poll(sink);
  EXPECT_EQ(sink.lines,
            (std::vector<std::string>{"b1" + kEnding.substr(0, kEnding.size() - 1), "b2"}));
  EXPECT_EQ(sink.restarts, std::vector<std::string>{"the file shrank or was rewritten"});
}

TEST_F(LogFollowerTest, DeletedFileIsDrainedUntilANewOneAppears) {
  Append("");
  LogFollower follower(path_);
  follower.Start();
  Append("before\n");
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  Recorder sink;
  const PollResult gone = follower.Poll(sink);
  EXPECT_EQ(gone.state, FileState::kMissing);
  EXPECT_EQ(sink.lines, std::vector<std::string>{"before"});
  Append("after\n");
  const PollResult back = follower.Poll(sink);
  EXPECT_EQ(back.state, FileState::kReadable);
  EXPECT_EQ(sink.lines, (std::vector<std::string>{"before", "after"}));
}

// A writer that opened the file before a rotation, as every ProFTPD session does, keeps appending
// to it by its descriptor whatever its name becomes: renamed (logrotate's create), renamed again
// and deleted when compressed (compress with delaycompress), or just deleted. The follower reads
// it on until it has stayed quiet for the quiet period, then lets it go.
struct RotationCase {
  std::string name;
  // Moves the file the writer holds away from path, polling when a scrape would come between two
  // rotations; the follower then finds a new file there.
  void (*rotate)(const std::string& path, const std::function<void()>& poll);
  std::size_t heldAfterRotation;  // old files held after it
};

void RenameAndCreate(const std::string& path, const std::function<void()>&) {
  ASSERT_EQ(::rename(path.c_str(), (path + ".1").c_str()), 0);
}

// Two rotations of logrotate's compress with delaycompress: the old file is renamed to .1, and at
// the next rotation renamed to .2, compressed into .2.gz and deleted; the writer holds it all
// along.
void RenameTwiceThenCompressAndDelete(const std::string& path, const std::function<void()>& poll) {
  ASSERT_EQ(::rename(path.c_str(), (path + ".1").c_str()), 0);
  { std::ofstream(path, std::ios::binary | std::ios::app); }
  poll();
  ASSERT_EQ(::rename((path + ".1").c_str(), (path + ".2").c_str()), 0);
  ASSERT_EQ(::rename(path.c_str(), (path + ".1").c_str()), 0);
  std::ofstream(path + ".2.gz", std::ios::binary) << "compressed";
  ASSERT_EQ(::unlink((path + ".2").c_str()), 0);
}

void Delete(const std::string& path, const std::function<void()>&) {
  ASSERT_EQ(::unlink(path.c_str()), 0);
}

class LogFollowerRotationTest : public LogFollowerTest,
                                public ::testing::WithParamInterface<RotationCase> {
 protected:
  // Appends by the descriptor the writer opened before the rotation.
  void Write(int fd, const std::string& text) {
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
};

TEST_P(LogFollowerRotationTest, WriterKeepingItsDescriptorIsReadUntilItsFileStaysQuiet) {
  Append("");
  const int writer = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  const auto quiet = std::chrono::minutes(5);
  LogFollower follower(path_, FollowLimits{.quietPeriod = quiet}, Clock());
  follower.Start();
  Write(writer, "old 1\n");
  Recorder sink;
  GetParam().rotate(path_, [&] { (void)follower.Poll(sink); });
  Write(writer, "old 2\nold 3 in ");
  Append("new 1\n");
  (void)follower.Poll(sink);
  EXPECT_EQ(sink.lines, (std::vector<std::string>{"old 1", "old 2", "new 1"}));
  EXPECT_EQ(follower.oldFiles(), GetParam().heldAfterRotation);

  // Each growth starts the quiet period again.
  for (int i = 0; i < 3; ++i) {
    now_ += quiet - std::chrono::seconds(1);
    (void)follower.Poll(sink);
    now_ += std::chrono::seconds(2);
    Write(writer, i == 0 ? "two\n" : "old " + std::to_string(3 + i) + "\n");
    Append("new " + std::to_string(2 + i) + "\n");
    (void)follower.Poll(sink);
  }
  EXPECT_EQ(sink.lines, (std::vector<std::string>{"old 1", "old 2", "new 1", "old 3 in two",
                                                  "new 2", "old 4", "new 3", "old 5", "new 4"}));
  EXPECT_EQ(follower.oldFiles(), 1u);

  now_ += quiet;
  const PollResult last = follower.Poll(sink);
  EXPECT_EQ(follower.oldFiles(), 0u);
  EXPECT_EQ(last.unreadBytes, 0u);
  Write(writer, "after it was let go\n");
  (void)follower.Poll(sink);
  EXPECT_EQ(sink.lines.size(), 9u);
  EXPECT_TRUE(sink.broken.empty());
  ::close(writer);
}

void PrintTo(const RotationCase& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(Rotations, LogFollowerRotationTest,
                         ::testing::Values(RotationCase{"rename_and_create", RenameAndCreate, 1},
                                           RotationCase{"rename_twice_then_compress_and_delete",
                                                        RenameTwiceThenCompressAndDelete, 2},
                                           RotationCase{"delete", Delete, 1}),
                         [](const auto& info) { return info.param.name; });

// A rotation undone (the old file renamed back to the path) goes on where the old file was left:
// no line twice, none lost, and no old file held for it.
TEST_F(LogFollowerTest, OldFileRenamedBackIsReadOnWhereItWasLeft) {
  Append("");
  LogFollower follower(path_, {}, Clock());
  follower.Start();
  Append("one\n");
  ASSERT_EQ(::rename(path_.c_str(), (path_ + ".1").c_str()), 0);
  Append("new\n");
  Recorder sink;
  (void)follower.Poll(sink);
  ASSERT_EQ(follower.oldFiles(), 1u);
  std::ofstream(path_ + ".1", std::ios::binary | std::ios::app) << "two\n";
  ASSERT_EQ(::rename((path_ + ".1").c_str(), path_.c_str()), 0);
  Append("three\n");
  (void)follower.Poll(sink);
  EXPECT_EQ(sink.lines, (std::vector<std::string>{"one", "new", "two", "three"}));
  EXPECT_EQ(follower.oldFiles(), 1u) << "the replaced new file is the old one now";
  (void)follower.Poll(sink);
  EXPECT_EQ(sink.lines.size(), 4u);
}

// Old files count towards a poll's bounds; what is left of them is read first at the next poll and
// shown as unread meanwhile.
TEST_F(LogFollowerTest, OldFilesShareThePollBoundAndTheirRestIsUnread) {
  Append("");
  const int writer = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  LogFollower follower(
      path_, FollowLimits{.maxBytes = 1 << 20, .maxLines = 4, .maxLineBytes = 1024}, Clock());
  follower.Start();
  ASSERT_EQ(::rename(path_.c_str(), (path_ + ".1").c_str()), 0);
  Append(Numbered(100, 2));
  Recorder sink;
  (void)follower.Poll(sink);
  const std::string old = Numbered(0, 6);
  ASSERT_EQ(::write(writer, old.data(), old.size()), static_cast<ssize_t>(old.size()));
  const PollResult first = follower.Poll(sink);
  EXPECT_TRUE(first.more);
  EXPECT_EQ(first.unreadBytes, 2 * std::string("line 4\n").size());
  const PollResult second = follower.Poll(sink);
  EXPECT_FALSE(second.more);
  EXPECT_EQ(second.unreadBytes, 0u);
  EXPECT_EQ(sink.lines, (std::vector<std::string>{"line 100", "line 101", "line 0", "line 1",
                                                  "line 2", "line 3", "line 4", "line 5"}));
  ::close(writer);
}

// Rotations faster than the quiet period hold no more old files than the limit: the one quiet
// longest goes first.
TEST_F(LogFollowerTest, OldFilesBeyondTheLimitAreLetGoQuietestFirst) {
  Append("");
  LogFollower follower(path_, FollowLimits{.maxOldFiles = 2}, Clock());
  follower.Start();
  std::vector<int> writers;
  Recorder sink;
  for (int i = 0; i < 4; ++i) {
    writers.push_back(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    ASSERT_GE(writers.back(), 0);
    ASSERT_EQ(::rename(path_.c_str(), (path_ + "." + std::to_string(i)).c_str()), 0);
    Append("");
    now_ += std::chrono::seconds(1);
    (void)follower.Poll(sink);
  }
  EXPECT_EQ(follower.oldFiles(), 2u);
  for (int i = 0; i < 4; ++i) {
    const std::string line = "from writer " + std::to_string(i) + "\n";
    ASSERT_EQ(::write(writers[i], line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  (void)follower.Poll(sink);
  EXPECT_EQ(sink.lines, (std::vector<std::string>{"from writer 2", "from writer 3"}));
  for (const int fd : writers) ::close(fd);
}

}  // namespace
}  // namespace qm::logfile
