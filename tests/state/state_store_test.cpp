// The state store on a real file system: what is committed is what the next start takes, the file
// stays private, and what goes wrong with it is said once, with the exporter going on.
#include "state/state_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "state/fingerprint.h"
#include "state/state_file.h"
#include "support/case_name.h"

namespace qm::state {
namespace {

const std::string kTransferPath = "/var/log/proftpd/xferlog";
const std::string kSystemPath = "/var/log/proftpd/proftpd.log";

// A state that differs from another one made with another n.
LogState StateOf(const std::string& logPath, std::uint64_t n) {
  LogState state;
  state.pathHash = Fingerprint(logPath);
  state.mark.openAtEnd = false;
  state.mark.hasCurrent = true;
  state.mark.files = {FileMark{.dev = 2049,
                               .ino = 100 + n,
                               .offset = 1000 * n + 64,
                               .headBytes = 256,
                               .headHash = 0xabcdef00 + n,
                               .tailBytes = 64,
                               .tailHash = 0x12345600 + n}};
  state.counts.Set("proftpd_deletions_total", n);
  state.counts.SetSum("proftpd_transfer_duration_seconds_sum.upload", 0.1 * static_cast<double>(n));
  return state;
}

std::size_t Occurrences(const std::string& text, const std::string& piece) {
  std::size_t count = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
    ++count;
  }
  return count;
}

class StateStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/qm-state-store-XXXXXX";
    dir_ = ::mkdtemp(dir);
    path_ = dir_ + "/state";
  }
  void TearDown() override { (void)!std::system(("rm -rf '" + dir_ + "'").c_str()); }

  // What fn wrote to standard error, where the trace log goes.
  static std::string Stderr(const std::function<void()>& fn) {
    ::testing::internal::CaptureStderr();
    fn();
    return ::testing::internal::GetCapturedStderr();
  }
  void Write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
  static bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
  }

  std::string dir_;
  std::string path_;
};

TEST_F(StateStoreTest, ANewStoreTakesBackExactlyTheLastCommitOfEachLog) {
  const std::string said = Stderr([&] {
    StateStore store(path_);
    EXPECT_TRUE(store.Commit("transfer_log", StateOf(kTransferPath, 1)));
    EXPECT_TRUE(store.Commit("system_log", StateOf(kSystemPath, 2)));
    EXPECT_TRUE(store.Commit("transfer_log", StateOf(kTransferPath, 3)));
  });
  EXPECT_EQ(Occurrences(said, "does not exist yet"), 1u) << said;
  EXPECT_EQ(Occurrences(said, "cannot be written"), 0u) << said;

  std::optional<LogState> transfer, system;
  const std::string taken = Stderr([&] {
    StateStore again(path_);
    transfer = again.Take("transfer_log", "Transfer log", kTransferPath);
    system = again.Take("system_log", "System log", kSystemPath);
  });
  EXPECT_EQ(taken, "");
  EXPECT_EQ(transfer, StateOf(kTransferPath, 3));
  EXPECT_EQ(system, StateOf(kSystemPath, 2));
}

// The file holds logins' traces (positions in logs only root reads): only its owner reads it,
// whatever an earlier run or the umask left.
TEST_F(StateStoreTest, WrittenFileIsPrivateAndNoTemporaryIsLeft) {
  Write(path_, "quay_meter state 1\n");
  ASSERT_EQ(::chmod(path_.c_str(), 0644), 0);
  Write(path_ + ".new", "left by a run that died while it wrote");
  ASSERT_EQ(::chmod((path_ + ".new").c_str(), 0666), 0);
  (void)Stderr([&] {
    StateStore store(path_);
    EXPECT_TRUE(store.Commit("transfer_log", StateOf(kTransferPath, 1)));
  });
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_FALSE(Exists(path_ + ".new"));
}

// A link planted under the temporary name must not make the exporter (root) write through it.
TEST_F(StateStoreTest, LinkUnderTheTemporaryNameIsNotWrittenThrough) {
  const std::string victim = dir_ + "/victim";
  Write(victim, "precious\n");
  ASSERT_EQ(::symlink(victim.c_str(), (path_ + ".new").c_str()), 0);
  (void)Stderr([&] {
    StateStore store(path_);
    EXPECT_FALSE(store.Commit("transfer_log", StateOf(kTransferPath, 1)));
  });
  std::ifstream in(victim, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "precious\n");
  EXPECT_FALSE(Exists(path_));
}

// One file, three answers: another log's path, a damaged section, and a sound one beside it.
TEST_F(StateStoreTest, TakeHandsOverOnlyASoundSectionOfTheSameLogPath) {
  LogStates logs{{"transfer_log", StateOf(kTransferPath, 4)},
                 {"system_log", StateOf(kSystemPath, 5)}};
  std::string text = EncodeState(logs);
  const std::size_t count = text.find("count proftpd_deletions_total 4\n");
  ASSERT_NE(count, std::string::npos);
  text[count + std::string("count proftpd_deletions_total ").size()] = '7';
  Write(path_, text);

  std::optional<LogState> transfer, systemElsewhere, system, unknown;
  std::string said;
  said = Stderr([&] {
    StateStore store(path_);
    transfer = store.Take("transfer_log", "Transfer log", kTransferPath);
    systemElsewhere = store.Take("system_log", "System log", "/srv/ftp/proftpd.log");
    system = store.Take("system_log", "System log", kSystemPath);
    unknown = store.Take("other_log", "Other log", "/var/log/other");
  });
  EXPECT_EQ(transfer, std::nullopt);
  EXPECT_EQ(systemElsewhere, std::nullopt);
  EXPECT_EQ(system, logs.at("system_log"));
  EXPECT_EQ(unknown, std::nullopt);
  EXPECT_EQ(Occurrences(said, "the state of Transfer log \"" + kTransferPath +
                                  "\" is refused (its section is damaged (its hash does not "
                                  "match)): read from its end, counts from 0"),
            1u)
      << said;
  EXPECT_EQ(Occurrences(said,
                        "the state saved as System log \"/srv/ftp/proftpd.log\" is of "
                        "another path: read from its end, counts from 0"),
            1u)
      << said;
  EXPECT_EQ(Occurrences(said, "nothing saved for Other log \"/var/log/other\" yet"), 1u) << said;
  EXPECT_EQ(Occurrences(said, "\n"), 3u) << said;
}

// A log that took its state and has not committed yet (a start that fails before its first
// scrape) keeps it through another log's commit.
TEST_F(StateStoreTest, CommitKeepsTheTakenStateOfALogThatHasNotCommittedYet) {
  (void)Stderr([&] {
    StateStore first(path_);
    ASSERT_TRUE(first.Commit("transfer_log", StateOf(kTransferPath, 1)));
    ASSERT_TRUE(first.Commit("system_log", StateOf(kSystemPath, 2)));
  });
  (void)Stderr([&] {
    StateStore second(path_);
    ASSERT_TRUE(second.Take("transfer_log", "Transfer log", kTransferPath));
    ASSERT_TRUE(second.Take("system_log", "System log", kSystemPath));
    ASSERT_TRUE(second.Commit("transfer_log", StateOf(kTransferPath, 3)));
  });
  std::optional<LogState> transfer, system;
  (void)Stderr([&] {
    StateStore third(path_);
    transfer = third.Take("transfer_log", "Transfer log", kTransferPath);
    system = third.Take("system_log", "System log", kSystemPath);
  });
  EXPECT_EQ(transfer, StateOf(kTransferPath, 3));
  EXPECT_EQ(system, StateOf(kSystemPath, 2));
}

// Every scrape commits: a failing write is said when it starts failing and when it works again,
// not at every scrape.
TEST_F(StateStoreTest, FailedWriteIsSaidOnceAndItsRecoveryOnce) {
  const std::string directory = dir_ + "/not-yet";
  const std::string path = directory + "/state";
  std::optional<StateStore> store;
  const std::string start = Stderr([&] { store.emplace(path); });
  EXPECT_EQ(Occurrences(start, "does not exist yet"), 1u) << start;

  const std::string failing = Stderr([&] {
    for (std::uint64_t n = 1; n <= 3; ++n) {
      EXPECT_FALSE(store->Commit("transfer_log", StateOf(kTransferPath, n)));
    }
  });
  EXPECT_EQ(Occurrences(failing, "State file \"" + path + "\" cannot be written ("), 1u) << failing;
  EXPECT_EQ(Occurrences(failing, "\n"), 1u) << failing;

  ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
  const std::string recovered = Stderr([&] {
    EXPECT_TRUE(store->Commit("transfer_log", StateOf(kTransferPath, 4)));
    EXPECT_TRUE(store->Commit("transfer_log", StateOf(kTransferPath, 5)));
  });
  EXPECT_EQ(Occurrences(recovered, "State file \"" + path + "\" is written again"), 1u)
      << recovered;
  EXPECT_EQ(Occurrences(recovered, "\n"), 1u) << recovered;

  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::rmdir(directory.c_str()), 0);
  const std::string again = Stderr([&] {
    EXPECT_FALSE(store->Commit("transfer_log", StateOf(kTransferPath, 6)));
    EXPECT_FALSE(store->Commit("transfer_log", StateOf(kTransferPath, 7)));
  });
  EXPECT_EQ(Occurrences(again, "cannot be written"), 1u) << again;
}

// Take and Commit come from the collectors' threads: each write holds every log's last commit.
TEST_F(StateStoreTest, CommitsFromTwoThreadsLeaveEachLogsLastOne) {
  constexpr std::uint64_t kCommits = 20;
  (void)Stderr([&] {
    StateStore store(path_);
    auto commits = [&](const std::string& key, const std::string& logPath) {
      for (std::uint64_t n = 1; n <= kCommits; ++n)
        EXPECT_TRUE(store.Commit(key, StateOf(logPath, n)));
    };
    std::thread transfer(commits, "transfer_log", kTransferPath);
    std::thread system(commits, "system_log", kSystemPath);
    transfer.join();
    system.join();
  });
  std::optional<LogState> transfer, system;
  (void)Stderr([&] {
    StateStore again(path_);
    transfer = again.Take("transfer_log", "Transfer log", kTransferPath);
    system = again.Take("system_log", "System log", kSystemPath);
  });
  EXPECT_EQ(transfer, StateOf(kTransferPath, kCommits));
  EXPECT_EQ(system, StateOf(kSystemPath, kCommits));
}

// What the state path holds at start-up when no log can take a state from it: said once, with
// the reason, and every log then starts as without the file, quietly.
struct StartCase {
  std::string name;
  void (*make)(const std::string& path);
  std::string said;  // the reason, as the start-up line gives it
  bool overwritten;  // whether a commit may replace what is there (nothing of value is lost)
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

void Nothing(const std::string&) {}
void Directory(const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); }
void Text(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void Empty(const std::string& path) { Text(path, ""); }
void NotOurs(const std::string& path) { Text(path, "[state]\ntransfer_log = 3\n"); }
void Newer(const std::string& path) { Text(path, "quay_meter state 2\n"); }
void TooLarge(const std::string& path) {
  Text(path, "quay_meter state 1\n" + std::string((1u << 20) + 1, '\n'));
}
void Fifo(const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }

class StateStoreStartTest : public StateStoreTest,
                            public ::testing::WithParamInterface<StartCase> {};

TEST_P(StateStoreStartTest, SaysWhyOnceAndEveryLogStartsWithoutState) {
  const StartCase& c = GetParam();
  c.make(path_);
  std::optional<StateStore> store;
  const std::string start = Stderr([&] { store.emplace(path_); });
  EXPECT_EQ(Occurrences(start, c.said), 1u) << start;
  EXPECT_EQ(Occurrences(start, "every log is read from its end, counts from 0"), 1u) << start;
  EXPECT_EQ(Occurrences(start, "\n"), 1u) << start;
  std::optional<LogState> transfer;
  const std::string taken =
      Stderr([&] { transfer = store->Take("transfer_log", "Transfer log", kTransferPath); });
  EXPECT_EQ(transfer, std::nullopt);
  EXPECT_EQ(taken, "");
  // Another program's file, a newer version's state: a commit leaves them as they are.
  struct stat before {};
  const bool existed = ::stat(path_.c_str(), &before) == 0 && S_ISREG(before.st_mode);
  const std::string text = existed ? ReadFile(path_) : "";
  const std::string committed = Stderr(
      [&] { EXPECT_EQ(store->Commit("transfer_log", StateOf(kTransferPath, 1)), c.overwritten); });
  if (c.overwritten) {
    EXPECT_EQ(ReadFile(path_).rfind("quay_meter state 1\n", 0), 0u);
  } else if (existed) {
    EXPECT_EQ(ReadFile(path_), text);
  }
  EXPECT_EQ(Occurrences(committed, "\n"), 0u) << committed;
}

INSTANTIATE_TEST_SUITE_P(
    Start, StateStoreStartTest,
    ::testing::Values(
        StartCase{"missing", Nothing, "does not exist yet", true},
        StartCase{"a directory", Directory, "cannot be read (not a regular file)", false},
        StartCase{"a fifo", Fifo, "cannot be read (not a regular file)", false},
        StartCase{"empty", Empty, "is refused (it is empty)", true},
        StartCase{"not ours", NotOurs, "is refused (it is not a state file of quay_meter)", false},
        StartCase{"a newer format", Newer,
                  "is refused (it is of a newer format (2) than this version reads "
                  "(1))",
                  false},
        StartCase{"larger than any state", TooLarge,
                  "cannot be read (larger than any state file of quay_meter)", false}),
    test_support::NameField());

// What is at the state path and is not a state of this version is not overwritten: said once at
// the start, and the exporter goes on without saving.
TEST_F(StateStoreTest, StatePathThatIsADirectoryIsLeftAsItIs) {
  ASSERT_EQ(::mkdir(path_.c_str(), 0700), 0);
  const std::string said = Stderr([&] {
    StateStore store(path_);
    EXPECT_FALSE(store.Commit("transfer_log", StateOf(kTransferPath, 1)));
    EXPECT_FALSE(store.Commit("transfer_log", StateOf(kTransferPath, 2)));
  });
  EXPECT_EQ(Occurrences(said, "left as it is"), 1u) << said;
  EXPECT_FALSE(Exists(path_ + ".new"));
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

}  // namespace
}  // namespace qm::state
