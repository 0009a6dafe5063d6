// One accepted connection, served on a task of its own: it reads requests one after the other,
// hands each to the handler and writes its response, until the peer closes, either side asks to
// close, a request is malformed (answered 400, 413 or 431, then closed) or the listener shuts
// down. A handler that throws is answered with 500 and the connection closed; the process goes on.
//
// Thread-safety: a Connection is used by its own task only; the shared ConnectionSet and handler
// are safe to share.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <memory>
#include <string>

#include "http/connection_set.h"
#include "http/message.h"

namespace qm::http {

class Connection {
 public:
  // The largest request header block and body accepted.
  static constexpr std::size_t kHeaderLimit = 8 * 1024;
  static constexpr std::size_t kBodyLimit = 1024 * 1024;

  Connection(std::shared_ptr<boost::asio::io_context> io, boost::asio::ip::tcp::socket socket,
             std::shared_ptr<ConnectionSet> connections, std::shared_ptr<const Handler> handler);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Serves the connection until it ends, then closes the socket.
  void Serve();

 private:
  enum class Outcome { kKeepOpen, kClose, kRejected };

  bool ServeNext();
  Outcome Exchange();
  bool ReadSome();
  bool ReadHeaderBlock();
  Outcome Reject(const boost::system::error_code& ec);
  Outcome Reply(int version, bool head, bool keep_alive, const Response& response);
  Response RunHandler(const Request& request);
  void Linger();

  // The io_context owns the socket's service and must outlive the socket.
  std::shared_ptr<boost::asio::io_context> io_;
  boost::asio::ip::tcp::socket socket_;
  std::shared_ptr<ConnectionSet> connections_;
  std::shared_ptr<const Handler> handler_;
  boost::beast::flat_buffer buffer_;
  int fd_ = -1;
  std::string peer_;
  bool linger_ = false;
};

}  // namespace qm::http
