// Hostile clients through the real binary: request bodies that no route reads, sent by hundreds
// of connections at once under an address-space limit, transfer codings the server does not
// speak, malformed requests that must be answered at once, and chunked framing whose extensions
// and trailers must stay within a header's bounds.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

// A request the server must answer at once, whatever is wrong with it, serving on afterwards.
struct HostileRequest {
  std::string name;
  std::string bytes;
  int status;
};

std::string ChunkedPost(const std::string& body) {
  return "POST /healthz HTTP/1.1\r\nHost: t\r\nConnection: close\r\n"
         "Transfer-Encoding: chunked\r\n\r\n" +
         body;
}

std::string Repeat(const std::string& unit, std::size_t times) {
  std::string out;
  out.reserve(unit.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

class HostileRequestTest : public ::testing::TestWithParam<HostileRequest> {
 protected:
  static void SetUpTestSuite() { exporter_ = new Exporter(); }
  static void TearDownTestSuite() {
    delete exporter_;
    exporter_ = nullptr;
  }
  static Exporter* exporter_;
};

Exporter* HostileRequestTest::exporter_ = nullptr;

TEST_P(HostileRequestTest, IsAnsweredAndTheServiceGoesOn) {
  const HostileRequest& r = GetParam();
  ASSERT_TRUE(exporter_->Running()) << "ended before this case: " << exporter_->Stderr();
  const std::string raw = RawExchange(exporter_->port(), r.bytes);
  EXPECT_EQ(ParseHttpReply(raw).status, r.status) << raw.substr(0, 300);
  EXPECT_TRUE(exporter_->Running()) << exporter_->Stderr();
  EXPECT_EQ(exporter_->Get("/healthz").status, 200);
}

INSTANTIATE_TEST_SUITE_P(
    ChunkedFraming, HostileRequestTest,
    ::testing::Values(
        // Once enough to end the process: a trailer field too large for Beast's field store.
        HostileRequest{"TrailerValueOf64KiB",
                       ChunkedPost("0\r\nX: " + std::string(65534, 'a') + "\r\n\r\n"), 431},
        HostileRequest{"TrailerNameOf64KiB",
                       ChunkedPost("0\r\n" + std::string(65534, 'n') + ": v\r\n\r\n"), 431},
        HostileRequest{"ThousandsOfSmallTrailerFields",
                       ChunkedPost("0\r\n" + Repeat("a: b\r\n", 2000) + "\r\n"), 431},
        HostileRequest{"ChunkExtensionOf64KiB",
                       ChunkedPost("1;" + std::string(65534, 'e') + "\r\nx\r\n0\r\n\r\n"), 431},
        HostileRequest{"ExtensionsOverManyChunks",
                       ChunkedPost(Repeat("1;ext=0123456789\r\nx\r\n", 600) + "0\r\n\r\n"), 431},
        HostileRequest{"ExtensionsAndTrailersThatFit",
                       ChunkedPost("5;a=b\r\nhello\r\n0;c\r\nX-Sum: 1\r\n\r\n"), 200},
        HostileRequest{"FoldedTrailerLine", ChunkedPost("0\r\nX: a\r\n b\r\n\r\n"), 400},
        HostileRequest{"BareLfInChunkFraming", ChunkedPost("5\nhello\r\n0\r\n\r\n"), 400},
        HostileRequest{"ChunkSizeOverflow", ChunkedPost("10000000000000000\r\nx\r\n"), 400}),
    [](const auto& info) { return info.param.name; });

// Once neither answered nor closed: no header block end ever came.
INSTANTIATE_TEST_SUITE_P(
    LineEnds, HostileRequestTest,
    ::testing::Values(HostileRequest{"BareLf", "GET /healthz HTTP/1.1\nHost: x\n\n", 400},
                      HostileRequest{"RequestLineWithoutVersion", "GET /\r\n", 400},
                      HostileRequest{"BareCr", "GET /healthz HTTP/1.1\rHost: x\r\n\r\n", 400},
                      HostileRequest{"BareLfAfterAField", "GET /healthz HTTP/1.1\r\nHost: x\n\r\n",
                                     400}),
    [](const auto& info) { return info.param.name; });

// RFC 9112 section 3.2, as nginx answers: once every one of these got 200.
INSTANTIATE_TEST_SUITE_P(
    HostField, HostileRequestTest,
    ::testing::Values(
        HostileRequest{"Http11WithoutHost", "GET /healthz HTTP/1.1\r\nConnection: close\r\n\r\n",
                       400},
        HostileRequest{"TwoHostFields",
                       "GET /healthz HTTP/1.1\r\nHost: a\r\nHost: b\r\nConnection: close\r\n\r\n",
                       400},
        HostileRequest{"HostWithASlash",
                       "GET /healthz HTTP/1.1\r\nHost: a/b\r\nConnection: close\r\n\r\n", 400},
        HostileRequest{"HostWithAWordForPort",
                       "GET /healthz HTTP/1.1\r\nHost: a:http\r\nConnection: close\r\n\r\n", 400},
        HostileRequest{"Http10WithoutHost", "GET /healthz HTTP/1.0\r\n\r\n", 200},
        HostileRequest{"Ipv6LiteralHost",
                       "GET /healthz HTTP/1.1\r\nHost: [::1]:9108\r\nConnection: close\r\n\r\n",
                       200}),
    [](const auto& info) { return info.param.name; });

// A client that streams one unit of chunked framing over and over after a prefix.
struct Flood {
  std::string name;
  std::string prefix;  // the chunked body's start, after the request head
  std::string unit;
  std::size_t total;  // bytes of units it would send if nothing stopped it
};

struct FloodOutcome {
  std::size_t sent = 0;
  std::string reply;
};

// Sends the flood without blocking until the server answers or closes, or `total` is sent and
// the server answers, or the bound passes; then reads the answer.
FloodOutcome SendFlood(int port, const Flood& flood, std::chrono::seconds bound) {
  FloodOutcome outcome;
  const int fd = ConnectLoopback(port);
  if (fd < 0) return outcome;
  const std::string head = ChunkedPost(flood.prefix);
  if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) {
    ::close(fd);
    return outcome;
  }
  const std::string block = Repeat(flood.unit, 65536 / flood.unit.size() + 1);
  const auto end = std::chrono::steady_clock::now() + bound;
  bool answered = false;
  while (!answered && std::chrono::steady_clock::now() < end) {
    pollfd state{fd, static_cast<short>(POLLIN | (outcome.sent < flood.total ? POLLOUT : 0)), 0};
    if (::poll(&state, 1, 100) <= 0) continue;
    if ((state.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      answered = true;
      break;
    }
    const std::size_t at = outcome.sent % block.size();
    const std::size_t size = std::min(block.size() - at, flood.total - outcome.sent);
    const ssize_t n = ::send(fd, block.data() + at, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) outcome.sent += static_cast<std::size_t>(n);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) answered = true;  // closed on us
  }
  char buf[4096];
  for (ssize_t n; answered && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
    outcome.reply.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return outcome;
}

class ChunkedFloodTest : public ::testing::TestWithParam<Flood> {};

// Once a million trailer fields cost 80 MB and held every other client for 1.7 s, and chunk
// extensions grew memory with every byte sent.
TEST_P(ChunkedFloodTest, IsRefusedAfterAHeadersWorthAndCostsNoMemory) {
  const Flood& flood = GetParam();
  Exporter exporter;
  ASSERT_EQ(exporter.Get("/healthz").status, 200);
  const long peak_before = StatusKilobytes(exporter.pid(), "VmHWM");
  ASSERT_GT(peak_before, 0);

  const FloodOutcome outcome = SendFlood(exporter.port(), flood, std::chrono::seconds(60));
  EXPECT_EQ(ParseHttpReply(outcome.reply).status, 431) << outcome.reply.substr(0, 300);
  // The server stopped reading long before the end: it answered, then closed.
  EXPECT_LT(outcome.sent, flood.total);

  EXPECT_TRUE(exporter.Running()) << exporter.Stderr();
  EXPECT_EQ(exporter.Get("/healthz").status, 200);
  const long peak_after = StatusKilobytes(exporter.pid(), "VmHWM");
  // What was sent is megabytes; a connection's buffers are kilobytes.
  EXPECT_LT(peak_after - peak_before, 4 * 1024) << "KiB, after " << outcome.sent << " bytes sent";
}

INSTANTIATE_TEST_SUITE_P(Floods, ChunkedFloodTest,
                         ::testing::Values(Flood{"FiveMillionTrailerFields", "0\r\n", "a: b\r\n",
                                                 5'000'000 * 6},
                                           Flood{"EndlessChunkExtension", "1;", "e", 200 << 20},
                                           Flood{"ExtensionOnEveryChunk", "",
                                                 "1;ext=0123456789abcdef\r\nx\r\n", 50 << 20}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qm::testing
