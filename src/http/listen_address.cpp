/*
 * Turns a textual listen address into an open, bound and listening acceptor, with errors worded as
 * Go words them. Listen splits the text into host and port, checks the port, resolves the host and
 * then makes the socket calls in order. A missing address from ResolveHost means the wildcard,
 * which is tried as a dual-stack IPv6 socket before IPv4. Errors from the parsing steps return
 * before the acceptor is touched, while later ones go through Opener::Fail, which closes it.
 */
#include "http/listen_address.h"

#include <fmt/format.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <charconv>
#include <optional>

namespace qm::http {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::string ErrorText(const boost::system::error_code& ec) {
  std::string text = ec.message();
  // Lowers an ASCII capital only, so "Address already in use" reads "address already in use" after
  // the call's name.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

std::string EndpointText(const tcp::endpoint& endpoint) {
  if (endpoint.address().is_v6()) {
    return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
  }
  return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

namespace {

struct HostPort {
  std::string host;
  std::string port;
};

qm::Result<HostPort> SplitHostPort(const std::string& address) {
  auto fail = [&](std::string_view why) {
    return qm::Error(fmt::format("listen tcp: address {}: {}", address, why));
  };
  // The last colon separates the port. An empty address has none and returns here, which is what
  // makes reading address[0] below valid.
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return fail("missing port in address");
  HostPort result;
  size_t j = 0, k = 0;
  if (address[0] == '[') {
    const size_t end = address.find(']');
    if (end == std::string::npos) return fail("missing ']' in address");
    if (end + 1 == address.size()) return fail("missing port in address");
    if (end + 1 != colon) {
      // "[::1]:80:90" has a colon right after the bracket but a later one is last, so it has too
      // many; "[::1]80:90" has no port where one belongs.
      return fail(address[end + 1] == ':' ? "too many colons in address"
                                          : "missing port in address");
    }
    result.host = address.substr(1, end - 1);
    j = 1;
    // The bracket searches below start past the pair already accepted: in "[::1]:80" j is 1 and k
    // is 5, so only a stray bracket is found.
    k = end + 1;
  } else {
    result.host = address.substr(0, colon);
    // A bare IPv6 address is refused as ambiguous: "::1:80" leaves the host "::1", which still
    // holds colons.
    if (result.host.find(':') != std::string::npos) return fail("too many colons in address");
  }
  if (address.find('[', j) != std::string::npos) return fail("unexpected '[' in address");
  if (address.find(']', k) != std::string::npos) return fail("unexpected ']' in address");
  result.port = address.substr(colon + 1);
  return result;
}

qm::Result<unsigned short> ParsePort(const std::string& port) {
  if (port.empty()) return static_cast<unsigned short>(0);  // any free port, as in Go
  long value = 0;
  const char* begin = port.data();
  const char* end = begin + port.size();
  const bool negative = *begin == '-';
  if (*begin == '+' || negative) ++begin;
  const auto [ptr, ec] = std::from_chars(begin, end, value);
  // Overflow is let through here because the text was still all digits; it is reported below as an
  // invalid port. "http" and "80x" stop here as unknown, since service names are not looked up.
  if (begin == end || ptr != end || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    return qm::Error(fmt::format("listen tcp: lookup tcp/{}: unknown port", port));
  }
  if (negative || ec == std::errc::result_out_of_range || value > 65535) {
    return qm::Error(fmt::format("listen tcp: address {}: invalid port", port));
  }
  return static_cast<unsigned short>(value);
}

// The address to bind, or nullopt for the wildcard.
qm::Result<std::optional<asio::ip::address>> ResolveHost(const std::string& host) {
  if (host.empty()) return std::optional<asio::ip::address>();
  boost::system::error_code ec;
  const asio::ip::address literal = asio::ip::make_address(host, ec);
  if (!ec) {
    if (literal.is_unspecified()) return std::optional<asio::ip::address>();
    return std::optional(literal);
  }
  asio::io_context io;
  tcp::resolver resolver(io);
  // This lookup is synchronous and blocks the calling thread; the local io_context is never run.
  const auto results = resolver.resolve(host, "", ec);
  if (ec || results.empty()) {
    const std::string why =
        (ec == asio::error::host_not_found || !ec) ? "no such host" : ErrorText(ec);
    return qm::Error(fmt::format("listen tcp: lookup {}: {}", host, why));
  }
  // The first IPv4 address wins whatever its place in the results; without one, the first result
  // is taken. Only one address is bound even if the name has several.
  for (const auto& entry : results) {
    if (entry.endpoint().address().is_v4()) return std::optional(entry.endpoint().address());
  }
  return std::optional(results.begin()->endpoint().address());
}

std::string ListenText(const std::optional<asio::ip::address>& address, const std::string& host,
                       unsigned short port) {
  if (!address) {
    // Go prints the wildcard as it was written: ":9108", "0.0.0.0:9108", "[::]:9108".
    if (host.empty()) return fmt::format(":{}", port);
    // SplitHostPort removed the brackets, so they are put back around an IPv6 host.
    if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
    return fmt::format("{}:{}", host, port);
  }
  // A host name is shown as the address it resolved to, and port 0 as 0, since this text is made
  // before the bind.
  return EndpointText(tcp::endpoint(*address, port));
}

// One system call's worth of set-up; on failure the acceptor is closed and the error phrased as
// "listen tcp ADDR: call: reason".
class Opener {
 public:
  Opener(tcp::acceptor& acceptor, std::string where)
      : acceptor_(acceptor), where_(std::move(where)) {}
  qm::Error Fail(std::string_view call, const boost::system::error_code& ec) {
    // The close gets its own error code because ec refers to the caller's variable, and
    // overwriting it would lose the reason being reported.
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    return qm::Error(fmt::format("listen tcp {}: {}: {}", where_, call, ErrorText(ec)));
  }

 private:
  tcp::acceptor& acceptor_;
  std::string where_;
};

}  // namespace

qm::Error Listen(const std::string& address, tcp::acceptor& acceptor) {
  auto split = SplitHostPort(address);
  if (!split.ok()) return split.error();
  auto port = ParsePort(split.value().port);
  if (!port.ok()) return port.error();
  auto host = ResolveHost(split.value().host);
  if (!host.ok()) return host.error();
  const std::optional<asio::ip::address>& ip = host.value();
  Opener opener(acceptor, ListenText(ip, split.value().host, port.value()));

  boost::system::error_code ec;
  tcp::endpoint endpoint;
  if (ip) {
    endpoint = tcp::endpoint(*ip, port.value());
    acceptor.open(endpoint.protocol(), ec);
  } else {
    // Dual-stack first; a host without IPv6 falls back to IPv4 only.
    endpoint = tcp::endpoint(tcp::v6(), port.value());
    acceptor.open(tcp::v6(), ec);
    if (!ec) {
      // Must be set before bind; it lets the IPv6 socket take IPv4 connections as well.
      acceptor.set_option(asio::ip::v6_only(false), ec);
      if (ec) return opener.Fail("setsockopt", ec);
    } else {
      endpoint = tcp::endpoint(tcp::v4(), port.value());
      // Overwrites the IPv6 error, so the check below reports a failure only if IPv4 could not be
      // opened either.
      acceptor.open(tcp::v4(), ec);
    }
  }
  if (ec) return opener.Fail("socket", ec);
  // Set before bind so that a restart can take the port while old connections linger in TIME_WAIT.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return opener.Fail("setsockopt", ec);
  acceptor.bind(endpoint, ec);
  if (ec) return opener.Fail("bind", ec);
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return opener.Fail("listen", ec);
  // An empty Error means success.
  return {};
}

}  // namespace qm::http
