// Waiting for a termination signal: the signal watcher of the service lifecycle. It logs, so it
// sits above the log, beside the Server that owns it.
//
// Thread-safety: used on the event loop it is given (or before that loop runs).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <functional>

namespace qm::server {

class SignalWatcher {
 public:
  explicit SignalWatcher(boost::asio::io_context& loop) : signals_(loop) {}

  // Registers for SIGINT and SIGTERM, and on the loop waits for the first of them, logs
  // "service received signal: interrupt|terminated" and calls on_exit once. Later SIGINT or
  // SIGTERM are caught and ignored for as long as the watcher lives, so they cannot disturb a
  // shutdown in progress. Until this registers, both signals keep their default action.
  void HandleSignals(std::function<void()> on_exit);

 private:
  boost::asio::signal_set signals_;
};

}  // namespace qm::server
