// The notices of a Type=notify unit through the real binary: READY=1 only once the port accepts
// connections, STOPPING=1 when a signal stops it, nothing when the address cannot be bound.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "integration/support/harness.h"

namespace qm::testing {
namespace {

// A datagram socket in a private directory, as the service manager's NOTIFY_SOCKET.
class NotifySocket {
 public:
  NotifySocket() : path_(MakeTempDir() + "/notify") {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~NotifySocket() { ::close(fd_); }

  bool bound() const { return bound_; }
  const std::string& path() const { return path_; }

  // The next notice, or "" when none comes within the bound.
  std::string Next(int max_ms = 10000) {
    pollfd wait{fd_, POLLIN, 0};
    if (::poll(&wait, 1, max_ms) != 1) return "";
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "";
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

TEST(ServiceNotifyTest, ReadyOnceListeningAndStoppingAtTheSignal) {
  NotifySocket notify;
  ASSERT_TRUE(notify.bound());
  ExporterOptions options;
  options.env = {{"NOTIFY_SOCKET", notify.path()}};
  options.wait_until_listening = false;
  Exporter exporter(options);
  ASSERT_EQ(notify.Next(), "READY=1") << exporter.Stderr();
  // Ready means ready: the first request after the notice is answered.
  EXPECT_EQ(exporter.Get("/healthz").status, 200);
  ASSERT_EQ(::kill(exporter.pid(), SIGTERM), 0);
  EXPECT_EQ(notify.Next(), "STOPPING=1");
  EXPECT_EQ(exporter.Wait().status, 0);
}

TEST(ServiceNotifyTest, NoReadinessWhenTheAddressCannotBeBound) {
  NotifySocket notify;
  ASSERT_TRUE(notify.bound());
  // A port already taken by a listening socket of this test.
  const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  socklen_t size = sizeof address;
  ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&address), &size), 0);

  ExporterOptions options;
  options.env = {{"NOTIFY_SOCKET", notify.path()}};
  options.wait_until_listening = false;
  options.config_yaml = "address: 127.0.0.1\nport: " + std::to_string(ntohs(address.sin_port)) +
                        "\nlog:\n  log_path: {dir}/log/quay-meter.log\n";
  Exporter exporter(options);
  const ExitResult r = exporter.Wait();
  EXPECT_EQ(r.status, 1) << r.err;
  // The stop that follows the failure may be announced; readiness never is.
  for (std::string notice = notify.Next(500); !notice.empty(); notice = notify.Next(500)) {
    EXPECT_NE(notice, "READY=1");
  }
  ::close(taken);
}

}  // namespace
}  // namespace qm::testing
