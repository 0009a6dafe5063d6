// The notify datagram sent without libsystemd: to a path or an abstract name, as NOTIFY_SOCKET
// names them, and the refusals of names the protocol does not have.
#include "server/service_notify.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

namespace qm::server {
namespace {

// A datagram socket as the service manager's, bound to a path or to an abstract name; name()
// is written as NOTIFY_SOCKET writes it.
class ManagerSocket {
 public:
  // The process id and a random number go into the name, so test processes running side by side do
  // not bind the same one. Both forms stay short, a few dozen bytes, and the copy into sun_path
  // below relies on that because it checks no length.
  explicit ManagerSocket(bool abstract) {
    const std::string unique =
        std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}());
    if (abstract) {
      name_ = "@qm-notify-test-" + unique;
    } else {
      // mkdtemp replaces the X's in place, so it needs a writable array rather than a string
      // literal.
      char dir[] = "/tmp/qm-notify-XXXXXX";
      dir_ = ::mkdtemp(dir);
      name_ = dir_ + "/notify";
    }
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address was zeroed first, so a copied path is already followed by its terminator.
    std::memcpy(address.sun_path, name_.data(), name_.size());
    // A zero first byte is what makes a Linux name abstract; the '@' in name_ is only how the name
    // is written as text.
    if (abstract) address.sun_path[0] = '\0';
    // Every byte within the given length belongs to an abstract name, so its length must be exact:
    // counting one zero more would bind a different name. A path counts its terminator as well.
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address),
                    static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size() +
                                           (abstract ? 0 : 1))) == 0;
  }
  // A bound path leaves a socket file behind, and rmdir removes only an empty directory, so the
  // file goes first. An abstract name disappears with its socket and leaves dir_ empty.
  ~ManagerSocket() {
    ::close(fd_);
    if (!dir_.empty()) {
      ::unlink(name_.c_str());
      ::rmdir(dir_.c_str());
    }
  }

  bool bound() const { return bound_; }
  const std::string& name() const { return name_; }
  // The next datagram, or "" when none is there within a second.
  std::string Next() const {
    pollfd wait{fd_, POLLIN, 0};
    if (::poll(&wait, 1, 1000) != 1) return "";
    char buffer[256];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "";
  }

 private:
  std::string dir_;
  std::string name_;
  int fd_ = -1;
  bool bound_ = false;
};

struct DeliveryCase {
  const char* name;
  bool abstract;
};

class NotificationDelivery : public ::testing::TestWithParam<DeliveryCase> {};

// An Error tests true on failure, so EXPECT_FALSE means the send succeeded. Both messages are sent
// before either is read, so the two reads also show that they stay separate and in order.
TEST_P(NotificationDelivery, ArrivesAsOneDatagram) {
  ManagerSocket manager(GetParam().abstract);
  ASSERT_TRUE(manager.bound());
  EXPECT_FALSE(SendNotification(manager.name(), "READY=1"));
  EXPECT_FALSE(SendNotification(manager.name(), "STOPPING=1"));
  EXPECT_EQ(manager.Next(), "READY=1");
  EXPECT_EQ(manager.Next(), "STOPPING=1");
}

INSTANTIATE_TEST_SUITE_P(Names, NotificationDelivery,
                         ::testing::Values(DeliveryCase{"path", false},
                                           DeliveryCase{"abstract_name", true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct RefusalCase {
  const char* name;
  std::string socket_name;
  std::string reason;
};

class NotificationRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(NotificationRefusal, SaysWhy) {
  const qm::Error err = SendNotification(GetParam().socket_name, "READY=1");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), GetParam().reason);
}

// The first three names are refused for their form: 201 bytes, for example, exceed the 108 of
// sun_path on Linux. The last is well formed, so its message carries the error of the send itself.
INSTANTIATE_TEST_SUITE_P(
    Names, NotificationRefusal,
    ::testing::Values(
        RefusalCase{"empty", "", "NOTIFY_SOCKET is neither an absolute path nor an abstract name"},
        RefusalCase{"relative_path", "run/notify",
                    "NOTIFY_SOCKET is neither an absolute path nor an abstract name"},
        RefusalCase{"path_too_long", "/" + std::string(200, 'x'), "NOTIFY_SOCKET is too long"},
        RefusalCase{"nobody_listening", "/nonexistent/qm-notify",
                    "send to /nonexistent/qm-notify: no such file or directory"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qm::server
