/*
 * Checks that SendWithoutWaiting writes a list of buffers to a socket in order, reports how many
 * bytes went out, and tells a full socket from a broken one. Each test makes a SocketPair, sends
 * on its first descriptor and, where the bytes matter, reads them back from the second. It all
 * runs on one thread, which is why reading must not block either.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/buffer.hpp>
#include <cerrno>
#include <string>
#include <vector>

#include "http/connection.h"

namespace qm::http {
namespace {

// A connected pair of stream sockets, closed at the end.
struct SocketPair {
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds.data()), 0); }
  // Skips negative descriptors, which mark an end that was never opened or that a test has closed
  // itself.
  ~SocketPair() {
    for (const int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  // Returns at most expected bytes. MSG_DONTWAIT makes missing bytes end the loop with a shorter
  // string, so the comparison fails where a blocking read would hang.
  std::string ReadAll(std::size_t expected) const {
    std::string got(expected, '\0');
    std::size_t have = 0;
    while (have < expected) {
      const ssize_t n = ::recv(fds[1], got.data() + have, expected - have, MSG_DONTWAIT);
      if (n <= 0) break;
      have += static_cast<std::size_t>(n);
    }
    got.resize(have);
    return got;
  }
  std::array<int, 2> fds{-1, -1};
};

struct PiecesCase {
  std::string name;
  std::vector<std::string> pieces;
};

class SendWithoutWaitingTest : public testing::TestWithParam<PiecesCase> {};

TEST_P(SendWithoutWaitingTest, SendsThePiecesInOrderWhole) {
  SocketPair pair;
  std::vector<boost::asio::const_buffer> buffers;
  std::string joined;
  for (const std::string& piece : GetParam().pieces) {
    // The buffers only point into the case's strings, which outlive the call.
    buffers.emplace_back(piece.data(), piece.size());
    joined += piece;
  }
  boost::system::error_code ec;
  EXPECT_EQ(SendWithoutWaiting(pair.fds[0], buffers, ec), joined.size());
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(pair.ReadAll(joined.size()), joined);
}

INSTANTIATE_TEST_SUITE_P(
    Pieces, SendWithoutWaitingTest,
    testing::Values(PiecesCase{"OnePiece", {"HTTP/1.1 200 OK\r\n\r\n"}},
                    PiecesCase{"HeadAndBody", {"HTTP/1.1 200 OK\r\n\r\n", "body"}},
                    PiecesCase{"EmptyBodyAfterTheHead", {"HTTP/1.1 204 No Content\r\n\r\n", ""}},
                    PiecesCase{"EmptyPiecesBetween", {"", "a", "", "b"}}),
    [](const testing::TestParamInfo<PiecesCase>& info) { return info.param.name; });

// A socket whose buffer is full takes nothing now, and that is no failure: the rest is left for
// the loop to write.
TEST(SendWithoutWaitingEdges, AFullSocketTakesNothingAndReportsNoFailure) {
  SocketPair pair;
  const std::string block(64 * 1024, 'x');
  const std::array<boost::asio::const_buffer, 1> pieces{boost::asio::buffer(block)};
  boost::system::error_code ec;
  // Starts at a nonzero value so that the loop runs at all.
  std::size_t sent = 1;
  // Nobody reads the other end, so the socket must fill up. A partial send still counts as
  // progress, and only a call that takes nothing ends the loop early; the limit of 1000 blocks
  // keeps the test finite.
  for (int i = 0; i < 1000 && sent != 0; ++i) sent = SendWithoutWaiting(pair.fds[0], pieces, ec);
  EXPECT_EQ(sent, 0u);
  EXPECT_FALSE(ec) << ec.message();
}

// A peer that has gone is a failure of the connection, reported without a SIGPIPE ending the
// process.
TEST(SendWithoutWaitingEdges, APeerThatHasGoneIsAFailure) {
  SocketPair pair;
  ::close(pair.fds[1]);
  // Keeps the destructor from closing the same number again, which by then could belong to another
  // file.
  pair.fds[1] = -1;
  const std::string text = "HTTP/1.1 200 OK\r\n\r\n";
  const std::array<boost::asio::const_buffer, 2> pieces{boost::asio::buffer(text),
                                                        boost::asio::buffer(text)};
  boost::system::error_code ec;
  EXPECT_EQ(SendWithoutWaiting(pair.fds[0], pieces, ec), 0u);
  EXPECT_EQ(ec.value(), EPIPE) << ec.message();
}

}  // namespace
}  // namespace qm::http
