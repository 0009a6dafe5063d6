// The guard that owns a started child: it reaps the child it waited for, and kills and reaps the
// child's whole process group when its scope is left any other way.
#include "process/child_guard.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace qm {
namespace {

// Starts /bin/sh with the script in a process group of its own, as the service starts ftpwho.
pid_t StartShell(const std::string& script) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::string sh = "/bin/sh";
  std::string dash_c = "-c";
  std::string body = script;
  char* argv[] = {sh.data(), dash_c.data(), body.data(), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, "/bin/sh", nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -1;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Alive: not gone and not a zombie.
bool Alive(pid_t pid) {
  const std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

bool GoneWithin(pid_t pid, int ms) {
  for (int waited = 0; waited < ms; waited += 10) {
    if (!Alive(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return !Alive(pid);
}

class ChildGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qm_child_guard_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { (void)!std::system(("rm -rf '" + dir_ + "'").c_str()); }

  std::string dir_;
};

TEST_F(ChildGuardTest, WaitReapsTheChildAndGivesItsStatus) {
  const pid_t pid = StartShell("exit 3");
  ASSERT_GT(pid, 0);
  ChildGuard child(pid);
  const int status = child.Wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1) << "already reaped";
}

TEST_F(ChildGuardTest, AnExceptionKillsTheWholeGroupAndReapsTheChild) {
  const std::string helper_file = dir_ + "/helper.pid";
  const pid_t pid = StartShell("/bin/sleep 300 & echo $! > '" + helper_file + ".new'; mv '" +
                               helper_file + ".new' '" + helper_file + "'; wait");
  ASSERT_GT(pid, 0);
  pid_t helper = 0;
  try {
    ChildGuard child(pid);
    for (int i = 0; i < 1000 && ::access(helper_file.c_str(), F_OK) != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    helper = static_cast<pid_t>(std::atoi(ReadText(helper_file).c_str()));
    throw std::bad_alloc();  // as when the child's output cannot be stored
  } catch (const std::bad_alloc&) {
  }
  ASSERT_GT(helper, 0) << "the helper never started";
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1) << "the child was not reaped";
  const bool helper_gone = GoneWithin(helper, 2000);
  if (!helper_gone) ::kill(helper, SIGKILL);
  EXPECT_TRUE(helper_gone) << "helper " << helper << " of the group survived";
}

TEST_F(ChildGuardTest, AGuardBeyondTheTableWaitsForASlotAndItsChildIsNotSweptAway) {
  std::vector<std::unique_ptr<ChildGuard>> holders;
  for (int i = 0; i < kMaxGuardedChildren; ++i) {
    const pid_t pid = StartShell("exec /bin/sleep 60");
    ASSERT_GT(pid, 0);
    holders.push_back(std::make_unique<ChildGuard>(pid));
  }
  // Taken for a leftover by the sweep after a holder's reaping, it would die of SIGKILL.
  std::future<int> beyond = std::async(std::launch::async, [] {
    std::optional<SpawnWindow> window(std::in_place);
    const pid_t pid = StartShell("/bin/sleep 0.2; exit 7");
    if (pid <= 0) return -1;
    ChildGuard child(pid);
    window.reset();
    return child.Wait();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // lets it find the table full
  holders.clear();
  ASSERT_EQ(beyond.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const int status = beyond.get();
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

}  // namespace
}  // namespace qm
