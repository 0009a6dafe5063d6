/*
 * Holds the parts of a connection that do not depend on its stream type, and instantiates the
 * connection template for plain TCP and TLS. RunGuarded turns a failed handler into a complete 500
 * answer, which the template's Reply then sends. The socket helpers work on a bare descriptor and
 * report failure by return value or error code, while the trace functions used inside catch blocks
 * let nothing escape.
 */
#include "http/connection.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <cstring>

#include "http/listen_address.h"
#include "log/trace.h"

namespace qm::http {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

void RunGuarded(const Handler& handler, const Request& request, Response& response, int fd) {
  std::string failure;
  try {
    handler(request, response);
    // A status must have three digits: 99 or 1000 is treated like a thrown exception.
    if (response.status < 100 || response.status > 999) {
      failure = fmt::format("invalid status code {}", response.status);
    }
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  if (failure.empty()) return;
  log::Trace("http: panic serving {}: {}", PeerText(fd), failure);
  Response error;
  WriteError(error, 500, "Internal Server Error");
  error.headers.Set("Connection", "close");
  // Replacing the whole response also drops what the handler had half filled in, including a
  // `later` that Respond would otherwise start.
  response = std::move(error);
}

std::string PeerText(int fd) {
  sockaddr_storage storage{};
  socklen_t size = sizeof storage;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&storage), &size) != 0) return "unknown peer";
  tcp::endpoint endpoint;
  // getpeername reports the address's full length, so this check has to come before the copy into
  // the endpoint.
  if (size > endpoint.capacity()) return "unknown peer";
  std::memcpy(endpoint.data(), &storage, size);
  endpoint.resize(size);
  return EndpointText(endpoint);
}

std::string PeerAddressText(int fd) {
  sockaddr_storage storage{};
  socklen_t size = sizeof storage;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&storage), &size) != 0) return {};
  tcp::endpoint endpoint;
  if (size > endpoint.capacity()) return {};
  std::memcpy(endpoint.data(), &storage, size);
  endpoint.resize(size);
  boost::asio::ip::address address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
  }
  return address.to_string();
}

namespace {

// Runs a send call until it is not interrupted: what it sent, 0 when the socket takes nothing now,
// and a failure of the connection in `ec`.
template <class SendCall>
std::size_t SendRetrying(SendCall send_call, boost::system::error_code& ec) {
  for (;;) {
    const ssize_t sent = send_call();
    if (sent >= 0) return static_cast<std::size_t>(sent);
    if (errno == EINTR) continue;
    // A full socket leaves `ec` clear, so Send hands the remaining bytes to the loop instead of
    // ending the connection.
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      ec.assign(errno, boost::asio::error::get_system_category());
    }
    return 0;
  }
}

}  // namespace

std::size_t SendWithoutWaiting(int fd, std::span<const boost::asio::const_buffer> pieces,
                               boost::system::error_code& ec) {
  ec.clear();
  // Without MSG_NOSIGNAL, writing to a closed peer would raise SIGPIPE, which by default kills the
  // process.
  constexpr int kFlags = MSG_DONTWAIT | MSG_NOSIGNAL;
  std::array<iovec, kMaxSendPieces> vectors{};
  std::size_t count = 0;
  for (const auto& piece : pieces.first(std::min(pieces.size(), vectors.size()))) {
    // Skipping empty pieces lets a short answer, whose body already sits behind its head, reach
    // the single-piece path below.
    if (piece.size() != 0) vectors[count++] = {const_cast<void*>(piece.data()), piece.size()};
  }
  if (count == 1) {  // send takes less setting up in the kernel than sendmsg
    return SendRetrying([&] { return ::send(fd, vectors[0].iov_base, vectors[0].iov_len, kFlags); },
                        ec);
  }
  msghdr message{};
  message.msg_iov = vectors.data();
  message.msg_iovlen = count;
  return SendRetrying([&] { return ::sendmsg(fd, &message, kFlags); }, ec);
}

bool PeerGone(int fd) {
  pollfd state{fd, POLLRDHUP, 0};
  // The zero timeout keeps this from blocking the caller; a failed poll counts as not gone.
  if (::poll(&state, 1, 0) <= 0) return false;
  return (state.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

void TraceHandshakeError(const tcp::endpoint& peer, const boost::system::error_code& ec) {
  log::Trace("http: TLS handshake error from {}: {}", EndpointText(peer), ec.message());
}

void TraceOutOfMemory(int fd) noexcept {
  // Building the line allocates and may throw again, inside Guarded's catch block.
  try {
    log::Trace("http: out of memory serving {}; closing the connection", PeerText(fd));
  } catch (...) {  // nothing more can be said without memory
  }
}

void TraceFailure(int fd, const char* what) noexcept {
  try {
    log::Trace("http: error serving {}: {}; closing the connection", PeerText(fd), what);
  } catch (...) {  // the connection ends all the same
  }
}

Response PlainHttpOnTlsPort() {
  Response response;
  WriteError(response, 400, "Client sent an HTTP request to an HTTPS server.");
  return response;
}

template class Connection<tcp::socket>;
template class Connection<TlsStream>;

}  // namespace qm::http
