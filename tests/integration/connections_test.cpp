// Connections through the real binary: many held connections cost no thread and leave scrapes and
// health checks answering; a scrape whose client left while it waited behind another never runs
// ftpwho; a client that keeps a connection waiting is closed once its time is up, and at the
// descriptor limit the connection that waited longest makes room for a new one.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "integration/support/harness.h"

namespace qm::testing {
namespace {

constexpr int kHeld = 18000;

// Sends one keep-alive GET and reads its answer up to the end of its Content-Length body.
std::string Exchange(int fd, const std::string& target) {
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: t\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    return "";
  }
  std::string raw;
  char buf[4096];
  for (;;) {
    const std::size_t end = raw.find("\r\n\r\n");
    if (end != std::string::npos) {
      const std::size_t at = raw.find("Content-Length: ");
      if (at != std::string::npos && at < end) {
        const std::size_t length = std::stoul(raw.substr(at + 16));
        if (raw.size() >= end + 4 + length) return raw;
      }
    }
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return raw;
    raw.append(buf, static_cast<std::size_t>(n));
  }
}

int Threads(pid_t pid) {
  std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// Raises this process's soft descriptor limit to the hard one (the exporter inherits it); false
// when even the hard limit is too low for `needed` descriptors.
bool RaiseDescriptorLimit(rlim_t needed) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < needed) return false;
  limit.rlim_cur = limit.rlim_max;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

TEST(Connections, EighteenThousandHeldConnectionsCostNoThreadAndLeaveScrapesAnswering) {
  if (!RaiseDescriptorLimit(kHeld + 200)) {
    GTEST_SKIP() << "the hard descriptor limit is below " << kHeld + 200;
  }
  ExporterOptions options;
  options.ftpwho_output = "standalone FTP daemon [1], up for 3 min\nno users connected\n";
  Exporter exporter(options);
  ASSERT_EQ(exporter.Get("/healthz").status, 200);
  const int threads_idle = Threads(exporter.pid());

  std::vector<int> held;
  held.reserve(kHeld);
  for (int i = 0; i < kHeld; ++i) {
    const int fd = ConnectLoopback(exporter.port());
    if (fd < 0) break;
    held.push_back(fd);
  }
  ASSERT_EQ(held.size(), static_cast<std::size_t>(kHeld)) << "connect: " << std::strerror(errno);
  // The last one has been accepted once it is answered.
  EXPECT_NE(Exchange(held.back(), "/healthz").find("is running normally"), std::string::npos);

  EXPECT_EQ(Threads(exporter.pid()), threads_idle);
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(exporter.Get("/healthz").status, 200);
    const HttpReply scrape = exporter.Get("/metrics");
    EXPECT_EQ(scrape.status, 200);
    EXPECT_NE(scrape.body.find("\nproftpd_up 1\n"), std::string::npos) << scrape.body;
  }
  EXPECT_NE(Exchange(held.front(), "/metrics").find("\nproftpd_up 1\n"), std::string::npos);
  EXPECT_EQ(Threads(exporter.pid()), threads_idle);

  // An abortive close leaves no TIME_WAIT behind: thousands of those would hold loopback ports
  // that later tests bind.
  const linger abort_on_close{1, 0};
  for (int fd : held) {
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
    ::close(fd);
  }
  EXPECT_EQ(exporter.Get("/healthz").status, 200);
  EXPECT_TRUE(exporter.Running());
}

TEST(Connections, QueuedScrapeOfAClientThatLeftDoesNotRunFtpwho) {
  Exporter exporter;
  const std::string runs = exporter.dir() + "/runs";
  const std::string release = exporter.dir() + "/release";
  // Each run marks itself, then waits (bounded) until the test lets it go.
  const std::string script = exporter.dir() + "/bin/ftpwho.new";
  WriteFile(script, "#!/bin/sh\necho run >> '" + runs + "'\ni=0\nwhile [ ! -e '" + release +
                        "' ] && [ $i -lt 100 ]; do /bin/sleep 0.05; i=$((i+1)); done\n" +
                        "echo 'no users connected'\n");
  ::chmod(script.c_str(), 0755);
  ::rename(script.c_str(), (exporter.dir() + "/bin/ftpwho").c_str());

  auto first = std::async(std::launch::async, [&] { return exporter.Get("/metrics"); });
  ASSERT_TRUE(WaitFor([&] { return ReadFile(runs) == "run\n"; }));
  const int leaving = ConnectLoopback(exporter.port());
  ASSERT_GE(leaving, 0);
  const std::string request = "GET /metrics HTTP/1.1\r\nHost: t\r\n\r\n";
  ASSERT_EQ(::send(leaving, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  // The health check answers while the scrape waits, and shows that the request has been read.
  EXPECT_EQ(exporter.Get("/healthz").status, 200);
  ::close(leaving);
  WriteFile(release, "");
  EXPECT_EQ(first.get().status, 200);

  // A later scrape runs ftpwho itself; the one that was given up never did.
  const HttpReply later = exporter.Get("/metrics");
  EXPECT_EQ(later.status, 200);
  EXPECT_EQ(ReadFile(runs), "run\nrun\n");
  EXPECT_EQ(later.body.find("proftpd_exporter_scrape_failures_total"), std::string::npos);
}

struct Ending {
  bool closed = false;  // by the server, before the bound
  std::string bytes;    // what came before
};

// Reads until the server closes the connection or `bound_seconds` pass.
Ending WaitForClose(int fd, int bound_seconds) {
  timeval timeout{bound_seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  Ending ending;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      ending.bytes.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    ending.closed = n == 0 || errno == ECONNRESET;
    return ending;
  }
}

// A client that sends a little and then nothing more, keeping its connection open.
struct SilentClient {
  std::string name;
  std::string bytes;
  bool answered = false;  // the bytes are a whole request, answered before the silence
};

class SilentClientTest : public ::testing::TestWithParam<SilentClient> {};

// Once such connections were held for as long as their clients liked: a thousand of them locked
// every new client out.
TEST_P(SilentClientTest, IsClosedOnceItsTimeIsUp) {
  const SilentClient& client = GetParam();
  ExporterOptions options;
  options.args = {"--header_timeout=1s", "--keepalive_timeout=1s"};
  Exporter exporter(options);
  const int fd = ConnectLoopback(exporter.port());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::send(fd, client.bytes.data(), client.bytes.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(client.bytes.size()));
  const Ending ending = WaitForClose(fd, 15);
  ::close(fd);
  EXPECT_TRUE(ending.closed);
  if (client.answered) {
    EXPECT_EQ(ParseHttpReply(ending.bytes).status, 200) << ending.bytes;
  } else {
    EXPECT_EQ(ending.bytes, "") << "closed without an answer";
  }
  EXPECT_EQ(exporter.Get("/healthz").status, 200);
}

INSTANTIATE_TEST_SUITE_P(
    Clients, SilentClientTest,
    ::testing::Values(
        SilentClient{"SendsNothing", ""},
        SilentClient{"HalfARequestHead", "GET /healthz HTTP/1.1\r\nHo"},
        SilentClient{"HalfABody",
                     "POST /healthz HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc"},
        SilentClient{
            "HalfAChunkedBody",
            "POST /healthz HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab"},
        SilentClient{"TlsClientHelloOnThePlainPort",
                     std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)},
        SilentClient{"IdleAfterAnAnswer", "GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n", true}),
    [](const auto& info) { return info.param.name; });

TEST(Connections, AtTheDescriptorLimitTheConnectionThatWaitedLongestMakesRoom) {
  if (::access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "no prlimit";
  constexpr int kLimit = 64;
  ExporterOptions options;
  options.launcher = {"/usr/bin/prlimit",
                      "--nofile=" + std::to_string(kLimit) + ":" + std::to_string(kLimit)};
  Exporter exporter(options);
  ASSERT_EQ(exporter.Get("/healthz").status, 200);

  // More silent clients than the exporter has descriptors for.
  std::vector<int> silent;
  for (int i = 0; i < kLimit + 16; ++i) {
    const int fd = ConnectLoopback(exporter.port());
    ASSERT_GE(fd, 0) << "connect: " << std::strerror(errno);
    silent.push_back(fd);
  }
  EXPECT_EQ(exporter.Get("/healthz").status, 200);
  EXPECT_TRUE(WaitForClose(silent.front(), 10).closed) << "the first to come waited longest";
  for (int fd : silent) ::close(fd);
  EXPECT_TRUE(exporter.Running()) << exporter.Stderr();
}

// A time limit of zero or less would close every connection at once: start-up stops instead.
TEST(Connections, NonPositiveTimeoutsStopStartUp) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"--header_timeout=0s", "invalid --header_timeout 0s: it must be positive"},
      {"--keepalive_timeout=-1s", "invalid --keepalive_timeout -1s: it must be positive"},
  };
  for (const auto& [flag, error] : cases) {
    SCOPED_TRACE(flag);
    const std::string dir = MakeTempDir();
    WriteFile(dir + "/config.yaml", "address: 127.0.0.1\nport: " + std::to_string(FreePort()) +
                                        "\nlog:\n  log_path: " + dir + "/quay-meter.log\n");
    const ExitResult result = RunExporter({"--config", dir + "/config.yaml", flag});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find(error + "\n"), std::string::npos) << result.err;
    EXPECT_EQ(result.out.find("Listening and serving"), std::string::npos) << result.out;
    (void)!std::system(("rm -rf '" + dir + "'").c_str());
  }
}

}  // namespace
}  // namespace qm::testing
