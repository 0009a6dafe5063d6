// The HTTP/1.1 listener: persistent connections, HEAD answered like GET without a body, time
// limits on waiting for a client (ConnectionSet), and a graceful shutdown with a deadline.
//
// Every accept, read and write runs on the event loop the listener is given, asynchronously, so a
// connection that waits costs a little memory and no thread; handlers run on the loop and answer
// at once. A handler whose answer waits for work done elsewhere (a scrape, a password check)
// defers it (Response::later) and hands the work on itself; the answer comes back to the loop.
//
// Thread-safety: every member is called on the thread that runs the loop (or before it runs);
// the completions are called there too. Destroy the listener before its loop.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "error/error.h"
#include "http/connection_set.h"
#include "http/message.h"
#include "http/tls_context.h"

namespace qm::http {

struct ListenerOptions {
  // Serves TLS with the source's current context on every connection; empty: plain HTTP.
  std::shared_ptr<TlsContextSource> tls;
  // Added to every answer that does not set the header itself.
  std::vector<std::pair<std::string, std::string>> headers;
  // Called once the address is bound and connections are accepted (a readiness notice), on the
  // task that runs ListenAndServe.
  std::function<void()> on_listening;
  // How long a request may take to arrive, and a connection may stay idle between requests.
  ConnectionTimeouts timeouts;
};

class Listener {
 public:
  // Called once on the loop with the outcome of ListenAndServe or Shutdown.
  using Done = std::function<void(qm::Error)>;

  // address is "host:port", "[v6]:port" or ":port" (all interfaces). Nothing is bound here.
  Listener(boost::asio::io_context& loop, std::string address, Handler handler,
           ListenerOptions options = {});
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds and serves. stopped is called once serving ends: ShutDownError() after Shutdown, or
  // the error that ended it (the address cannot be bound, accepting fails). Called after Shutdown,
  // it reports ShutDownError(). Unless binding failed, port() is set when this returns.
  void ListenAndServe(Done stopped);

  // Stops accepting, closes idle connections and waits for busy ones until the deadline; done
  // gets DeadlineExceededError() when busy connections remain at the deadline (they are abandoned),
  // and may be called before this returns.
  void Shutdown(std::chrono::steady_clock::time_point deadline, Done done);

  // The bound port while serving (useful with port 0), 0 before the address is bound. Any thread.
  int port() const;

  static const qm::Error& ShutDownError();
  static const qm::Error& DeadlineExceededError();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qm::http
