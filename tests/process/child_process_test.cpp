// Running a program from the search path: the lookup, what the child gets (descriptors, signals,
// process group), the combined output, the failure texts and the two bounds.
#include "process/child_process.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "process/child_guard.h"
#include "process/test_support.h"

namespace qm {
namespace {

using process_testing::ReadFile;
using process_testing::ScopedPath;
using process_testing::TempDir;
using process_testing::WriteFile;
using ::testing::HasSubstr;

// Changes the working directory for the life of the object.
class ScopedWorkingDir {
 public:
  explicit ScopedWorkingDir(const std::string& dir) : saved_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedWorkingDir() { std::filesystem::current_path(saved_); }

 private:
  std::filesystem::path saved_;
};

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

enum class Entry { kExecutable, kPlainFile, kDirectory };

TEST(LookPath, TakesTheFirstExecutableAndRefusesRelativeEntries) {
  const std::string kNotFound = R"(exec: "ftpwho": executable file not found in $PATH)";
  const std::string kRefused =
      R"(exec: "ftpwho": cannot run executable found relative to current directory)";
  struct Case {
    std::string name;
    std::map<std::string, Entry> ftpwho;  // directory under the root -> what "ftpwho" is there
    std::string path;                     // {root} stands for the absolute root
    std::string found;                    // a path under the root, or the error text
  };
  const std::vector<Case> cases = {
      {"first in order",
       {{"a", Entry::kExecutable}, {"b", Entry::kExecutable}},
       "{root}/a:{root}/b",
       "{root}/a/ftpwho"},
      {"order of PATH, not of names",
       {{"a", Entry::kExecutable}, {"b", Entry::kExecutable}},
       "{root}/b:{root}/a",
       "{root}/b/ftpwho"},
      {"plain file skipped",
       {{"a", Entry::kPlainFile}, {"b", Entry::kExecutable}},
       "{root}/a:{root}/b",
       "{root}/b/ftpwho"},
      {"directory skipped",
       {{"a", Entry::kDirectory}, {"b", Entry::kExecutable}},
       "{root}/a:{root}/b",
       "{root}/b/ftpwho"},
      {"trailing slash", {{"a", Entry::kExecutable}}, "{root}/a/", "{root}/a/ftpwho"},
      {"nothing executable",
       {{"a", Entry::kPlainFile}, {"b", Entry::kDirectory}},
       "{root}/a:{root}/b",
       kNotFound},
      {"relative entry first",
       {{"rel", Entry::kExecutable}, {"b", Entry::kExecutable}},
       "rel:{root}/b",
       kRefused},
      {"dot entry", {{".", Entry::kExecutable}, {"b", Entry::kExecutable}}, ".:{root}/b", kRefused},
      {"empty entry first",
       {{".", Entry::kExecutable}, {"b", Entry::kExecutable}},
       ":{root}/b",
       kRefused},
      {"empty entry inside", {{".", Entry::kExecutable}}, "{root}/a::{root}/b", kRefused},
      {"empty entry last", {{".", Entry::kExecutable}}, "{root}/a:", kRefused},
      {"absolute match before relative",
       {{"rel", Entry::kExecutable}, {"b", Entry::kExecutable}},
       "{root}/b:rel",
       "{root}/b/ftpwho"},
      {"relative entry without it",
       {{"b", Entry::kExecutable}},
       "rel::{root}/b",
       "{root}/b/ftpwho"},
      {"empty PATH has no entries", {{".", Entry::kExecutable}}, "", kNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    for (const char* dir : {"a", "b", "rel"})
      std::filesystem::create_directory(root.path() + "/" + dir);
    for (const auto& [dir, entry] : c.ftpwho) {
      const std::string file = root.path() + "/" + dir + "/ftpwho";
      if (entry == Entry::kDirectory) {
        std::filesystem::create_directory(file);
      } else {
        WriteFile(file, "#!/bin/sh\n", entry == Entry::kExecutable ? 0755 : 0644);
      }
    }
    ScopedWorkingDir cwd(root.path());
    ScopedPath path(Replace(c.path, "{root}", root.path()));
    const Result<std::string> found = LookPath("ftpwho");
    const std::string got = found.ok() ? found.value() : found.error().message();
    EXPECT_EQ(got, Replace(c.found, "{root}", root.path()));
  }
}

TEST(LookPath, UnsetPathFindsNothing) {
  ScopedPath path("");
  ::unsetenv("PATH");
  EXPECT_EQ(LookPath("sh").error().message(), R"(exec: "sh": executable file not found in $PATH)");
}

// A private PATH with programs written for each test; no child may outlive a test.
class RunTest : public ::testing::Test {
 protected:
  RunTest() : path_(dir_.path()) {}
  void TearDown() override {
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a child was left behind";
    EXPECT_EQ(errno, ECHILD);
  }
  void Script(const std::string& name, const std::string& body) {
    WriteFile(dir_.path() + "/" + name, "#!/bin/sh\n" + body + "\n", 0755);
  }
  void Link(const std::string& name, const std::string& target) {
    std::filesystem::create_symlink(target, dir_.path() + "/" + name);
  }
  static std::string Text(const Result<std::string>& result) {
    return result.ok() ? result.value() : "error: " + result.error().message();
  }

  TempDir dir_;
  ScopedPath path_;
};

TEST_F(RunTest, ReportsOutputOrTheReasonItFailed) {
  struct Case {
    std::string body;
    std::string expected;  // {dir} stands for the program's directory
  };
  const std::vector<Case> cases = {
      // Both streams share one pipe, so the order is the order of writing.
      {"echo out1; echo err1 >&2; echo out2; echo err2 >&2", "out1\nerr1\nout2\nerr2\n"},
      {"printf 'no final line feed'", "no final line feed"},
      {"exec /bin/cat", ""},  // standard input is the null device
      {"exec /bin/readlink /proc/self/fd/0", "/dev/null\n"},
      {"echo a whole report; exit 1", "error: exit status 1"},
      {"exit 255", "error: exit status 255"},
      {"kill -KILL $$", "error: signal: killed"},
      {"kill -HUP $$", "error: signal: hangup"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Script("prog", c.body);
    EXPECT_EQ(Text(RunCombinedOutput("prog", {})), Replace(c.expected, "{dir}", dir_.path()));
  }
}

TEST_F(RunTest, StartFailuresNameTheCause) {
  WriteFile(dir_.path() + "/empty", "", 0755);  // executable bit, but no program format
  EXPECT_EQ(Text(RunCombinedOutput("empty", {})),
            "error: fork/exec " + dir_.path() + "/empty: exec format error");
  EXPECT_EQ(Text(RunCombinedOutput("missing", {})),
            R"(error: exec: "missing": executable file not found in $PATH)");
}

// With SIGCHLD ignored the kernel reaps the child and its status is lost: that is no success.
TEST_F(RunTest, LostExitStatusIsAFailure) {
  struct sigaction ignore {
  }, saved{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGCHLD, &ignore, &saved);
  Script("prog", "echo report; exit 3");
  const Result<std::string> result = RunCombinedOutput("prog", {});
  ::sigaction(SIGCHLD, &saved, nullptr);
  EXPECT_EQ(Text(result), R"(error: exec: "prog": wait: no child processes)");
}

TEST_F(RunTest, PassesArgumentsAndNoDescriptorBeyondTheThree) {
  // Descriptors the caller left inheritable must not reach the child either.
  const int plain = ::open("/dev/null", O_RDONLY);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Link("lister", "/bin/ls");
  // ls itself opens the directory it lists as 3.
  EXPECT_EQ(Text(RunCombinedOutput("lister", {"/proc/self/fd"})), "0\n1\n2\n3\n");
  ::close(plain);
  ::close(fds[0]);
  ::close(fds[1]);
}

std::uint64_t StatusMask(const std::string& status, const std::string& field) {
  std::istringstream in(status);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0)
      return std::stoull(line.substr(field.size() + 1), nullptr, 16);
  }
  ADD_FAILURE() << "no " << field << " in " << status;
  return ~0ULL;
}

TEST_F(RunTest, ChildHasItsOwnGroupAnEmptyMaskAndDefaultSignals) {
  sigset_t block, saved_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &saved_mask), 0);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  std::map<int, struct sigaction> saved;
  for (int sig : {SIGINT, SIGTERM, SIGPIPE}) ::sigaction(sig, &ignore, &saved[sig]);

  Link("reader", "/bin/cat");
  const Result<std::string> stat = RunCombinedOutput("reader", {"/proc/self/stat"});
  const Result<std::string> status = RunCombinedOutput("reader", {"/proc/self/status"});

  for (auto& [sig, action] : saved) ::sigaction(sig, &action, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);

  ASSERT_TRUE(stat.ok()) << stat.error().message();
  ASSERT_TRUE(status.ok()) << status.error().message();
  // /proc/self/stat: pid (comm) state ppid pgrp ...
  std::istringstream fields(stat.value().substr(stat.value().rfind(')') + 2));
  std::string state, ppid, pgrp;
  fields >> state >> ppid >> pgrp;
  EXPECT_EQ(pgrp, stat.value().substr(0, stat.value().find(' ')));
  EXPECT_EQ(StatusMask(status.value(), "SigBlk"), 0u);
  const std::uint64_t ignored = StatusMask(status.value(), "SigIgn");
  for (int sig : {SIGINT, SIGTERM, SIGPIPE}) {
    EXPECT_EQ(ignored & (1ULL << (sig - 1)), 0u) << "signal " << sig << " still ignored";
  }
}

// Whether a process is gone: no such process, or a zombie waiting for its new parent.
bool Gone(const std::string& pid) {
  const std::string stat = ReadFile("/proc/" + pid + "/stat");
  if (stat.empty()) return true;
  const std::size_t paren = stat.rfind(')');
  return paren != std::string::npos && stat.size() > paren + 2 && stat[paren + 2] == 'Z';
}

bool GoneWithin(const std::string& pid, int tries) {
  for (int i = 0; i < tries; ++i) {
    if (Gone(pid)) return true;
    ::usleep(10'000);
  }
  return Gone(pid);
}

TEST_F(RunTest, TimeLimitKillsTheWholeGroup) {
  const std::string helper_pid = dir_.path() + "/helper.pid";
  struct Case {
    std::string name;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"still running", "/bin/sleep 30 & echo $! > " + helper_pid + "; /bin/sleep 30"},
      // The program ends, but a helper it left behind holds the output open.
      {"helper holds the output", "/bin/sleep 30 & echo $! > " + helper_pid + "; exit 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(helper_pid.c_str());
    Script("prog", c.body);
    EXPECT_EQ(Text(RunCombinedOutput("prog", {}, {.timeout = 200 * kMillisecond})),
              R"(error: exec: "prog": timed out after 200ms)");
    std::string pid = ReadFile(helper_pid);
    pid = pid.substr(0, pid.find('\n'));
    ASSERT_FALSE(pid.empty());
    EXPECT_TRUE(GoneWithin(pid, 500)) << "helper " << pid << " survived";
  }
}

// What a run leaves behind in sessions of its own (setsid) escapes the kill of its process group:
// with the process as subreaper it comes here and is ended when the run is reaped, whether the
// run succeeded or not.
struct LeftoverCase {
  std::string name;
  std::string body;  // {pids} is a file the leftovers write their PIDs to, one a line
  std::string expected;
};

void PrintTo(const LeftoverCase& c, std::ostream* os) { *os << c.name; }

class Leftovers : public RunTest, public ::testing::WithParamInterface<LeftoverCase> {
 protected:
  static void SetUpTestSuite() { ASSERT_FALSE(BecomeSubreaper()); }
};

TEST_P(Leftovers, AreEndedWhenTheRunIsReaped) {
  const std::string pids = dir_.path() + "/leftover.pids";
  // Each leftover writes its PID; the program goes on once all of them have.
  const std::string wait_for_two =
      "\nwhile [ \"$(/usr/bin/wc -l 2>/dev/null < " + pids + ")\" != 2 ]; do /bin/sleep 0.01; done";
  const std::string wait_for_one = "\nwhile [ ! -s " + pids + " ]; do /bin/sleep 0.01; done";
  std::string body = Replace(GetParam().body, "{pids}", pids);
  body = Replace(body, "{wait for two}", wait_for_two);
  body = Replace(body, "{wait for one}", wait_for_one);
  Script("prog", body);
  EXPECT_EQ(Text(RunCombinedOutput("prog", {}, {.timeout = 300 * kMillisecond})),
            GetParam().expected);
  std::istringstream lines(ReadFile(pids));
  int seen = 0;
  for (std::string pid; std::getline(lines, pid);) {
    ++seen;
    EXPECT_TRUE(Gone(pid)) << "leftover " << pid << " still runs";
    if (!Gone(pid)) ::kill(std::stoi(pid), SIGKILL);
  }
  EXPECT_GT(seen, 0) << "no leftover started";
}

INSTANTIATE_TEST_SUITE_P(
    SessionsOfTheirOwn, Leftovers,
    ::testing::Values(
        LeftoverCase{"helper_after_a_clean_exit",
                     "/usr/bin/setsid /bin/sh -c 'echo $$ >> {pids}; exec /bin/sleep 30' "
                     ">/dev/null 2>&1 &{wait for one}\necho report",
                     "report\n"},
        // The helper holds the output open, so the run ends at its time limit.
        LeftoverCase{"helper_holding_the_output",
                     "/usr/bin/setsid /bin/sh -c 'echo $$ >> {pids}; exec /bin/sleep 30' &"
                     "{wait for one}\nexit 0",
                     R"(error: exec: "prog": timed out after 300ms)"},
        LeftoverCase{"helper_with_a_child_of_its_own",
                     "/usr/bin/setsid /bin/sh -c '/bin/sleep 30 & echo $! >> {pids}; "
                     "echo $$ >> {pids}; wait' >/dev/null 2>&1 &{wait for two}\necho report",
                     "report\n"},
        // A daemon: started twice over, its parent gone, so it comes here at once.
        LeftoverCase{"daemon_whose_parent_ended",
                     "/usr/bin/setsid /bin/sh -c '/bin/sleep 30 & echo $! >> {pids}' "
                     ">/dev/null 2>&1 &{wait for one}\nexit 3",
                     "error: exit status 3"}),
    [](const auto& info) { return info.param.name; });

TEST_F(RunTest, AnAbandonedRunIsEndedAndOthersRunOn) {
  Script("prog", "echo started; exec /bin/sleep 30");
  int asked = 0;
  RunLimits limits;
  limits.abandoned = [&] { return ++asked >= 3; };  // the caller leaves while it runs
  EXPECT_EQ(Text(RunCombinedOutput("prog", {}, limits)),
            R"(error: exec: "prog": abandoned: nobody waits for its output)");
  Script("prog", "echo report");
  limits.abandoned = [] { return false; };
  EXPECT_EQ(Text(RunCombinedOutput("prog", {}, limits)), "report\n");
}

TEST_F(RunTest, OutputBeyondTheBoundFails) {
  Link("zeros", "/usr/bin/head");
  const RunLimits small{.max_output = 1000};
  EXPECT_EQ(RunCombinedOutput("zeros", {"-c", "1000", "/dev/zero"}, small).value().size(), 1000u);
  EXPECT_EQ(Text(RunCombinedOutput("zeros", {"-c", "1001", "/dev/zero"}, small)),
            R"(error: exec: "zeros": output exceeds 1000 bytes)");
  // A child that would write forever is stopped at the bound, not at the time limit.
  Script("endless", "exec /bin/cat /dev/zero");
  EXPECT_EQ(Text(RunCombinedOutput("endless", {}, small)),
            R"(error: exec: "endless": output exceeds 1000 bytes)");
  // Within the default bound a large output arrives whole.
  const Result<std::string> large = RunCombinedOutput("zeros", {"-c", "3000000", "/dev/zero"});
  ASSERT_TRUE(large.ok()) << large.error().message();
  EXPECT_EQ(large.value(), std::string(3000000, '\0'));
}

}  // namespace
}  // namespace qm
