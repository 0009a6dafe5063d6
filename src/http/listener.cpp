#include "http/listener.h"

#include <fmt/format.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "gocompat/duration.h"
#include "http/connection.h"
#include "http/connection_set.h"
#include "http/listen_address.h"
#include "http/worker.h"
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

}  // namespace

class Listener::Impl {
 public:
  Impl(std::string address, Handler handler, ListenerOptions options)
      : address_(std::move(address)),
        handler_(std::move(handler)),
        options_(std::move(options)),
        io_(1),
        acceptor_(io_),
        retry_timer_(io_),
        trim_timer_(io_) {}

  ~Impl() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      if (listening_) asio::post(io_, [this] { CloseAll(); });
    }
    // Connections still busy are abandoned with the I/O thread; their blocking work is let
    // finish first, as it may hold a child process.
    worker_.Stop();
    io_.stop();
    for (std::thread& thread : io_threads_) thread.join();
  }

  qm::Error ListenAndServe() {
    {
      std::lock_guard lock(mu_);
      if (closed_) return ErrServerClosed();
      if (serving_) return qm::Error("http: the listener is already serving");
      serving_ = true;
    }
    qm::Error err = Listen(address_, acceptor_);
    std::unique_lock lock(mu_);
    if (!err && !closed_) err = StartThreads();
    if (err || closed_) {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      return Finish(err ? err : ErrServerClosed());
    }
    listening_ = true;
    accepting_ = true;
    boost::system::error_code ec;
    port_ = acceptor_.local_endpoint(ec).port();
    accept_error_ = qm::Error();
    retry_delay_ = 0;
    asio::post(io_, [this] { Accept(); });
    stopped_.wait(lock, [this] { return !accepting_; });
    port_ = 0;
    return Finish(closed_ ? ErrServerClosed() : accept_error_);
  }

  qm::Error Shutdown(std::chrono::steady_clock::time_point deadline) {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      // The acceptor and the connections belong to the I/O thread; it closes them.
      if (listening_) asio::post(io_, [this] { CloseAll(); });
    }
    {
      std::unique_lock lock(mu_);
      if (!stopped_.wait_until(lock, deadline, [this] { return !serving_; })) {
        return ErrDeadlineExceeded();
      }
    }
    if (!connections_.WaitUntilNoneBusy(deadline)) return ErrDeadlineExceeded();
    return {};
  }

  int port() const { return port_; }

 private:
  // The I/O thread and the worker, once for the listener's life.
  qm::Error StartThreads() {
    if (!io_threads_.empty()) return {};
    if (!worker_.Start()) return qm::Error("http: cannot start the worker thread");
    try {
      io_threads_.emplace_back([this] {
        auto guard = asio::make_work_guard(io_);
        io_.run();
      });
    } catch (const std::system_error& e) {
      return qm::Error(fmt::format("http: cannot start the I/O thread: {}", e.what()));
    }
    return {};
  }

  // Leaves the serving state; the caller holds mu_. Nothing of this object is touched after.
  qm::Error Finish(qm::Error result) {
    serving_ = false;
    stopped_.notify_all();
    return result;
  }

  // On the I/O thread: the serving thread returns once the acceptor is closed.
  void StopAccepting() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    retry_timer_.cancel();
    std::lock_guard lock(mu_);
    accepting_ = false;
    stopped_.notify_all();
  }

  void CloseAll() {
    trim_timer_.cancel();
    StopAccepting();
    connections_.Close();
  }

  void Accept() {
    if (!acceptor_.is_open()) return;
    acceptor_.async_accept([this](const boost::system::error_code& ec, tcp::socket socket) {
      OnAccept(ec, std::move(socket));
    });
  }

  void OnAccept(const boost::system::error_code& ec, tcp::socket socket) {
    if (!acceptor_.is_open() || ec == asio::error::operation_aborted) return;
    if (!ec) {
      retry_delay_ = 0;
      Serve(std::move(socket));
      ArmTrim();
      return Accept();
    }
    boost::system::error_code ignored;
    const std::string text =
        fmt::format("accept tcp {}: accept4: {}", EndpointText(acceptor_.local_endpoint(ignored)),
                    ErrorText(ec));
    if (!IsTemporary(ec)) {
      {
        std::lock_guard lock(mu_);
        accept_error_ = qm::Error(text);
      }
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
    // No idle limit is set, so let the kernel find peers that vanished without a word.
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
    try {
      if (options_.tls) {
        // The context of this moment (reloaded if its files changed) serves the connection to
        // its end, whatever later renewals bring.
        std::shared_ptr<asio::ssl::context> tls = options_.tls->Current();
        using TlsStream = boost::beast::ssl_stream<tcp::socket>;
        std::make_shared<Connection<TlsStream>>(TlsStream(std::move(socket), *tls), context_, tls)
            ->Start();
      } else {
        std::make_shared<Connection<tcp::socket>>(std::move(socket), context_)->Start();
      }
    } catch (const std::bad_alloc&) {
      log::Trace("http: out of memory for a new connection");
    } catch (const std::exception& e) {
      log::Trace("http: cannot serve a new connection: {}", e.what());  // no TLS session
    }
  }

  // Memory that connections freed stays with the allocator, in the middle of its heaps, long after
  // a burst of them has gone: once connections have stopped coming and going for a second after
  // enough of them did, it is handed back to the system. The check runs once a second from the
  // first accept while any connection is open, and stops when none is.
  void ArmTrim() {
    if (trim_armed_) return;
    trim_armed_ = true;
    trim_timer_.expires_after(std::chrono::seconds(1));
    trim_timer_.async_wait([this](const boost::system::error_code& ec) {
      trim_armed_ = false;
      if (ec) return;
      const std::uint64_t churn = connections_.churn();
      if (churn != churn_seen_) {
        churn_seen_ = churn;
        return ArmTrim();
      }
      if (churn - churn_at_trim_ >= kTrimChurn) {
        churn_at_trim_ = churn;
#ifdef __GLIBC__
        ::malloc_trim(0);
#endif
      }
      // Connections that close arm no timer themselves: keep watching while any are open.
      if (connections_.size() > 0) ArmTrim();
    });
  }

  // Connections opened and closed since the last trim that make another one worth its cost.
  static constexpr std::uint64_t kTrimChurn = 64;

  const std::string address_;
  const Handler handler_;
  const ListenerOptions options_;
  // Declared before the I/O context, so that connections destroyed with it find them intact.
  ConnectionSet connections_;
  Worker worker_;
  const ConnectionContext context_{&connections_, &handler_, &worker_,
                                   options_.headers.empty() ? nullptr : &options_.headers};

  asio::io_context io_;
  // Used on the I/O thread only (the acceptor also by ListenAndServe before that thread runs it).
  tcp::acceptor acceptor_;
  asio::steady_timer retry_timer_;
  Duration retry_delay_ = 0;
  asio::steady_timer trim_timer_;
  bool trim_armed_ = false;
  std::uint64_t churn_seen_ = 0;
  std::uint64_t churn_at_trim_ = 0;
  std::vector<std::thread> io_threads_;

  std::atomic<int> port_{0};

  std::mutex mu_;
  std::condition_variable stopped_;
  qm::Error accept_error_;
  bool closed_ = false;     // Shutdown began; nothing serves again
  bool serving_ = false;    // ListenAndServe has not yet returned
  bool listening_ = false;  // the acceptor was opened and handed to the I/O thread
  bool accepting_ = false;  // the I/O thread accepts; ListenAndServe waits for the end of it
};

Listener::Listener(std::string address, Handler handler, ListenerOptions options)
    : impl_(std::make_unique<Impl>(std::move(address), std::move(handler), std::move(options))) {}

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
