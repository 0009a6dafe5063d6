#include "http/listener.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "http/connection.h"
#include "http/connection_set.h"
#include "http/listen_address.h"
#include "log/trace.h"
#include "util/duration.h"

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

}  // namespace

class Listener::Impl {
 public:
  Impl(std::string address, Handler handler)
      : address_(std::move(address)),
        handler_(std::make_shared<const Handler>(std::move(handler))),
        io_(std::make_shared<asio::io_context>(1)),
        connections_(std::make_shared<ConnectionSet>()),
        acceptor_(*io_),
        retry_timer_(*io_) {}

  ~Impl() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    connections_->Close();
  }

  qm::Error ListenAndServe() {
    {
      std::lock_guard lock(mu_);
      if (closed_) return ErrServerClosed();
      if (serving_) return qm::Error("http: the listener is already serving");
      serving_ = true;
    }
    qm::Error err = Listen(address_, acceptor_);
    {
      std::lock_guard lock(mu_);
      if (err || closed_) {
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        return Finish(err ? err : ErrServerClosed());
      }
      listening_ = true;
    }
    boost::system::error_code ec;
    port_ = acceptor_.local_endpoint(ec).port();
    accept_error_ = qm::Error();
    retry_delay_ = 0;
    Accept();
    io_->restart();
    io_->run();
    std::lock_guard lock(mu_);
    port_ = 0;
    return Finish(closed_ ? ErrServerClosed() : accept_error_);
  }

  qm::Error Shutdown(std::chrono::steady_clock::time_point deadline) {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      // The acceptor belongs to the serving thread; it closes it between two accepts.
      if (listening_) asio::post(*io_, [this] { CloseAcceptor(); });
    }
    connections_->Close();
    {
      std::unique_lock lock(mu_);
      if (!stopped_.wait_until(lock, deadline, [this] { return !serving_; })) {
        return ErrDeadlineExceeded();
      }
    }
    if (!connections_->WaitUntilNoneBusy(deadline)) return ErrDeadlineExceeded();
    return {};
  }

  int port() const { return port_; }

 private:
  // Leaves the serving state; the caller holds mu_. Nothing of this object is touched after.
  qm::Error Finish(qm::Error result) {
    serving_ = false;
    listening_ = false;
    stopped_.notify_all();
    return result;
  }

  void Accept() {
    acceptor_.async_accept([this](const boost::system::error_code& ec, tcp::socket socket) {
      OnAccept(ec, std::move(socket));
    });
  }

  void OnAccept(const boost::system::error_code& ec, tcp::socket socket) {
    if (!acceptor_.is_open() || ec == asio::error::operation_aborted) return;
    if (!ec) {
      retry_delay_ = 0;
      Spawn(std::move(socket));
      return Accept();
    }
    boost::system::error_code ignored;
    const std::string text =
        fmt::format("accept tcp {}: accept4: {}", EndpointText(acceptor_.local_endpoint(ignored)),
                    ErrorText(ec));
    if (!IsTemporary(ec)) {
      accept_error_ = qm::Error(text);
      acceptor_.close(ignored);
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

  void Spawn(tcp::socket socket) {
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // No idle limit is set, so let the kernel find peers that vanished without a word.
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
    auto connection = std::make_unique<Connection>(io_, std::move(socket), connections_, handler_);
    try {
      std::thread([connection = std::move(connection)] { connection->Serve(); }).detach();
    } catch (const std::system_error& e) {
      // The connection (and its socket) went with the failed thread's state.
      log::Trace("http: cannot start a connection task: {}", e.what());
    }
  }

  void CloseAcceptor() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    retry_timer_.cancel();
  }

  const std::string address_;
  const std::shared_ptr<const Handler> handler_;
  // Declared before the acceptor, timer and (through the connections) every socket it serves,
  // and shared with the connection tasks, so it outlives them all.
  const std::shared_ptr<asio::io_context> io_;
  const std::shared_ptr<ConnectionSet> connections_;

  // Used on the serving thread only.
  tcp::acceptor acceptor_;
  asio::steady_timer retry_timer_;
  Duration retry_delay_ = 0;
  qm::Error accept_error_;

  std::atomic<int> port_{0};

  std::mutex mu_;
  std::condition_variable stopped_;
  bool closed_ = false;     // Shutdown began; nothing serves again
  bool serving_ = false;    // ListenAndServe has not yet returned
  bool listening_ = false;  // the acceptor is open and the serving thread accepts
};

Listener::Listener(std::string address, Handler handler)
    : impl_(std::make_unique<Impl>(std::move(address), std::move(handler))) {}

Listener::~Listener() = default;

qm::Error Listener::ListenAndServe() { return impl_->ListenAndServe(); }

qm::Error Listener::Shutdown(std::chrono::steady_clock::time_point deadline) {
  return impl_->Shutdown(deadline);
}

int Listener::port() const { return impl_->port(); }

const qm::Error& Listener::ErrServerClosed() {
  static const qm::Error e("http: Server closed");
  return e;
}

const qm::Error& Listener::ErrDeadlineExceeded() {
  static const qm::Error e("context deadline exceeded");
  return e;
}

}  // namespace qm::http
