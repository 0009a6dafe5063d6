// The process as the operating system sees it, through the real binary: how many threads an idle
// exporter keeps, and what a fatal signal leaves behind.
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "integration/support/harness.h"

namespace qm::testing {
namespace {

const char* kIdleReport =
    "standalone FTP daemon [6731], up for 0 min\n"
    " 7195 labuser  [ 0m12s]   0m3s idle\n"
    "Service class                      -   1 user\n";

int Threads(pid_t pid) {
  DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (dir == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count;
}

struct IdleCase {
  const char* name;
  std::vector<std::string> args;
};

void PrintTo(const IdleCase& c, std::ostream* os) { *os << c.name; }

class IdleThreads : public ::testing::TestWithParam<IdleCase> {};

// The main thread runs the event loop; one more thread runs scrapes. Nothing else stays.
TEST_P(IdleThreads, AtMostTwoAfterServingEveryRoute) {
  ExporterOptions options;
  options.args = GetParam().args;
  options.ftpwho_output = kIdleReport;
  Exporter exporter(options);
  for (const char* path : {"/metrics", "/healthz", "/", "/favicon.ico", "/metrics"}) {
    ASSERT_EQ(exporter.Get(path).status, 200) << path;
  }
  int threads = Threads(exporter.pid());
  // A thread that ends leaves the list a moment after its work is done.
  WaitFor([&] { return (threads = Threads(exporter.pid())) <= 2; }, 2000);
  EXPECT_GE(threads, 1);
  EXPECT_LE(threads, 2);
}

INSTANTIATE_TEST_SUITE_P(
    Limiter, IdleThreads,
    ::testing::Values(IdleCase{"without_limiter", {}},
                      IdleCase{"with_limiter",
                               {"--use_ratelimit", "--rate_limit_interval=100us"}}),
    [](const auto& info) { return std::string(info.param.name); });

struct FatalCase {
  int signal;
  const char* name;
};

void PrintTo(const FatalCase& c, std::ostream* os) { *os << c.name; }

class FatalSignal : public ::testing::TestWithParam<FatalCase> {};

// A hung ftpwho with a helper of its own in its group: the signal ends the exporter as it says
// and takes the whole group with it.
TEST_P(FatalSignal, EndsTheProcessAsTheSignalSaysAndLeavesNoChildBehind) {
  ExporterOptions options;
  options.ftpwho_output = kIdleReport;
  // No core files in the test's directory from SIGQUIT and SIGABRT.
  if (::access("/usr/bin/prlimit", X_OK) == 0) options.launcher = {"/usr/bin/prlimit", "--core=0"};
  Exporter exporter(options);
  const std::string pid_file = exporter.dir() + "/ftpwho.pid";
  WriteFile(exporter.dir() + "/bin/ftpwho",
            "#!/bin/sh\n/bin/sleep 60 &\necho $$ > '" + pid_file + ".new'\n/bin/mv '" + pid_file +
                ".new' '" + pid_file + "'\nwait\n");

  std::thread scrape([&] { exporter.Get("/metrics"); });
  ASSERT_TRUE(WaitFor([&] { return !ReadFile(pid_file).empty(); })) << "ftpwho never ran";
  const pid_t group = static_cast<pid_t>(std::stoi(ReadFile(pid_file)));
  ASSERT_FALSE(LiveMembers(group).empty());

  const ExitResult result = exporter.Stop(GetParam().signal);
  scrape.join();
  EXPECT_EQ(result.signal, GetParam().signal) << "status " << result.status;
  std::vector<pid_t> left;
  EXPECT_TRUE(WaitFor([&] { return (left = LiveMembers(group)).empty(); }, 5000))
      << left.size() << " process(es) of ftpwho's group left, the first " << left.front();
  for (pid_t pid : left) ::kill(pid, SIGKILL);  // by PID, so a failure leaves nothing running
}

INSTANTIATE_TEST_SUITE_P(Signals, FatalSignal,
                         ::testing::Values(FatalCase{SIGHUP, "SIGHUP"},
                                           FatalCase{SIGQUIT, "SIGQUIT"},
                                           FatalCase{SIGABRT, "SIGABRT"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qm::testing
