// The service on a hostile host, through the real binary: a configuration file that stands for an
// enormous document, odd things at the log path, a log directory removed under it, closed standard
// streams, a hung ftpwho at shutdown and a low descriptor limit.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "integration/support/harness.h"

namespace qm::testing {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

// The harness's configuration with another log path.
std::string ConfigLoggingTo(const std::string& log_path) {
  return "address: 127.0.0.1\nport: {port}\nlog:\n  level: debug\n  log_path: " + log_path + "\n";
}

// A private directory outside the exporter's, for what must exist before it starts.
class ScratchDir {
 public:
  ScratchDir() : path_(MakeTempDir()) {}
  ~ScratchDir() { (void)!std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// How far a file's modification time may lag the clock it is read from: the kernel stamps it
// from a clock updated once a tick.
constexpr auto kFileClockLag = std::chrono::milliseconds(20);

std::chrono::system_clock::time_point LastModified(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::chrono::system_clock::now();
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// Waits until the wall clock reaches `until`, for at most five seconds.
void WaitUntil(std::chrono::system_clock::time_point until) {
  for (int i = 0; i < 500 && std::chrono::system_clock::now() < until; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TEST(HostileConfig, AMergeBombIsADecodingErrorAndStartUpGoesOnWithBuiltIns) {
  // 8 levels, each merging the previous one ten times: 10^8 mappings if expanded.
  std::string bomb = "x0: &x0 {port: 1}\n";
  for (int level = 1; level <= 8; ++level) {
    const std::string prev = "*x" + std::to_string(level - 1);
    bomb += "x" + std::to_string(level) + ": &x" + std::to_string(level) + " {<<: [" + prev;
    for (int i = 1; i < 10; ++i) bomb += ", " + prev;
    bomb += "]}\n";
  }
  bomb += "<<: *x8\naddress: 127.0.0.1\nport: {port}\n";

  ExporterOptions options;
  options.config_yaml = bomb;
  options.wait_until_listening = false;
  Exporter exporter(options);
  // A liveness bound only: undefended, the decoding ran for about 40 s and then ran out of memory.
  const bool decided = WaitFor(
      [&] { return exporter.Stderr().find("Use default config") != std::string::npos; }, 5000);
  EXPECT_TRUE(decided) << exporter.Stderr();
  EXPECT_THAT(exporter.Stderr(),
              HasSubstr("Failed to parse config file: yaml: document contains excessive aliasing"));
  // Built-in values: the file's own port is not taken (the service goes for 0.0.0.0:9108).
  EXPECT_EQ(exporter.Get("/healthz").status, 0);
  const ExitResult result = exporter.Stop(SIGTERM);
  // Stopped by the signal, gracefully or (when it came before the watcher) by its default action;
  // an abort or a crash would show another signal.
  if (result.signal != 0) {
    EXPECT_EQ(result.signal, SIGTERM);
  } else {
    EXPECT_THAT(result.status, ::testing::AnyOf(0, 1));  // 1: port 9108 taken on this host
  }
}

TEST(HostileLogPath, ACharacterDeviceIsWrittenToAndNeverRotated) {
  if (::geteuid() != 0) GTEST_SKIP() << "mknod needs root";
  ScratchDir scratch;
  const std::string node = scratch.path() + "/quay-meter.log";
  ASSERT_EQ(::mknod(node.c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0);  // like /dev/null
  // A container's device policy (systemd-nspawn's among them) lets root make the node but not
  // open it: then there is nothing this test can show.
  const int probe = ::open(node.c_str(), O_WRONLY | O_CLOEXEC);
  if (probe < 0)
    GTEST_SKIP() << "device nodes made here cannot be opened: " << std::strerror(errno);
  ::close(probe);
  ASSERT_EQ(std::system(("touch -h -d '10 days ago' '" + node + "'").c_str()), 0);

  ExporterOptions options;
  options.config_yaml = ConfigLoggingTo(node);
  Exporter exporter(options);
  EXPECT_EQ(exporter.Get("/healthz").status, 200);
  EXPECT_EQ(exporter.Get("/metrics").status, 200);
  const ExitResult result = exporter.Stop(SIGTERM);
  EXPECT_EQ(result.status, 0);

  struct stat st {};
  ASSERT_EQ(::lstat(node.c_str(), &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_EQ(st.st_rdev, ::makedev(1, 3));
  EXPECT_FALSE(Exists(node + ".1"));
  EXPECT_THAT(result.err, Not(HasSubstr("Failed to write to log")));
}

TEST(HostileLogPath, AFifoIsRefusedAtEveryLineWithoutBlockingTheService) {
  ScratchDir scratch;
  const std::string fifo = scratch.path() + "/quay-meter.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);

  ExporterOptions options;
  options.config_yaml = ConfigLoggingTo(fifo);
  Exporter exporter(options);
  EXPECT_EQ(exporter.Get("/healthz").status, 200);
  const ExitResult result = exporter.Stop(SIGTERM);
  EXPECT_EQ(result.status, 0);
  EXPECT_THAT(result.out, EndsWith("Shutting down server..."));
  EXPECT_THAT(result.err,
              HasSubstr("Failed to write to log, open " + fifo + ": not a regular file\n"));
  struct stat st {};
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_FALSE(Exists(fifo + ".1"));
}

TEST(HostileLogPath, LoggingResumesInANewFileAfterTheDirectoryWasRemoved) {
  Exporter exporter;
  ASSERT_EQ(exporter.Get("/healthz").status, 200);
  ASSERT_THAT(exporter.ReadLog(), HasSubstr("Runing  quay_meter"));
  const std::chrono::system_clock::time_point last_line = LastModified(exporter.log_path());
  const std::string log_dir = exporter.dir() + "/log";
  ASSERT_EQ(std::system(("rm -r '" + log_dir + "'").c_str()), 0);
  // The log file is compared with its path at most once a second from its opening, which came
  // before its last line: the first line of the shutdown must come a second after that one to
  // find the file gone.
  WaitUntil(last_line + std::chrono::seconds(1) + kFileClockLag);
  const ExitResult result = exporter.Stop(SIGTERM);
  EXPECT_EQ(result.status, 0);

  const std::string log = exporter.ReadLog();
  EXPECT_THAT(log, Not(HasSubstr("Runing  quay_meter"))) << "the old file is gone";
  std::size_t at = 0;
  for (const char* text : {"service received signal: terminated", "Stopping Server",
                           "Server gracefully stopped", "Exit exporter server completed"}) {
    const std::size_t found = log.find(text, at);
    ASSERT_NE(found, std::string::npos) << "missing, or out of order: " << text << "\n" << log;
    at = found;
  }
  EXPECT_THAT(result.err, Not(HasSubstr("Failed to write to log")));
}

struct ClosedStreamCase {
  std::string name;
  int stream;
};

void PrintTo(const ClosedStreamCase& c, std::ostream* os) { *os << c.name; }

class ClosedStandardStream : public ::testing::TestWithParam<ClosedStreamCase> {};

TEST_P(ClosedStandardStream, TheServiceKeepsAnsweringAndStopsCleanly) {
  ExporterOptions options;
  options.closed_pipe_stream = GetParam().stream;
  Exporter exporter(options);
  ASSERT_TRUE(exporter.Running()) << "died at start-up";
  EXPECT_EQ(exporter.Get("/healthz").status, 200);
  exporter.SetFtpwho("", 1);  // a failing scrape writes a trace line to standard error
  EXPECT_EQ(exporter.Get("/metrics").status, 200);
  const ExitResult result = exporter.Stop(SIGTERM);
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.status, 0);
  EXPECT_THAT(exporter.ReadLog(), HasSubstr("Exit exporter server completed"));
}

INSTANTIATE_TEST_SUITE_P(Streams, ClosedStandardStream,
                         ::testing::Values(ClosedStreamCase{"Stdout", 1},
                                           ClosedStreamCase{"Stderr", 2}),
                         [](const auto& info) { return info.param.name; });

TEST(HungFtpwho, SigtermLeavesNoProcessOfItsGroupBehind) {
  ExporterOptions options;
  options.ftpwho_missing = true;
  Exporter exporter(options);
  const std::string leader_file = exporter.dir() + "/ftpwho.pid";
  const std::string helper_file = exporter.dir() + "/helper.pid";
  // ftpwho and a helper it started, both hanging; the helper's PID is written last.
  WriteFile(exporter.dir() + "/bin/ftpwho", "#!/bin/sh\necho $$ > '" + leader_file +
                                                "'\n/bin/sleep 300 &\necho $! > '" + helper_file +
                                                ".new'\n/bin/mv '" + helper_file + ".new' '" +
                                                helper_file + "'\nwait\n");
  ASSERT_EQ(::chmod((exporter.dir() + "/bin/ftpwho").c_str(), 0755), 0);

  // Joined on every way out of the test; the request ends when the exporter does (or after the
  // harness's bounded wait).
  std::jthread scrape([port = exporter.port()] { HttpRequest(port, "GET", "/metrics"); });
  ASSERT_TRUE(WaitFor([&] { return Exists(helper_file); })) << "the scrape never started ftpwho";
  const pid_t group = static_cast<pid_t>(std::atoi(ReadFile(leader_file).c_str()));
  ASSERT_GT(group, 0);
  ASSERT_FALSE(LiveMembers(group).empty());

  const ExitResult result = exporter.Stop(SIGTERM);
  EXPECT_EQ(result.status, 0);
  EXPECT_THAT(exporter.ReadLog(), HasSubstr("Server shutdown timed out"));
  const bool gone = WaitFor([&] { return LiveMembers(group).empty(); }, 5000);
  if (!gone) ::kill(-group, SIGKILL);  // by the group's own PID, for the next tests' sake
  EXPECT_TRUE(gone) << "left running in group " << group;
}

TEST(DescriptorLimit, ThousandsOfIdleConnectionsDoNotLockOutAFreshClient) {
  constexpr int kIdle = 1500;
  if (::access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "no prlimit";
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max < kIdle + 200) GTEST_SKIP() << "this test itself needs more descriptors";
  const rlimit raised{own.rlim_max, own.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);

  ExporterOptions options;
  options.launcher = {"/usr/bin/prlimit", "--nofile=1024:8192"};
  Exporter exporter(options);
  ASSERT_EQ(exporter.Get("/healthz").status, 200);

  std::vector<int> idle;
  for (int i = 0; i < kIdle; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(exporter.port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      break;
    }
    idle.push_back(fd);
  }
  EXPECT_EQ(idle.size(), static_cast<std::size_t>(kIdle));
  // Wait until the service has taken them all in; its limit counts descriptors it holds.
  WaitFor([&] {
    DIR* fds = ::opendir(("/proc/" + std::to_string(exporter.pid()) + "/fd").c_str());
    if (fds == nullptr) return true;
    int count = 0;
    while (::readdir(fds) != nullptr) ++count;
    ::closedir(fds);
    return count > kIdle;
  });
  EXPECT_EQ(exporter.Get("/healthz").status, 200);
  EXPECT_EQ(exporter.Get("/metrics").status, 200);
  for (int fd : idle) ::close(fd);
  EXPECT_EQ(exporter.Stop(SIGTERM).status, 0);
  ::setrlimit(RLIMIT_NOFILE, &own);
}

}  // namespace
}  // namespace qm::testing
