// The process as the operating system sees it, through the real binary: how many threads an idle
// exporter keeps, and what a fatal signal or a helper in a session of its own leaves behind.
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
                      IdleCase{"with_limiter", {"--use_ratelimit", "--rate_limit_interval=100us"}}),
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
  WriteFile(exporter.dir() + "/bin/ftpwho", "#!/bin/sh\n/bin/sleep 60 &\necho $$ > '" + pid_file +
                                                ".new'\n/bin/mv '" + pid_file + ".new' '" +
                                                pid_file + "'\nwait\n");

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

// A helper that ftpwho starts in a session of its own escapes the kill of ftpwho's group; it is
// ended with the run all the same, whether the run succeeded or timed out.
struct LeftoverCase {
  const char* name;
  const char* helper_output;  // where the helper's output goes: the run's pipe or elsewhere
  const char* timeout_header;
  const char* up;
};

void PrintTo(const LeftoverCase& c, std::ostream* os) { *os << c.name; }

class HelperInASessionOfItsOwn : public ::testing::TestWithParam<LeftoverCase> {};

TEST_P(HelperInASessionOfItsOwn, EndsWithTheRun) {
  Exporter exporter;
  const std::string pid_file = exporter.dir() + "/helper.pid";
  WriteFile(exporter.dir() + "/bin/ftpwho",
            std::string("#!/bin/sh\n/usr/bin/setsid /bin/sh -c 'echo $$ > \"") + pid_file +
                "\"; exec /bin/sleep 60' " + GetParam().helper_output + " &\nwhile [ ! -s '" +
                pid_file + "' ]; do /bin/sleep 0.01; done\nprintf '" + kIdleReport + "'\n");
  HeaderList headers;
  if (*GetParam().timeout_header != '\0') {
    headers.push_back({"X-Prometheus-Scrape-Timeout-Seconds", GetParam().timeout_header});
  }
  const HttpReply reply = exporter.Get("/metrics", headers);
  EXPECT_EQ(reply.status, 200);
  EXPECT_THAT(reply.body, ::testing::HasSubstr(GetParam().up));
  const std::string text = ReadFile(pid_file);
  ASSERT_FALSE(text.empty()) << "the helper never started";
  const pid_t helper = static_cast<pid_t>(std::stoi(text));
  const bool gone = WaitFor([&] { return ::kill(helper, 0) != 0; }, 2000);
  EXPECT_TRUE(gone) << "helper " << helper << " outlived the run";
  if (!gone) ::kill(helper, SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, HelperInASessionOfItsOwn,
    ::testing::Values(LeftoverCase{"run_succeeds", ">/dev/null 2>&1", "", "proftpd_up 1"},
                      // The helper holds the run's output open, so the run times out.
                      LeftoverCase{"run_times_out", "", "1", "proftpd_up 0"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qm::testing
