// Hostile clients through the real binary: request bodies that no route reads, sent by hundreds
// of connections at once under an address-space limit, and transfer codings the server does not
// speak.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "integration/support/harness.h"

namespace qm::testing {
namespace {

// The address-space limit under which 400 buffered 1 MiB bodies could not fit.
constexpr char kAddressSpaceLimit[] = "--as=402653184";

struct Sender {
  int fd = -1;
  std::string bytes;
  std::size_t sent = 0;
};

// Sends every sender's bytes at once, as far as the server takes them, until all are sent or
// refused or the time is up.
void SendAll(std::vector<Sender>& senders, std::chrono::seconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  for (bool pending = true; pending && std::chrono::steady_clock::now() < end;) {
    pending = false;
    for (Sender& s : senders) {
      if (s.fd < 0 || s.sent == s.bytes.size()) continue;
      const ssize_t n = ::send(s.fd, s.bytes.data() + s.sent, s.bytes.size() - s.sent,
                               MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) s.sent += static_cast<std::size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) s.sent = s.bytes.size();  // refused
      pending = pending || s.sent < s.bytes.size();
    }
    if (pending) ::usleep(2000);
  }
}

TEST(RequestBodies, HundredsOfLargeBodiesAreNotHeldInMemory) {
  constexpr int kClients = 400;
  constexpr std::size_t kBody = 1 << 20;
  if (::access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "no prlimit";
  if (kAddressSanitizer) GTEST_SKIP() << "an address-space limit leaves AddressSanitizer no room";
  HeavyTestLock lock;
  ASSERT_TRUE(lock.held());

  ExporterOptions options;
  options.launcher = {"/usr/bin/prlimit", kAddressSpaceLimit};
  Exporter exporter(options);
  ASSERT_EQ(exporter.Get("/healthz").status, 200);

  const std::string request =
      "POST /healthz HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n" +
      std::string(kBody, 'b');
  std::vector<Sender> senders(kClients);
  for (Sender& s : senders) {
    s.fd = ConnectLoopback(exporter.port());
    s.bytes = request;
  }
  SendAll(senders, std::chrono::seconds(60));
  for (Sender& s : senders) {
    if (s.fd >= 0) ::close(s.fd);
  }

  EXPECT_TRUE(exporter.Running()) << exporter.Stderr();
  EXPECT_EQ(exporter.Get("/healthz").status, 200);
  const long peak_kib = StatusKilobytes(exporter.pid(), "VmHWM");
  ASSERT_GT(peak_kib, 0);
  // The bodies total 400 MiB; buffering them, not even a quarter of that would do.
  EXPECT_LT(peak_kib, kClients * static_cast<long>(kBody / 1024) / 4);
  EXPECT_EQ(exporter.Stop(SIGTERM).status, 0);
}

TEST(TransferCodings, OnlyASingleChunkedCodingIsAccepted) {
  struct Case {
    const char* coding;
    int status;
  };
  const Case cases[] = {
      {"chunked", 200}, {"Chunked", 200},       {"chunked, identity", 400},
      {"gzip", 400},    {"gzip, chunked", 400},
  };
  Exporter exporter;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.coding);
    const std::string raw =
        RawExchange(exporter.port(), std::string("POST /healthz HTTP/1.1\r\n") +
                                         "Host: t\r\nConnection: close\r\n" +
                                         "Transfer-Encoding: " + c.coding + "\r\n\r\n0\r\n\r\n");
    EXPECT_EQ(ParseHttpReply(raw).status, c.status) << raw;
  }
}

}  // namespace
}  // namespace qm::testing
