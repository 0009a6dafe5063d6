// The HTTP/1.1 listener: persistent connections, HEAD answered like GET without a body, no read,
// write or idle time limits, and a graceful shutdown with a deadline.
//
// One I/O thread owns every connection's reads and writes, asynchronously, so a connection that
// waits costs a little memory and no thread; handlers run on it and answer at once. Work that
// blocks (a scrape waits for the collector's lock and a child process) is handed by its handler to
// one worker thread, which runs such work one piece at a time in arrival order and hands each
// finished response back (Response::blocking). Both threads start with the first ListenAndServe
// and end with the listener, so connections still busy after a shutdown deadline finish on their
// own.
//
// Thread-safety: ListenAndServe runs on one task; Shutdown and port may be called from any other
// task. Destroy the listener only after ListenAndServe has returned.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "error/error.h"
#include "http/message.h"
#include "http/tls_context.h"

namespace qm::http {

struct ListenerOptions {
  // Serves TLS with the source's current context on every connection; empty: plain HTTP.
  std::shared_ptr<TlsContextSource> tls;
  // Added to every answer that does not set the header itself.
  std::vector<std::pair<std::string, std::string>> headers;
};

class Listener {
 public:
  // address is "host:port", "[v6]:port" or ":port" (all interfaces). Nothing is bound here.
  Listener(std::string address, Handler handler, ListenerOptions options = {});
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds and serves until Shutdown; then returns ErrServerClosed(). Any other error (the address
  // cannot be bound, accepting fails) is returned as it happens. Called after Shutdown, it
  // returns ErrServerClosed() at once.
  qm::Error ListenAndServe();

  // Stops accepting, closes idle connections and waits for busy ones until the deadline. Returns
  // ErrDeadlineExceeded() when busy connections remain at the deadline (they are abandoned).
  qm::Error Shutdown(std::chrono::steady_clock::time_point deadline);

  // The bound port while serving (useful with port 0), 0 before the address is bound.
  int port() const;

  static const qm::Error& ErrServerClosed();
  static const qm::Error& ErrDeadlineExceeded();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qm::http
