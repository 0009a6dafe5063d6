#include "http/listener.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "gocompat/duration.h"
#include "http/connection.h"
#include "http/connection_set.h"
#include "http/listen_address.h"
#include "http/tls_detector.h"
#include "log/trace.h"

namespace qm::http {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Accept failures that pass: out of descriptors or memory, or a peer that left before we took
// its connection. The listener waits a little and tries again instead of giving up.
bool IsTemporary(const boost::system::error_code& ec) {
  namespace e = asio::error;
  return ec == e::no_descriptors || ec == e::no_buffer_space || ec == e::no_memory ||
         ec == e::connection_aborted || ec == e::connection_reset || ec == e::interrupted ||
         ec == e::try_again || ec == e::timed_out ||
         ec == boost::system::errc::too_many_files_open_in_system;
}

bool IsOutOfDescriptors(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors ||
         ec == boost::system::errc::too_many_files_open_in_system;
}

}  // namespace

class Listener::Impl {
 public:
  Impl(asio::io_context& loop, std::string address, Handler handler, ListenerOptions options)
      : address_(std::move(address)),
        handler_(std::move(handler)),
        options_(std::move(options)),
        loop_(loop),
        acceptor_(loop),
        retry_timer_(loop),
        tick_timer_(loop),
        deadline_timer_(loop) {}

  // Connections still open end with the loop.
  ~Impl() = default;

  void ListenAndServe(Done stopped) {
    qm::Error err;
    if (closed_) {
      err = ShutDownError();
    } else if (stopped_) {
      err = qm::Error("http: the listener is already serving");
    } else {
      err = Listen(address_, acceptor_);
    }
    if (err) {
      asio::post(loop_, [stopped = std::move(stopped), err] { stopped(err); });
      return;
    }
    stopped_ = std::move(stopped);
    boost::system::error_code ec;
    port_ = acceptor_.local_endpoint(ec).port();
    accept_error_ = qm::Error();
    retry_delay_ = 0;
    Accept();
    if (options_.on_listening) options_.on_listening();
  }

  void Shutdown(std::chrono::steady_clock::time_point deadline, Done done) {
    closed_ = true;
    CloseAll();
    shutdown_done_ = std::move(done);
    deadline_timer_.expires_at(deadline);
    deadline_timer_.async_wait([this](const boost::system::error_code& ec) {
      if (!ec) FinishShutdown(DeadlineExceededError());
    });
    connections_.WhenNoneBusy([this] { FinishShutdown({}); });
  }

  int port() const { return port_; }

 private:
  void FinishShutdown(qm::Error result) {
    if (!shutdown_done_) return;
    deadline_timer_.cancel();
    Done done = std::exchange(shutdown_done_, nullptr);
    done(std::move(result));
  }

  // Ends serving: ListenAndServe's completion hears why, after this returns.
  void StopAccepting() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    retry_timer_.cancel();
    if (!stopped_) return;
    port_ = 0;
    qm::Error result = closed_ ? ShutDownError() : accept_error_;
    asio::post(loop_, [stopped = std::exchange(stopped_, nullptr), result] { stopped(result); });
  }

  void CloseAll() {
    tick_timer_.cancel();
    StopAccepting();
    connections_.Close();
  }

  void Accept() {
    if (!acceptor_.is_open()) return;
    acceptor_.async_accept([this](const boost::system::error_code& ec, tcp::socket socket) {
      OnAccept(ec, std::move(socket));
    });
  }

  void OnAccept(boost::system::error_code ec, tcp::socket socket) {
    if (!acceptor_.is_open() || ec == asio::error::operation_aborted) return;
    if (!ec) {
      try {
        retry_delay_ = 0;
        Serve(std::move(socket));
        ArmTick();
        return Accept();
      } catch (const std::bad_alloc&) {
        // Accepting again needs memory too: wait a little, as for any passing accept failure.
        ec = asio::error::no_memory;
      }
    }
    // Out of descriptors: the connection that has waited longest for its client makes room, so
    // that clients holding connections open cannot lock others out.
    if (IsOutOfDescriptors(ec) && connections_.CloseLongestWaiting()) return Accept();
    boost::system::error_code ignored;
    const std::string text =
        fmt::format("accept tcp {}: accept4: {}", EndpointText(acceptor_.local_endpoint(ignored)),
                    ErrorText(ec));
    if (!IsTemporary(ec)) {
      accept_error_ = qm::Error(text);
      StopAccepting();
      return;
    }
    retry_delay_ =
        std::min<Duration>(retry_delay_ == 0 ? 5 * kMillisecond : 2 * retry_delay_, kSecond);
    log::Trace("http: Accept error: {}; retrying in {}", text, FormatDuration(retry_delay_));
    retry_timer_.expires_after(std::chrono::nanoseconds(retry_delay_));
    retry_timer_.async_wait([this](const boost::system::error_code& waited) {
      if (!waited && acceptor_.is_open()) Accept();
    });
  }

  void Serve(tcp::socket socket) {
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // Nothing limits the time an answer takes to make, so let the kernel find peers that vanished
    // without a word meanwhile.
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
    try {
      if (options_.tls) {
        MakeConnection<TlsDetector>(std::move(socket), context_, options_.tls.get())->Start();
      } else {
        MakeConnection<Connection<tcp::socket>>(std::move(socket), context_)->Start();
      }
    } catch (const std::bad_alloc&) {
      log::Trace("http: out of memory for a new connection");
    } catch (const std::exception& e) {
      log::Trace("http: cannot serve a new connection: {}", e.what());  // no TLS session
    }
  }

  // Once a second from the first accept, while any connection is open (connections that close
  // arm no timer themselves): connections that waited too long for their client are closed.
  void ArmTick() {
    if (tick_armed_) return;
    tick_armed_ = true;
    tick_timer_.expires_after(std::chrono::seconds(1));
    tick_timer_.async_wait([this](const boost::system::error_code& ec) {
      tick_armed_ = false;
      if (ec) return;
      connections_.Expire();
      if (connections_.size() > 0) ArmTick();
    });
  }

  const std::string address_;
  const Handler handler_;
  const ListenerOptions options_;
  asio::io_context& loop_;
  ConnectionSet connections_{options_.timeouts};
  const ConnectionContext context_{&connections_, &handler_,
                                   options_.headers.empty() ? nullptr : &options_.headers};

  tcp::acceptor acceptor_;
  asio::steady_timer retry_timer_;
  Duration retry_delay_ = 0;
  asio::steady_timer tick_timer_;
  bool tick_armed_ = false;
  asio::steady_timer deadline_timer_;

  std::atomic<int> port_{0};
  qm::Error accept_error_;
  bool closed_ = false;  // Shutdown began; nothing serves again
  Done stopped_;         // set while serving
  Done shutdown_done_;   // set while a shutdown waits for busy connections
};

Listener::Listener(asio::io_context& loop, std::string address, Handler handler,
                   ListenerOptions options)
    : impl_(std::make_unique<Impl>(loop, std::move(address), std::move(handler),
                                   std::move(options))) {}

Listener::~Listener() = default;

void Listener::ListenAndServe(Done stopped) { impl_->ListenAndServe(std::move(stopped)); }

void Listener::Shutdown(std::chrono::steady_clock::time_point deadline, Done done) {
  impl_->Shutdown(deadline, std::move(done));
}

int Listener::port() const { return impl_->port(); }

const qm::Error& Listener::ShutDownError() {
  static const qm::Error e("http: Server closed");
  return e;
}

const qm::Error& Listener::DeadlineExceededError() {
  static const qm::Error e("context deadline exceeded");
  return e;
}

}  // namespace qm::http
