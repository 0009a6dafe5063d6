// The HTTP/1.1 listener: one task per connection, persistent connections, HEAD answered like GET
// without a body, no read, write or idle time limits, and a graceful shutdown with a deadline.
//
// Thread-safety: ListenAndServe runs on one task; Shutdown may be called from any other task.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "http/message.h"
#include "util/error.h"

namespace qm::http {

class Listener {
 public:
  // address is "host:port", "[v6]:port" or ":port" (all interfaces). Nothing is bound here.
  Listener(std::string address, Handler handler);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds and serves until Shutdown; then returns ErrServerClosed(). Any other error (the address
  // cannot be bound, accepting fails) is returned as it happens.
  qm::Error ListenAndServe();

  // Stops accepting, closes idle connections and waits for busy ones until the deadline. Returns
  // ErrDeadlineExceeded() when busy connections remain at the deadline (they are abandoned).
  qm::Error Shutdown(std::chrono::steady_clock::time_point deadline);

  static const qm::Error& ErrServerClosed();
  static const qm::Error& ErrDeadlineExceeded();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qm::http
