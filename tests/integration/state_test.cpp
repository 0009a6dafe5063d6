// Counts that survive restarts, through the real binary: a test writes ProFTPD's transfer and
// system logs beside an exporter run with --state_file, stops it (SIGTERM, SIGKILL), writes and
// rotates while it is down, starts it again, and checks that every line written is counted once,
// and that no scrape ever shows less than the one before it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "integration/support/harness.h"
#include "state/fingerprint.h"

namespace qm::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string kDownloads =
    "proftpd_transfers_total{completion=\"complete\",direction=\"download\"}";
const std::string kBytes = "proftpd_transfer_bytes_total{direction=\"download\"}";
const std::string kDurations = "proftpd_transfer_duration_seconds_count{direction=\"download\"}";
const std::string kFailures = "proftpd_login_failures_total{reason=\"incorrect_password\"}";

void Append(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << text;
}

// The n-th download as ProFTPD logs it: n bytes, so that the byte total tells which lines counted.
std::string Download(int n) {
  return "Wed Dec 16 14:34:42 2026 1 203.0.113.9 " + std::to_string(n) +
         " /srv/ftp/secret-name.bin b _ o r alice ftp 0 * c\n";
}

std::string FailedLogin(int n) {
  return "2026-12-18 03:39:27,494 vm proftpd[" + std::to_string(1000 + n) +
         "] 127.0.0.1 (203.0.113.9[203.0.113.9]): USER alice (Login failed): Incorrect password\n";
}

// What the clients did, and so what the exporter is to show.
struct Written {
  int downloads = 0;
  double bytes = 0;
  int failures = 0;
};

struct Shown {
  double downloads = 0;
  double bytes = 0;
  double durations = 0;
  double failures = 0;
};

std::size_t CountOf(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

class StateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir();
    xferlog_ = dir_ + "/xferlog";
    syslog_ = dir_ + "/proftpd.log";
    state_ = dir_ + "/state";
    Append(xferlog_, Download(1000000));  // history: never counted
    Append(syslog_, FailedLogin(0));
  }

  Exporter& Start(bool systemLog = true, const std::string& statePath = "") {
    ExporterOptions options;
    options.ftpwho_output = ReadFile(std::string(QM_FIXTURES_DIR) + "/ftpwho/idle.txt");
    options.args = {"--transfer_log", xferlog_, "--state_file",
                    statePath.empty() ? state_ : statePath};
    if (systemLog) {
      options.args.push_back("--system_log");
      options.args.push_back(syslog_);
    }
    exporter_ = std::make_unique<Exporter>(options);
    systemLog_ = systemLog;
    return *exporter_;
  }

  // Stops the exporter and returns what it wrote on standard error.
  std::string Stop(int signal) {
    const ExitResult result = exporter_->Stop(signal);
    exporter_.reset();
    if (std::getenv("QM_TEST_VERBOSE") != nullptr) {
      std::fprintf(stderr, "--- stopped by %d:\n%s\n", signal, result.err.c_str());
    }
    return result.err;
  }

  void Downloads(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += Download(++nextLine_);
    Append(xferlog_, text);
    written_.downloads += count;
    for (int i = nextLine_ - count + 1; i <= nextLine_; ++i) written_.bytes += i;
  }
  void Failures(int count) {
    for (int i = 0; i < count; ++i) Append(syslog_, FailedLogin(++nextLine_));
    written_.failures += count;
  }

  Shown Scrape() {
    const HttpReply reply = exporter_->Get("/metrics");
    EXPECT_EQ(reply.status, 200);
    const auto samples = Samples(reply.body);
    const auto value = [&](const std::string& name) {
      const auto it = samples.find(name);
      return it == samples.end() ? -1.0 : it->second;
    };
    Shown shown{value(kDownloads), value(kBytes), value(kDurations), value(kFailures)};
    struct stat st {};
    readBytes_ = ::stat(xferlog_.c_str(), &st) == 0 && st.st_size > 0;
    EXPECT_GE(shown.downloads, last_.downloads) << "a scrape shows fewer downloads than before";
    // Without --system_log there are no failures to show (-1).
    if (shown.failures < 0) {
      shown.failures = last_.failures;
    } else {
      EXPECT_GE(shown.failures, last_.failures) << "a scrape shows fewer failures than before";
    }
    last_ = shown;
    return shown;
  }

  void ExpectAllCounted(const std::string& when) {
    const Shown shown = Scrape();
    EXPECT_EQ(shown.downloads, written_.downloads) << when;
    EXPECT_EQ(shown.durations, written_.downloads) << when;
    EXPECT_EQ(shown.bytes, written_.bytes) << when;
    if (systemLog_) EXPECT_EQ(shown.failures, written_.failures) << when;
  }

  // logrotate's two ways, done while the exporter may be down.
  void RenameAndCreate() {
    const std::string old = xferlog_ + "." + std::to_string(++rotations_);
    ASSERT_EQ(::rename(xferlog_.c_str(), old.c_str()), 0);
    Append(xferlog_, "");
    renamed_ = old;
    readBytes_ = false;
  }
  void CopyTruncate() {
    const std::string copy = xferlog_ + "." + std::to_string(++rotations_);
    Append(copy, ReadFile(xferlog_));
    ASSERT_EQ(::truncate(xferlog_.c_str(), 0), 0);
    readBytes_ = false;
  }
  // A session that opened the log before its rename goes on writing the renamed file.
  void DownloadsIntoRenamed(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += Download(++nextLine_);
    Append(renamed_, text);
    written_.downloads += count;
    for (int i = nextLine_ - count + 1; i <= nextLine_; ++i) written_.bytes += i;
  }

  std::string dir_, xferlog_, syslog_, state_, renamed_;
  std::unique_ptr<Exporter> exporter_;
  Written written_;
  Shown last_;
  int nextLine_ = 0;
  int rotations_ = 0;
  // Whether the last reading of the log found bytes in it: a copy is known by the bytes read.
  bool readBytes_ = true;
  bool systemLog_ = true;  // whether the exporter running follows the system log
};

// What happens to the logs while the exporter is down.
enum class Downtime { kWrites, kRenameAndCreate, kCopyTruncate };

struct StopCase {
  std::string name;
  int signal;
  Downtime downtime;
};

class StopAndStartTest : public StateTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopAndStartTest, EveryLineIsCountedOnceAcrossTheRestart) {
  const StopCase& c = GetParam();
  Start();
  Downloads(2);
  Failures(1);
  ExpectAllCounted("before the stop");
  // Written after the last scrape: read by no scrape before the stop.
  Downloads(3);
  Failures(2);
  Stop(c.signal);

  Downloads(4);
  Failures(1);
  if (c.downtime == Downtime::kRenameAndCreate) {
    RenameAndCreate();
    DownloadsIntoRenamed(2);
    Downloads(1);
  } else if (c.downtime == Downtime::kCopyTruncate) {
    CopyTruncate();
    Downloads(2);
  }

  Start();
  ExpectAllCounted("at the first scrape after the start");
  Downloads(5);
  Failures(3);
  if (c.downtime == Downtime::kRenameAndCreate) DownloadsIntoRenamed(1);
  ExpectAllCounted("after lines written since the start");
  const std::string stderrText = Stop(SIGTERM);
  EXPECT_THAT(stderrText, HasSubstr("resumes where state file"));
  EXPECT_THAT(stderrText, Not(HasSubstr("are lost")));
}

INSTANTIATE_TEST_SUITE_P(
    Restarts, StopAndStartTest,
    ::testing::Values(
        StopCase{"SigtermLinesWrittenWhileDown", SIGTERM, Downtime::kWrites},
        StopCase{"SigkillLinesWrittenWhileDown", SIGKILL, Downtime::kWrites},
        StopCase{"SigtermRenameAndCreateWhileDown", SIGTERM, Downtime::kRenameAndCreate},
        StopCase{"SigkillRenameAndCreateWhileDown", SIGKILL, Downtime::kRenameAndCreate},
        StopCase{"SigtermCopyTruncateWhileDown", SIGTERM, Downtime::kCopyTruncate},
        StopCase{"SigkillCopyTruncateWhileDown", SIGKILL, Downtime::kCopyTruncate}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return info.param.name; });

// Many stops and starts, rotations and writes in a random order (the seed is printed): the totals
// at the end equal the lines written, and no scrape shows less than the one before. A rotation
// comes only after a reading, as logrotate's daily run does after many scrapes: a file created
// and rotated away again between two readings is one the exporter never saw. A copytruncate comes
// only after a reading that found lines in the file: the copy is known by the bytes read.
TEST_F(StateTest, RandomStopsStartsAndRotationsCountEveryLineOnce) {
  const char* given = std::getenv("QM_TEST_SEED");
  const unsigned seed =
      given != nullptr ? static_cast<unsigned>(std::stoul(given)) : std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (QM_TEST_SEED repeats it)");
  std::string steps;  // what was done, for the failure message
  std::mt19937 random(seed);
  const auto below = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  Start();
  bool mayRotate = true;
  for (int step = 0; step < 40; ++step) {
    switch (below(6)) {
      case 0:
      case 1: {
        const int downloads = 1 + below(4), failures = below(2);
        Downloads(downloads);
        Failures(failures);
        steps += " write" + std::to_string(downloads) + "+" + std::to_string(failures);
        break;
      }
      case 2:
        Scrape();
        mayRotate = true;
        steps += " scrape";
        break;
      case 3:
        if (mayRotate) {
          const bool rename = below(2) == 0 || !readBytes_;
          rename ? RenameAndCreate() : CopyTruncate();
          steps += rename ? " rename" : " copytruncate";
          mayRotate = false;
        }
        break;
      case 4:
        if (!renamed_.empty()) {
          DownloadsIntoRenamed(1);
          steps += " write-renamed";
        }
        break;
      case 5: {
        const bool kill = below(2) == 0;
        Stop(kill ? SIGKILL : SIGTERM);
        const int downloads = below(3);
        Downloads(downloads);
        steps += std::string(kill ? " kill" : " term") + " write" + std::to_string(downloads);
        if (mayRotate && below(3) == 0) {
          const bool rename = below(2) == 0 || !readBytes_;
          rename ? RenameAndCreate() : CopyTruncate();
          steps += rename ? " rename" : " copytruncate";
          mayRotate = false;
        }
        Start();
        steps += " start";
        break;
      }
    }
  }
  ExpectAllCounted("at the end, after" + steps);
}

// A state the exporter cannot use: it starts, serves, reads the log from its end with counts from
// 0 (the history line is not counted), and says why once, with the state file's path.
struct BadStateCase {
  std::string name;
  // Makes the bad state at path; sound is a state written by an earlier run.
  std::function<void(const std::string& path, const std::string& sound)> make;
  std::string said;
  // Whether the system log's section is sound and used, the transfer log's alone refused.
  bool systemLogKept = false;
};

class BadStateTest : public StateTest, public ::testing::WithParamInterface<BadStateCase> {};

TEST_P(BadStateTest, StartsFromTheEndAndSaysWhyOnce) {
  const BadStateCase& c = GetParam();
  // A sound state first, to damage.
  Start(true);
  Downloads(2);
  Failures(1);
  ExpectAllCounted("before the stop");
  Stop(SIGTERM);
  const std::string sound = ReadFile(state_);
  ::unlink(state_.c_str());
  c.make(state_, sound);

  Exporter& exporter = Start(true);
  written_ = Written{.failures = c.systemLogKept ? written_.failures : 0};
  last_ = Shown{};
  Downloads(3);
  Failures(1);
  ExpectAllCounted("after the start");
  Downloads(1);
  ExpectAllCounted("at a second scrape");
  EXPECT_EQ(exporter.Get("/healthz").status, 200);
  const std::string err = Stop(SIGTERM);
  EXPECT_EQ(CountOf(err, c.said), 1u) << err;
  EXPECT_THAT(err, HasSubstr(state_)) << err;
}

// The text with the end line of each section made to hold its section's hash again: a state
// altered so that only its values can tell it is damaged.
std::string Resealed(const std::string& text) {
  std::string out;
  std::size_t start = std::string::npos;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at) + 1;
    const std::string line = text.substr(at, end - at);
    if (line.rfind("log ", 0) == 0) start = out.size();
    if (line.rfind("end ", 0) == 0 && start != std::string::npos) {
      char hash[17];
      std::snprintf(hash, sizeof hash, "%016llx",
                    static_cast<unsigned long long>(state::Fingerprint(out.substr(start))));
      out += std::string("end ") + hash + "\n";
    } else {
      out += line;
    }
    at = end;
  }
  return out;
}

// The sound state with one word of the transfer log's section replaced, resealed.
std::function<void(const std::string&, const std::string&)> WithTransferValue(
    const std::string& after, const std::string& value) {
  return [=](const std::string& path, std::string sound) {
    const std::size_t section = sound.find("log transfer_log");
    const std::size_t at = sound.find(after, section) + after.size();
    sound.replace(at, sound.find_first_of(" \n", at) - at, value);
    WriteFile(path, Resealed(sound));
  };
}

// The section of the transfer log, cut off before its end.
std::string CutTransferSection(const std::string& sound) {
  const std::size_t at = sound.find("log transfer_log");
  return sound.substr(0, sound.find('\n', sound.find("count", at)) + 1);
}

INSTANTIATE_TEST_SUITE_P(
    States, BadStateTest,
    ::testing::Values(
        BadStateCase{"Missing", [](const std::string&, const std::string&) {},
                     "does not exist yet"},
        BadStateCase{"Empty", [](const std::string& p, const std::string&) { WriteFile(p, ""); },
                     "it is empty"},
        BadStateCase{
            "NotOurs",
            [](const std::string& p, const std::string&) { WriteFile(p, "{\"positions\": []}\n"); },
            "not a state file of quay_meter"},
        BadStateCase{"NewerFormat",
                     [](const std::string& p, const std::string& sound) {
                       WriteFile(p, "quay_meter state 2\n" + sound.substr(sound.find('\n') + 1));
                     },
                     "newer format"},
        BadStateCase{"Directory",
                     [](const std::string& p, const std::string&) { ::mkdir(p.c_str(), 0700); },
                     "cannot be read"},
        BadStateCase{"CutOffInATransferLogCount",
                     [](const std::string& p, const std::string& sound) {
                       WriteFile(p, CutTransferSection(sound));
                     },
                     "cut off", true},
        BadStateCase{"AlteredCount",
                     [](const std::string& p, std::string sound) {
                       const std::size_t at =
                           sound.find("count proftpd_transfers_total.download.complete 2");
                       sound.replace(at + std::string("count proftpd_transfers_total.download."
                                                      "complete ")
                                              .size(),
                                     1, "9");
                       WriteFile(p, sound);
                     },
                     "hash does not match", true},
        BadStateCase{"OffsetPastTheEndOfTheFile",
                     [](const std::string& p, std::string sound) {
                       // file DEV INO OFFSET ...: the third number.
                       std::size_t at = sound.find("file ", sound.find("log transfer_log"));
                       for (int word = 0; word < 3; ++word) at = sound.find(' ', at) + 1;
                       sound.replace(at, sound.find(' ', at) - at, "999999");
                       WriteFile(p, Resealed(sound));
                     },
                     "past the end of its file", true},
        BadStateCase{"CountThatWrapsPast64Bits",
                     WithTransferValue("count proftpd_deletions_total ", "18446744073709551616"),
                     "out of range", true},
        BadStateCase{"NegativeCount", WithTransferValue("count proftpd_deletions_total ", "-1"),
                     "out of range", true},
        BadStateCase{
            "NotANumberSum",
            WithTransferValue("sum proftpd_transfer_duration_seconds_sum.download ", "nan"),
            "out of range", true},
        BadStateCase{"CountsThatDoNotHoldTogether",
                     WithTransferValue("count proftpd_transfers_total.download.complete ", "7"),
                     "do not hold together", true}),
    [](const ::testing::TestParamInfo<BadStateCase>& info) { return info.param.name; });

TEST_F(StateTest, UnwritableStateIsSaidOnceAndTheCountsAreServed) {
  Start(true, dir_ + "/no-such-directory/state");
  for (int i = 0; i < 3; ++i) {
    Downloads(2);
    Failures(1);
    ExpectAllCounted("scrape " + std::to_string(i));
  }
  const std::string err = Stop(SIGTERM);
  EXPECT_EQ(CountOf(err, "cannot be written"), 1u) << err;
  EXPECT_THAT(err, HasSubstr("no-such-directory/state"));
}

TEST_F(StateTest, StateIsPrivateAndHoldsNothingOfTheLines) {
  Start();
  Downloads(3);
  Failures(2);
  ExpectAllCounted("before the stop");
  Stop(SIGTERM);
  struct stat st {};
  ASSERT_EQ(::stat(state_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(::access((state_ + ".new").c_str(), F_OK) == 0) << "a temporary file is left";
  const std::string text = ReadFile(state_);
  for (const char* personal : {"alice", "203.0.113.9", "secret-name", "xferlog", "proftpd.log"}) {
    EXPECT_THAT(text, Not(HasSubstr(personal))) << text;
  }
}

TEST_F(StateTest, ALogNotFollowedForARunKeepsItsState) {
  Start(true);
  Failures(2);
  Downloads(1);
  ExpectAllCounted("with both logs");
  Stop(SIGTERM);
  Failures(1);  // read by the third run, when the system log is followed again
  Start(false);
  Downloads(2);
  ExpectAllCounted("with the transfer log alone");
  Stop(SIGKILL);
  Start(true);
  Failures(1);
  ExpectAllCounted("with both logs again");
}

TEST_F(StateTest, WithoutALogFlagNoStateIsWritten) {
  ExporterOptions options;
  options.ftpwho_output = ReadFile(std::string(QM_FIXTURES_DIR) + "/ftpwho/idle.txt");
  options.args = {"--state_file", state_};
  Exporter exporter(options);
  EXPECT_EQ(exporter.Get("/metrics").status, 200);
  const ExitResult result = exporter.Stop(SIGTERM);
  EXPECT_NE(::access(state_.c_str(), F_OK), 0);
  EXPECT_THAT(result.err, Not(HasSubstr("State file")));
}

}  // namespace
}  // namespace qm::testing
