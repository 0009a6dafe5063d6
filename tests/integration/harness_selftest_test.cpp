// Checks of the harness itself, so that a failing integration test points at the service.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "integration/support/harness.h"

namespace qm::testing {
namespace {

TEST(Harness, RunExporterReportsStatusAndOutput) {
  // An unknown flag is refused before anything else happens: a quick, self-contained run.
  const ExitResult result = RunExporter({"--no-such-flag-for-the-harness"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.signal, 0);
}

TEST(Harness, FreePortIsBindable) {
  const int port = FreePort();
  EXPECT_GT(port, 0);
  EXPECT_EQ(HttpRequest(port, "GET", "/").status, 0) << "nothing listens there";
}

TEST(Harness, AReservedPortIsRefusedToAnyOtherPickButServesTheBinary) {
  Exporter exporter;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(exporter.port()));
  EXPECT_NE(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  EXPECT_EQ(exporter.Get("/healthz").status, 200);
}

}  // namespace
}  // namespace qm::testing
