// A follower stopped and resumed from its mark, with the files changed meanwhile as a rotation
// changes them, and a running follower meeting logrotate's copies: every line of the log is
// handed over once, none twice, and what cannot be found again is said.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "logfile/log_follower.h"
#include "state/fingerprint.h"
#include "state/state_file.h"
#include "support/case_name.h"

namespace qm::logfile {
namespace {

struct Recorder : LineSink {
  void Line(std::string_view line) override { lines.emplace_back(line); }
  void Broken(std::string_view start, std::string_view reason) override {
    broken.emplace_back(std::string(start) + ": " + std::string(reason));
  }
  void Restarted(std::string_view reason) override { restarts.emplace_back(reason); }
  std::vector<std::string> lines;
  std::vector<std::string> broken;
  std::vector<std::string> restarts;
};

// The log's directory as its writers and logrotate change it. Names are suffixes of the log's
// path: "" is the log, ".1" its first rotated name.
class Host {
 public:
  explicit Host(std::string dir) : dir_(std::move(dir)), path_(dir_ + "/xferlog") {}
  ~Host() {
    if (writer_ >= 0) ::close(writer_);
  }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  const std::string& path() const { return path_; }

  // The session that opened the log first (at the first write, or at Create): it appends by its
  // descriptor whatever the file's name becomes, as a ProFTPD session does.
  void Old(const std::string& text) {
    if (writer_ < 0) Open();
    ASSERT_EQ(::write(writer_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void Create(const std::string& text) {
    Open();
    Old(text);
  }
  // A session started later, which opens whatever file the path names.
  void New(const std::string& text) {
    std::ofstream(path_, std::ios::binary | std::ios::app) << text;
    Changed();
  }
  void Rename(const std::string& from, const std::string& to) {
    ASSERT_EQ(::rename((path_ + from).c_str(), (path_ + to).c_str()), 0);
    Changed();
  }
  // logrotate's copy: a new file with the bytes the log holds now.
  void Copy(const std::string& from, const std::string& to) {
    std::ifstream in(path_ + from, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    std::ofstream(path_ + to, std::ios::binary) << bytes.str();
    Changed();
  }
  void Truncate() { ASSERT_EQ(::truncate(path_.c_str(), 0), 0); }
  void Remove(const std::string& name) {
    ASSERT_EQ(::unlink((path_ + name).c_str()), 0);
    Changed();
  }
  // Another file in the log's directory, by its own name.
  void Beside(const std::string& name, const std::string& text) {
    std::ofstream(dir_ + "/" + name, std::ios::binary) << text;
    Changed();
  }

 private:
  void Open() {
    writer_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(writer_, 0);
    Changed();
  }
  // A file time is as coarse as the kernel's tick on older kernels: two changes within one tick
  // leave the directory's time as the first one set it. Rotations come a scrape apart at least;
  // each change here gets a time of its own, as they would.
  void Changed() {
    const struct timespec times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT},
                                      {.tv_sec = 1'000'000'000 + ++changes_, .tv_nsec = 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, dir_.c_str(), times, 0), 0);
  }

  const std::string dir_;
  const std::string path_;
  int writer_ = -1;
  int changes_ = 0;
};

class LogFollowerStopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/qm-follower-resume-XXXXXX";
    dir_ = ::mkdtemp(dir);
    host_.emplace(dir_);
  }
  void TearDown() override {
    host_.reset();
    (void)!std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  LogFollower::Clock Clock() {
    return [this] { return now_; };
  }
  Host& host() { return *host_; }

  // The mark as the next start reads it: through the state file's text.
  static state::LogMark ThroughStateFile(const state::LogMark& mark) {
    const state::LogStates saved{
        {"transfer_log", state::LogState{.pathHash = 0, .mark = mark, .counts = {}}}};
    const state::DecodedState read = state::DecodeState(state::EncodeState(saved));
    EXPECT_EQ(read.problem, "");
    EXPECT_TRUE(read.refused.empty());
    const auto found = read.logs.find("transfer_log");
    if (found == read.logs.end()) {
      ADD_FAILURE() << "the mark did not come back";
      return {};
    }
    return found->second.mark;
  }

  std::string dir_;
  std::optional<Host> host_;
  std::chrono::steady_clock::time_point now_{};
};

// The lines of each file in the order written; lines of different files may come in either
// order. A line's first letter names its file.
std::map<char, std::vector<std::string>> ByFile(const std::vector<std::string>& lines) {
  std::map<char, std::vector<std::string>> files;
  for (const std::string& line : lines) files[line.empty() ? ' ' : line[0]].push_back(line);
  return files;
}

std::string Joined(const std::vector<std::string>& texts) {
  std::string joined;
  for (const std::string& text : texts) joined += "\n  " + text;
  return joined;
}

using Poll = std::function<void()>;

struct ResumeCase {
  std::string name;
  std::optional<std::string> existing;  // the log before the first start; none: no file
  // Before the stop, with the first follower polled by poll; the mark is taken after it, so what
  // it writes after its last poll is unread at the mark.
  void (*running)(Host&, const Poll& poll);
  void (*down)(Host&);             // while no follower runs
  void (*resumed)(Host&);          // after the resumed follower's first poll
  std::vector<std::string> lines;  // what the resumed follower hands over, by file
  // The start of what is said for each file of the mark not found again.
  std::vector<std::string> lost;
};

void PrintTo(const ResumeCase& c, std::ostream* os) { *os << c.name; }

class LogFollowerResumeTest : public LogFollowerStopTest,
                              public ::testing::WithParamInterface<ResumeCase> {};

TEST_P(LogFollowerResumeTest, EveryLineAfterTheMarkOnceAndTheFilesNotFoundSaid) {
  const ResumeCase& c = GetParam();
  if (c.existing) host().Create(*c.existing);
  state::LogMark mark;
  {
    Recorder before;
    LogFollower first(host().path(), {}, Clock());
    first.Start();
    c.running(host(), [&] { (void)first.Poll(before); });
    mark = ThroughStateFile(first.Mark());
  }
  c.down(host());
  LogFollower second(host().path(), {}, Clock());
  const std::optional<std::vector<std::string>> resumed = second.Resume(mark);
  ASSERT_TRUE(resumed.has_value()) << "the mark was refused as past the end of a file";
  const std::vector<std::string>& lost = *resumed;
  Recorder after;
  (void)second.Poll(after);
  c.resumed(host());
  for (int i = 0; i < 3; ++i) (void)second.Poll(after);
  ASSERT_EQ(lost.size(), c.lost.size()) << Joined(lost);
  for (std::size_t i = 0; i < lost.size(); ++i)
    EXPECT_EQ(lost[i].rfind(c.lost[i], 0), 0u) << lost[i];
  EXPECT_EQ(ByFile(after.lines), ByFile(c.lines)) << "got:" << Joined(after.lines);
  EXPECT_TRUE(after.broken.empty()) << Joined(after.broken);
}

// The same line again and again, as a client looping over one file gives: the regrown file's
// first bytes and those before the old position are the ones read.
const std::string kSame = "s 127.0.0.1 1000 /srv/ftp/pub/same.bin b _ o r ftpdemo ftp 0 * c\n";
const std::string kSameLine = kSame.substr(0, kSame.size() - 1);

void None(Host&) {}
void NoneRunning(Host&, const Poll&) {}

// Read up to a1; a2 is written after the last poll.
void A2Unread(Host& h, const Poll& poll) {
  h.Old("a1 first\n");
  poll();
  h.Old("a2 unread at the mark\n");
}

// A rotation (rename and create) before the stop: the old file is held, read up to a1, and its
// writer adds a2 after the last poll; the new one holds b1, read, and b2, not.
void OldFileHeld(Host& h, const Poll& poll) {
  h.Old("a1 first\n");
  poll();
  h.Rename("", ".1");
  h.New("b1 first of the new file\n");
  poll();
  h.Old("a2 old writer after the rotation\n");
  h.New("b2 unread at the mark\n");
}

INSTANTIATE_TEST_SUITE_P(
    Resumes, LogFollowerResumeTest,
    ::testing::Values(
        ResumeCase{"same file grown",
                   "",
                   A2Unread,
                   [](Host& h) { h.Old("a3 while down\n"); },
                   [](Host& h) { h.Old("a4 after the resume\n"); },
                   {"a2 unread at the mark", "a3 while down", "a4 after the resume"},
                   {}},
        ResumeCase{"empty file grown",
                   "",
                   NoneRunning,
                   [](Host& h) { h.Old("a1 while down\n"); },
                   None,
                   {"a1 while down"},
                   {}},
        ResumeCase{"half line at the mark completed after the resume",
                   "",
                   [](Host& h, const Poll& poll) {
                     h.Old("a1 first\na2 half");
                     poll();
                   },
                   None,
                   [](Host& h) { h.Old(" done\na3 next\n"); },
                   {"a2 half done", "a3 next"},
                   {}},
        ResumeCase{"half line at the mark completed while down",
                   "",
                   [](Host& h, const Poll& poll) {
                     h.Old("a1 first\na2 half");
                     poll();
                   },
                   [](Host& h) { h.Old(" done\n"); },
                   None,
                   {"a2 half done"},
                   {}},
        // Opened at its end in the middle of a line: its rest is no line of its own.
        ResumeCase{"started in the middle of a line",
                   "a0 before the start\na1 in the mid",
                   NoneRunning,
                   [](Host& h) { h.Old("dle\na2 whole\n"); },
                   None,
                   {"a2 whole"},
                   {}},
        ResumeCase{"log created while down",
                   std::nullopt,
                   NoneRunning,
                   [](Host& h) { h.New("b1 first\nb2 second\n"); },
                   None,
                   {"b1 first", "b2 second"},
                   {}},
        ResumeCase{
            "rename and create while down old writer on",
            "",
            A2Unread,
            [](Host& h) {
              h.Rename("", ".1");
              h.New("b1 new file\n");
              h.Old("a3 old writer while down\n");
            },
            [](Host& h) {
              h.Old("a4 old writer after the resume\n");
              h.New("b2 new file after the resume\n");
            },
            {"a2 unread at the mark", "a3 old writer while down", "a4 old writer after the resume",
             "b1 new file", "b2 new file after the resume"},
            {}},
        ResumeCase{
            "renamed while down and no new file yet",
            "",
            A2Unread,
            [](Host& h) {
              h.Rename("", ".1");
              h.Old("a3 old writer while down\n");
            },
            [](Host& h) { h.New("b1 created after the resume\n"); },
            {"a2 unread at the mark", "a3 old writer while down", "b1 created after the resume"},
            {}},
        ResumeCase{"copytruncate while down",
                   "",
                   A2Unread,
                   [](Host& h) {
                     h.Copy("", ".1");
                     h.Truncate();
                     h.Old("b1 after the truncation\n");
                   },
                   [](Host& h) { h.Old("b2 after the resume\n"); },
                   {"a2 unread at the mark", "b1 after the truncation", "b2 after the resume"},
                   {}},
        ResumeCase{
            "copytruncate while down regrown identical",
            "",
            [](Host& h, const Poll& poll) {
              h.Old(kSame + kSame + kSame);
              poll();
              h.Old("a1 unread at the mark\n");
            },
            [](Host& h) {
              h.Copy("", ".1");
              h.Truncate();
              h.Old(kSame + kSame + kSame + "b1 after the truncation\n");
            },
            None,
            {"a1 unread at the mark", kSameLine, kSameLine, kSameLine, "b1 after the truncation"},
            {}},
        ResumeCase{"copy without truncate while down",
                   "",
                   A2Unread,
                   [](Host& h) {
                     h.Copy("", ".1");
                     h.Old("a3 after the copy\n");
                   },
                   [](Host& h) { h.Old("a4 after the resume\n"); },
                   {"a2 unread at the mark", "a3 after the copy", "a4 after the resume"},
                   {}},
        ResumeCase{"rotated and compressed while down",
                   "",
                   A2Unread,
                   [](Host& h) {
                     h.Rename("", ".1");
                     h.New("b1 new file\n");
                     h.Beside("xferlog.1.gz", "\x1f\x8b compressed");
                     h.Remove(".1");
                     h.Old("a3 lost with its file\n");
                   },
                   [](Host& h) { h.New("b2 after the resume\n"); },
                   {"b1 new file", "b2 after the resume"},
                   {"the file it was reading"}},
        ResumeCase{"rewritten in place while down",
                   "",
                   A2Unread,
                   [](Host& h) {
                     h.Truncate();
                     h.Old("b1 the file begins anew with more than was read\n");
                   },
                   None,
                   {"b1 the file begins anew with more than was read"},
                   {"the file it was reading"}},
        ResumeCase{"old file held at the mark",
                   "",
                   OldFileHeld,
                   [](Host& h) {
                     h.Old("a3 old writer while down\n");
                     h.New("b3 while down\n");
                   },
                   [](Host& h) { h.Old("a4 old writer after the resume\n"); },
                   {"a2 old writer after the rotation", "a3 old writer while down",
                    "a4 old writer after the resume", "b2 unread at the mark", "b3 while down"},
                   {}},
        ResumeCase{"old file held and rotated again while down",
                   "",
                   OldFileHeld,
                   [](Host& h) {
                     h.Rename(".1", ".2");
                     h.Rename("", ".1");
                     h.New("c1 newest file\n");
                     h.Old("a3 old writer while down\n");
                   },
                   None,
                   {"a2 old writer after the rotation", "a3 old writer while down",
                    "b2 unread at the mark", "c1 newest file"},
                   {}},
        ResumeCase{"old file held at the mark deleted while down",
                   "",
                   OldFileHeld,
                   [](Host& h) {
                     h.Remove(".1");
                     h.New("b3 while down\n");
                   },
                   None,
                   {"b2 unread at the mark", "b3 while down"},
                   {"an old file it still read"}},
        // Nothing of the file was read at the mark: there are no bytes to know it by, so another
        // log beside it must not be taken for it.
        ResumeCase{"empty file deleted while down beside another log",
                   "",
                   NoneRunning,
                   [](Host& h) {
                     h.Remove("");
                     h.Beside("proftpd.log", "n1 a line of another log\n");
                   },
                   [](Host& h) { h.New("b1 created after the resume\n"); },
                   {"b1 created after the resume"},
                   {"the file it was reading"}},
        // The limit the follower keeps: a copy is known by the bytes read, and none were, so
        // what only the copy holds is lost.
        ResumeCase{"empty file copytruncated while down loses what only the copy holds",
                   "",
                   NoneRunning,
                   [](Host& h) {
                     h.Old("a1 while down\na2 while down\n");
                     h.Copy("", ".1");
                     h.Truncate();
                     h.Old("b1 after the truncation\n");
                   },
                   None,
                   {"b1 after the truncation"},
                   {}}),
    test_support::NameField());

// A stop right after a resume, before its first poll, leaves a mark that loses and repeats
// nothing either.
TEST_F(LogFollowerStopTest, StopRightAfterAResumeLosesAndRepeatsNothing) {
  host().Create("");
  state::LogMark mark;
  {
    Recorder before;
    LogFollower first(host().path(), {}, Clock());
    first.Start();
    A2Unread(host(), [&] { (void)first.Poll(before); });
    mark = ThroughStateFile(first.Mark());
  }
  host().Rename("", ".1");
  host().New("b1 new file\n");
  {
    LogFollower second(host().path(), {}, Clock());
    const auto resumed = second.Resume(mark);
    ASSERT_TRUE(resumed.has_value());
    EXPECT_TRUE(resumed->empty());
    mark = ThroughStateFile(second.Mark());
  }
  host().Old("a3 old writer\n");
  LogFollower third(host().path(), {}, Clock());
  const auto resumed = third.Resume(mark);
  ASSERT_TRUE(resumed.has_value());
  EXPECT_TRUE(resumed->empty());
  Recorder after;
  for (int i = 0; i < 3; ++i) (void)third.Poll(after);
  EXPECT_EQ(ByFile(after.lines), ByFile({"a2 unread at the mark", "a3 old writer", "b1 new file"}))
      << "got:" << Joined(after.lines);
}

// A running follower and logrotate's copies: the lines written between the last poll and the
// truncation are read from the copy, a file regrown to look as before past the old position is
// read again, and a copy of the file as it is repeats nothing.
struct RunningCase {
  std::string name;
  void (*run)(Host&, const Poll& poll);  // after the start; polls are the scrapes
  std::vector<std::string> lines;        // in this order
  std::size_t restarts;
};

void PrintTo(const RunningCase& c, std::ostream* os) { *os << c.name; }

class LogFollowerCopyTest : public LogFollowerStopTest,
                            public ::testing::WithParamInterface<RunningCase> {};

TEST_P(LogFollowerCopyTest, EveryLineOnce) {
  const RunningCase& c = GetParam();
  host().Create("");
  LogFollower follower(host().path(), {}, Clock());
  follower.Start();
  Recorder sink;
  c.run(host(), [&] { (void)follower.Poll(sink); });
  for (int i = 0; i < 3; ++i) (void)follower.Poll(sink);
  EXPECT_EQ(sink.lines, c.lines) << "got:" << Joined(sink.lines);
  EXPECT_EQ(sink.restarts.size(), c.restarts) << Joined(sink.restarts);
  EXPECT_TRUE(sink.broken.empty()) << Joined(sink.broken);
}

INSTANTIATE_TEST_SUITE_P(
    Copies, LogFollowerCopyTest,
    ::testing::Values(
        RunningCase{
            "copytruncate with lines after the last poll",
            [](Host& h, const Poll& poll) {
              h.Old("a1 first\n");
              poll();
              h.Old("a2 after the poll\na3 after the poll\n");
              h.Copy("", ".1");
              h.Truncate();
              h.Old("b1 after the truncation\n");
              poll();
            },
            {"a1 first", "a2 after the poll", "a3 after the poll", "b1 after the truncation"},
            1},
        RunningCase{"copytruncate regrown past the position",
                    [](Host& h, const Poll& poll) {
                      h.Old("a1 first\n");
                      poll();
                      h.Old("a2 after the poll\n");
                      h.Copy("", ".1");
                      h.Truncate();
                      h.Old("b1 after the truncation, longer than all that was read\n");
                      poll();
                    },
                    {"a1 first", "a2 after the poll",
                     "b1 after the truncation, longer than all that was read"},
                    1},
        RunningCase{"copytruncate with a half line at the last poll",
                    [](Host& h, const Poll& poll) {
                      h.Old("a1 first\na2 half");
                      poll();
                      h.Old(" done\na3 after the poll\n");
                      h.Copy("", ".1");
                      h.Truncate();
                      h.Old("b1 after the truncation\n");
                      poll();
                    },
                    {"a1 first", "a2 half done", "a3 after the poll", "b1 after the truncation"},
                    1},
        // The same limit while running: nothing read, no copy to know.
        RunningCase{"copytruncate of a file empty at the last poll loses what only the copy holds",
                    [](Host& h, const Poll& poll) {
                      poll();
                      h.Old("a1 after the poll\na2 after the poll\n");
                      h.Copy("", ".1");
                      h.Truncate();
                      h.Old("b1 after the truncation\n");
                      poll();
                    },
                    {"b1 after the truncation"},
                    0},
        RunningCase{"two copytruncates the first copy renamed on",
                    [](Host& h, const Poll& poll) {
                      h.Old("a1 first\n");
                      poll();
                      h.Old("a2 after the poll\n");
                      h.Copy("", ".1");
                      h.Truncate();
                      h.Old("b1 after the first truncation\n");
                      poll();
                      h.Old("b2 after the poll\n");
                      h.Rename(".1", ".2");
                      h.Copy("", ".1");
                      h.Truncate();
                      h.Old("c1 after the second truncation\n");
                      poll();
                    },
                    {"a1 first", "a2 after the poll", "b1 after the first truncation",
                     "b2 after the poll", "c1 after the second truncation"},
                    2},
        // logrotate's copytruncate with delaycompress: the copy of two rotations ago is
        // compressed and deleted just before the next copy is made, which may get its inode.
        RunningCase{"third copytruncate with delaycompress",
                    [](Host& h, const Poll& poll) {
                      h.Old("a1 first\n");
                      poll();
                      h.Old("a2 after the poll\n");
                      h.Copy("", ".1");
                      h.Truncate();
                      h.Old("b1 after the first truncation\n");
                      poll();
                      h.Old("b2 after the poll\n");
                      h.Rename(".1", ".2");
                      h.Copy("", ".1");
                      h.Truncate();
                      h.Old("c1 after the second truncation\n");
                      h.Beside("xferlog.2.gz", "\x1f\x8b compressed");
                      h.Remove(".2");
                      poll();
                      h.Old("c2 after the poll\n");
                      h.Rename(".2.gz", ".3.gz");
                      h.Rename(".1", ".2");
                      h.Copy("", ".1");
                      h.Truncate();
                      h.Old("d1 after the third truncation\n");
                      poll();
                    },
                    {"a1 first", "a2 after the poll", "b1 after the first truncation",
                     "b2 after the poll", "c1 after the second truncation", "c2 after the poll",
                     "d1 after the third truncation"},
                    3},
        RunningCase{
            "regrown identical shorter than the copy",
            [](Host& h, const Poll& poll) {
              h.Old(kSame + kSame + kSame);
              poll();
              h.Old("a1 after the poll\n");
              h.Copy("", ".1");
              h.Truncate();
              h.Old(kSame + kSame + kSame);
              poll();
            },
            {kSameLine, kSameLine, kSameLine, "a1 after the poll", kSameLine, kSameLine, kSameLine},
            1},
        RunningCase{"regrown identical then other lines",
                    [](Host& h, const Poll& poll) {
                      h.Old(kSame + kSame + kSame);
                      poll();
                      h.Old("a1 after the poll\n");
                      h.Copy("", ".1");
                      h.Truncate();
                      h.Old(kSame + kSame + kSame + "b1 after the truncation\nb2 and more\n");
                      poll();
                    },
                    {kSameLine, kSameLine, kSameLine, "a1 after the poll", kSameLine, kSameLine,
                     kSameLine, "b1 after the truncation", "b2 and more"},
                    1},
        RunningCase{"copy without truncate lines after the poll",
                    [](Host& h, const Poll& poll) {
                      h.Old("a1 first\n");
                      poll();
                      h.Old("a2 after the poll\n");
                      h.Copy("", ".1");
                      h.Old("a3 after the copy\n");
                      poll();
                      h.Old("a4 later\n");
                      poll();
                    },
                    {"a1 first", "a2 after the poll", "a3 after the copy", "a4 later"},
                    0},
        RunningCase{"copy without truncate of what was read",
                    [](Host& h, const Poll& poll) {
                      h.Old("a1 first\n");
                      poll();
                      h.Copy("", ".1");
                      poll();
                      h.Old("a2 later\n");
                      poll();
                    },
                    {"a1 first", "a2 later"},
                    0},
        RunningCase{"copy without truncate then the file grows",
                    [](Host& h, const Poll& poll) {
                      h.Old("a1 first\n");
                      poll();
                      h.Old("a2 after the poll\n");
                      h.Copy("", ".1");
                      h.Old("a3 after the copy\na4 after the copy\n");
                      poll();
                    },
                    {"a1 first", "a2 after the poll", "a3 after the copy", "a4 after the copy"},
                    0}),
    test_support::NameField());

}  // namespace
}  // namespace qm::logfile
