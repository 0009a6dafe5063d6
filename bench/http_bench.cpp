// Requests per second through the listener over loopback: a trivial handler on one keep-alive
// connection, the same answered from the scrape queue, a new connection per request, and a
// 4 MiB body (the size class of a large metrics exposition).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "http/listener.h"
#include "server/scrape_queue.h"

namespace {

using namespace std::chrono_literals;

// The listener on an event loop of its own thread.
class BenchServer {
 public:
  explicit BenchServer(qm::http::Handler handler)
      : listener_(loop_, "127.0.0.1:0", std::move(handler)) {
    listener_.ListenAndServe([](qm::Error) {});
    thread_ = std::thread([this] { loop_.run(); });
  }
  ~BenchServer() {
    auto done = std::make_shared<std::promise<void>>();
    boost::asio::post(loop_, [this, done] {
      listener_.Shutdown(std::chrono::steady_clock::now() + 5s,
                         [done](qm::Error) { done->set_value(); });
    });
    done->get_future().wait_for(10s);
    work_.reset();
    loop_.stop();
    thread_.join();
  }
  int port() const { return listener_.port(); }

 private:
  boost::asio::io_context loop_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
      loop_.get_executor()};
  qm::http::Listener listener_;
  std::thread thread_;
};

// A blocking loopback connection with a receive timeout, so a fault cannot hang the benchmark.
class Connection {
 public:
  explicit Connection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval timeout{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Connection() { ::close(fd_); }

  // Sends the request and reads one response framed by Content-Length; returns its body size,
  // or -1 on failure.
  long RoundTrip(const std::string& request) {
    if (!ok_ || ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) < 0) return -1;
    size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return -1;
    }
    const size_t at = buffer_.find("Content-Length: ");
    if (at == std::string::npos || at > end) return -1;
    const size_t length = std::stoul(buffer_.substr(at + 16));
    while (buffer_.size() < end + 4 + length) {
      if (!Fill()) return -1;
    }
    buffer_.erase(0, end + 4 + length);
    return static_cast<long>(length);
  }

 private:
  bool Fill() {
    char chunk[256 * 1024];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool ok_ = false;
  std::string buffer_;
};

void Trivial(const qm::http::Request&, qm::http::Response& response) {
  response.headers.Set("Content-Type", "text/plain");
  response.body = "ok\n";
}

void BM_KeepAliveTrivialHandler(benchmark::State& state) {
  BenchServer server(Trivial);
  Connection connection(server.port());
  const std::string request = "GET /healthz HTTP/1.1\r\nHost: bench\r\n\r\n";
  for (auto _ : state) {
    if (connection.RoundTrip(request) < 0) {
      state.SkipWithError("request failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KeepAliveTrivialHandler)->UseRealTime();

// The same over the scrape queue: the answer deferred off the I/O thread and handed back, as every
// scrape's is.
void BM_KeepAliveDeferredAnswer(benchmark::State& state) {
  qm::server::ScrapeQueue queue;
  BenchServer server([&queue](const qm::http::Request&, qm::http::Response& response) {
    response.later = [&queue](qm::http::LaterAnswer later) {
      queue.Post([later = std::move(later)] {
        qm::http::Response answer;
        Trivial(later.request(), answer);
        later.Complete(std::move(answer));
      });
    };
  });
  Connection connection(server.port());
  const std::string request = "GET /metrics HTTP/1.1\r\nHost: bench\r\n\r\n";
  for (auto _ : state) {
    if (connection.RoundTrip(request) < 0) {
      state.SkipWithError("request failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KeepAliveDeferredAnswer)->UseRealTime();

void BM_ConnectionPerRequest(benchmark::State& state) {
  BenchServer server(Trivial);
  const std::string request = "GET /healthz HTTP/1.1\r\nHost: bench\r\n\r\n";
  for (auto _ : state) {
    Connection connection(server.port());
    if (connection.RoundTrip(request) < 0) {
      state.SkipWithError("request failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConnectionPerRequest)->UseRealTime();

void BM_KeepAliveLargeBody(benchmark::State& state) {
  const std::string body(static_cast<size_t>(state.range(0)), 'x');
  BenchServer server([&body](const qm::http::Request&, qm::http::Response& response) {
    response.body = body;  // a copy per request, as a handler that renders its body makes one
  });
  Connection connection(server.port());
  const std::string request = "GET /metrics HTTP/1.1\r\nHost: bench\r\n\r\n";
  for (auto _ : state) {
    if (connection.RoundTrip(request) != static_cast<long>(body.size())) {
      state.SkipWithError("request failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_KeepAliveLargeBody)->Arg(64 << 10)->Arg(4 << 20)->UseRealTime();

}  // namespace
