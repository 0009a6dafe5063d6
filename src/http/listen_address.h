// Binding a listen address: "host:port", "[v6]:port" or ":port", as Go's net.Listen("tcp", ...)
// reads it. A wildcard host (empty, 0.0.0.0 or ::) listens on both IPv4 and IPv6 where the host
// supports it; a host name is resolved and its first IPv4 address preferred. Failures read like
// Go's, e.g. "listen tcp 0.0.0.0:9108: bind: address already in use".
//
// Thread-safety: Listen touches only the acceptor it is given.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string>

#include "error/error.h"

namespace qm::http {

// Opens, binds and starts listening with the acceptor. On failure the acceptor is left closed.
qm::Error Listen(const std::string& address, boost::asio::ip::tcp::acceptor& acceptor);

// A system error as Go words it: the C library's message with a lower-case first letter.
std::string ErrorText(const boost::system::error_code& ec);

// "1.2.3.4:80" or "[::1]:80".
std::string EndpointText(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace qm::http
