/*
 * Runs a real Listener over loopback sockets and checks what a client sees: how requests are read
 * and answered, how deferred answers end, which addresses are refused and what a shutdown does to
 * connections in different states. Served runs the event loop on a thread of its own, so handlers
 * run there while the test thread plays the client. Echo answers at once, BlockingHandler holds
 * its answer until the test releases it, and Workbench routes between a held answer and an
 * immediate one. State that a handler captures by reference is declared before the Served that
 * calls it, so that it outlives the loop thread.
 */
#include "http/listener.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "loopback_client.h"

namespace qm::http {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackClient;
using testing::Reply;

// A listener serving on an event loop of its own thread, as the exporter's main thread runs it.
// Every call into the listener is posted to that loop; every wait is bounded.
class Served {
 public:
  // Port 0 lets the system pick a free port, so tests do not compete for a fixed one.
  // ListenAndServe is called before the loop has a thread and so races with nothing; tests read
  // port() as soon as the constructor returns.
  explicit Served(Handler handler, std::string address = "127.0.0.1:0")
      : listener_(loop_, std::move(address), std::move(handler)) {
    // A promise can only be moved. Behind a shared_ptr the callback stays copyable, and the
    // promise lives as long as any copy of the callback. It can be set once, so the callback must
    // not report twice.
    auto stopped = std::make_shared<std::promise<qm::Error>>();
    result_ = stopped->get_future();
    listener_.ListenAndServe([stopped](qm::Error err) { stopped->set_value(std::move(err)); });
    thread_ = std::thread([this] { loop_.run(); });
  }
  // The order matters: the shutdown is posted to the loop, so the loop must still be running.
  // After that, stop() makes run() return even if a connection has operations pending, and only
  // then can the join end. Tests that shut down themselves come here for a second shutdown, which
  // has to report too.
  ~Served() {
    Shutdown(std::chrono::steady_clock::now() + 5s);
    work_.reset();
    loop_.stop();
    thread_.join();
  }

  int port() const { return listener_.port(); }
  // Shuts the listener down on its loop and waits (bounded) for the outcome.
  qm::Error Shutdown(std::chrono::steady_clock::time_point deadline) {
    // Shared with the callback, so a report that comes after the wait below has given up still
    // finds a live promise rather than a finished stack frame.
    auto done = std::make_shared<std::promise<qm::Error>>();
    std::future<qm::Error> outcome = done->get_future();
    boost::asio::post(loop_, [this, deadline, done] {
      listener_.Shutdown(deadline, [done](qm::Error err) { done->set_value(std::move(err)); });
    });
    // The ten seconds past the deadline tell two failures apart: a listener that gives up on time
    // reports its own deadline error, while one that never calls back yields the message below.
    // From the destructor the wait is thus at most about 15 s.
    if (outcome.wait_until(deadline + 10s) != std::future_status::ready) {
      return qm::Error("the shutdown never ended");
    }
    return outcome.get();
  }
  // What ListenAndServe reported; an error of its own when it has not reported in time.
  qm::Error Result() {
    if (result_.wait_for(10s) != std::future_status::ready) return qm::Error("still serving");
    if (!result_value_) result_value_ = result_.get();
    return *result_value_;
  }

 private:
  // Declared first because the work guard and the listener are built from it; members are
  // destroyed in reverse, so the loop also goes last.
  boost::asio::io_context loop_;
  // Keeps run() from returning when nothing is pending, for example once a shutdown has closed
  // everything, so that work posted later still runs.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
      loop_.get_executor()};
  Listener listener_;
  std::future<qm::Error> result_;
  std::optional<qm::Error> result_value_;
  std::thread thread_;
};

// ListenAndServe on a loop of the calling thread, which runs it until serving ends (bounded).
qm::Error ServeUntilStopped(boost::asio::io_context& loop, Listener& listener) {
  std::optional<qm::Error> result;
  listener.ListenAndServe([&result](qm::Error err) { result = std::move(err); });
  // At most 1000 waits of 10 ms, so about 10 s. An outcome reported inside ListenAndServe itself
  // skips the loop, and a loop without work returns at once instead of waiting.
  for (int i = 0; i < 1000 && !result; ++i) loop.run_one_for(10ms);
  return result.value_or(qm::Error("still serving"));
}

// A 200 answer with this body, as an answer given later completes with.
Response Body(std::string body) {
  Response response;
  response.body = std::move(body);
  return response;
}

// Echoes what the handler saw, so that each case shows how the request was read.
void Echo(const Request& request, Response& response) {
  if (request.path == "/throw") throw std::runtime_error("boom");
  // Tries to smuggle in a header. The exchange test expects CR and LF to become one space each ("a
  // Injected: yes"), the name with a space to be dropped, and 999 to give way to the real body
  // length, here 20.
  if (request.path == "/inject") {
    response.headers.Set("X-Test", "a\r\nInjected: yes");
    response.headers.Add("Bad Name", "x");
    response.headers.Set("Content-Length", "999");
  }
  if (request.path == "/close") response.headers.Set("Connection", "close");
  response.headers.Set("Content-Type", "text/plain");
  // An empty query leaves two spaces in a row, as in "GET /p  cl=none". The last part shows the
  // declared length as the handler sees it, with "none" when the lookup finds no value.
  response.body = fmt::format("{} {} {} cl={}", request.method, request.path, request.query,
                              request.headers.Get("Content-Length").value_or("none"));
}

// One request and the answer expected for it. The trailing fields have defaults, so a row names
// them only when it needs them.
struct ExchangeCase {
  std::string name;
  std::string request;  // sent twice on one connection when the connection should stay open
  int status;
  std::string version;
  // Its size is also the Content-Length expected, except for HEAD, where head_length takes over.
  std::string body;
  bool stays_open;
  std::map<std::string, std::string> headers = {};  // expected values, lower-case names
  std::vector<std::string> absent = {};             // headers that must not be there
  bool head = false;
  size_t head_length = 0;  // Content-Length of the answer to HEAD
};

TEST(ListenerTest, ExchangesRequestsAndResponses) {
  // The 9000-byte field value takes the header block over the size the listener accepts, which its
  // case expects to be answered with 431.
  const std::string big_header =
      "GET /p HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(9000, 'x') + "\r\n\r\n";
  // Body sizes fall into three groups: 5 bytes are read and dropped and the connection stays open;
  // 300000 bytes are answered with 200 but the connection closes; 2000000 bytes are refused with
  // 413. The chunk size 493e0 is hexadecimal for the same 300000. Requests refused with 400 get an
  // HTTP/1.1 answer even when they came as HTTP/1.0, and their connection closes.
  const std::vector<ExchangeCase> cases = {
      {"decoded path and raw query",
       "GET /a%20b/c?x=%20&y HTTP/1.1\r\nHost: t\r\n\r\n",
       200,
       "HTTP/1.1",
       "GET /a b/c x=%20&y cl=none",
       true,
       {},
       {"connection"}},
      {"HEAD has GET's headers and no body",
       "HEAD /p HTTP/1.1\r\nHost: t\r\n\r\n",
       200,
       "HTTP/1.1",
       "",
       true,
       {{"content-type", "text/plain"}},
       {},
       true,
       std::string("HEAD /p  cl=none").size()},
      {"HTTP/1.0 closes after the response",
       "GET /p HTTP/1.0\r\n\r\n",
       200,
       "HTTP/1.0",
       "GET /p  cl=none",
       false,
       {},
       {"connection"}},
      {"HTTP/1.0 with keep-alive stays open",
       "GET /p HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       200,
       "HTTP/1.0",
       "GET /p  cl=none",
       true,
       {{"connection", "keep-alive"}}},
      {"Connection: close is honoured",
       "GET /p HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
       200,
       "HTTP/1.1",
       "GET /p  cl=none",
       false,
       {{"connection", "close"}}},
      {"empty Content-Length means no declared length",
       "POST /p HTTP/1.1\r\nHost: t\r\nContent-Length:\r\n\r\n", 200, "HTTP/1.1",
       "POST /p  cl=none", true},
      // Bodies are read and dropped: the same request sent again on the connection is answered
      // alike, so none of the body was taken for the next request.
      {"body by Content-Length", "POST /p HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello",
       200, "HTTP/1.1", "POST /p  cl=5", true},
      {"chunked body",
       "POST /p HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       200, "HTTP/1.1", "POST /p  cl=none", true},
      {"body too long to drop is not awaited",
       "POST /p HTTP/1.1\r\nHost: t\r\nContent-Length: 300000\r\n\r\n",
       200,
       "HTTP/1.1",
       "POST /p  cl=300000",
       false,
       {{"connection", "close"}}},
      {"chunk too long to drop",
       "POST /p HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n493e0\r\n" +
           std::string(4096, 'x'),
       200,
       "HTTP/1.1",
       "POST /p  cl=none",
       false,
       {{"connection", "close"}}},
      {"transfer coding other than chunked",
       "POST /p HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n", 400, "HTTP/1.1",
       "400 Bad Request", false},
      {"chunked with another transfer coding",
       "POST /p HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n", 400,
       "HTTP/1.1", "400 Bad Request", false},
      {"transfer coding in two fields",
       "POST /p HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
       "chunked\r\n\r\n"
       "0\r\n\r\n",
       400, "HTTP/1.1", "400 Bad Request", false},
      {"absolute-form target", "GET http://example.com/p%2Fq?q=1 HTTP/1.1\r\nHost: t\r\n\r\n", 200,
       "HTTP/1.1", "GET /p/q q=1 cl=none", true},
      {"malformed request line",
       "garbage\r\n\r\n",
       400,
       "HTTP/1.1",
       "400 Bad Request",
       false,
       {{"connection", "close"}}},
      // Never answered once: without CRLF line ends, or without a version, no header block
      // would ever end.
      {"bare LF line ends",
       "GET /p HTTP/1.1\nHost: t\n\n",
       400,
       "HTTP/1.1",
       "400 Bad Request",
       false,
       {{"connection", "close"}}},
      {"request line without a version", "GET /p\r\n", 400, "HTTP/1.1", "400 Bad Request", false},
      {"bare CR in the request line", "GET /p HTTP/1.1\rHost: t\r\n\r\n", 400, "HTTP/1.1",
       "400 Bad Request", false},
      {"bare LF ending a field line", "GET /p HTTP/1.1\r\nHost: t\n\r\n", 400, "HTTP/1.1",
       "400 Bad Request", false},
      // RFC 9112 section 3.2: one valid Host field in HTTP/1.1, at most one in HTTP/1.0.
      {"HTTP/1.1 without Host", "GET /p HTTP/1.1\r\n\r\n", 400, "HTTP/1.1", "400 Bad Request",
       false},
      {"two Host fields", "GET /p HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, "HTTP/1.1",
       "400 Bad Request", false},
      {"Host that is no host", "GET /p HTTP/1.1\r\nHost: a/b\r\n\r\n", 400, "HTTP/1.1",
       "400 Bad Request", false},
      {"HTTP/1.0 with two Host fields", "GET /p HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", 400,
       "HTTP/1.1", "400 Bad Request", false},
      {"malformed percent escape", "GET /a%zz HTTP/1.1\r\nHost: t\r\n\r\n", 400, "HTTP/1.1",
       "400 Bad Request", false},
      {"target that is no path", "GET p HTTP/1.1\r\nHost: t\r\n\r\n", 400, "HTTP/1.1",
       "400 Bad Request", false},
      {"conflicting Content-Length",
       "POST /p HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400,
       "HTTP/1.1", "400 Bad Request", false},
      {"oversized header", big_header, 431, "HTTP/1.1", "431 Request Header Fields Too Large",
       false},
      {"oversized body", "POST /p HTTP/1.1\r\nHost: t\r\nContent-Length: 2000000\r\n\r\n", 413,
       "HTTP/1.1", "413 Request Entity Too Large", false},
      {"handler that throws",
       "GET /throw HTTP/1.1\r\nHost: t\r\n\r\n",
       500,
       "HTTP/1.1",
       "Internal Server Error\n",
       false,
       {{"content-type", "text/plain; charset=utf-8"}}},
      {"unsafe headers from the handler are neutralised",
       "GET /inject HTTP/1.1\r\nHost: t\r\n\r\n",
       200,
       "HTTP/1.1",
       "GET /inject  cl=none",
       true,
       {{"x-test", "a  Injected: yes"}},
       {"injected", "bad name"}},
      {"handler asks to close",
       "GET /close HTTP/1.1\r\nHost: t\r\n\r\n",
       200,
       "HTTP/1.1",
       "GET /close  cl=none",
       false,
       {{"connection", "close"}}},
  };
  // One server takes all the cases, each on a connection of its own, so a malformed request that
  // harmed the listener would show in the cases after it.
  Served server(Echo);
  ASSERT_NE(server.port(), 0);
  // The HTTP date form, such as "Sun, 06 Nov 1994 08:49:37 GMT". regex_match has to cover the
  // whole value, so extra text around a date fails.
  const std::regex date(R"([A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT)");
  for (const ExchangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackClient client(server.port());
    ASSERT_TRUE(client.connected());
    for (int round = 0; round < (c.stays_open ? 2 : 1); ++round) {
      ASSERT_TRUE(client.Send(c.request));
      // The client has to be told about HEAD: the answer declares a length but carries no body,
      // and waiting for those bytes would never succeed.
      const std::optional<Reply> reply = client.Read(c.head);
      // ASSERT leaves the whole test function, so after a missing reply the remaining cases do not
      // run; the EXPECT checks below let them go on.
      ASSERT_TRUE(reply.has_value()) << "round " << round;
      EXPECT_EQ(reply->status, c.status);
      EXPECT_EQ(reply->version, c.version);
      EXPECT_EQ(reply->body, c.body);
      // For HEAD this is the length GET would have: "HEAD /p  cl=none" gives 16, though the body
      // received is empty.
      EXPECT_EQ(reply->Header("content-length"),
                std::to_string(c.head ? c.head_length : c.body.size()));
      EXPECT_TRUE(std::regex_match(reply->Header("date"), date)) << reply->Header("date");
      for (const auto& [name, value] : c.headers) EXPECT_EQ(reply->Header(name), value) << name;
      for (const auto& name : c.absent) EXPECT_FALSE(reply->Has(name)) << name;
    }
    // Staying open is shown by the second round; closing by the end of the stream.
    if (!c.stays_open) {
      EXPECT_TRUE(client.ClosedByPeer());
    }
  }
}

TEST(ListenerTest, AnswersPipelinedRequestsInOrder) {
  Served server(Echo);
  LoopbackClient client(server.port());
  ASSERT_TRUE(
      client.Send("GET /one HTTP/1.1\r\nHost: t\r\n\r\nGET /two HTTP/1.1\r\nHost: t\r\n\r\n"));
  // Both requests went out in one send, so the second may already sit in the server's buffer while
  // the first is answered. It must be taken from there, since the client sends nothing more.
  for (const char* path : {"/one", "/two"}) {
    const auto reply = client.Read();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->body, fmt::format("GET {}  cl=none", path));
  }
}

TEST(ListenerTest, AsksForTheBodyWhenTheClientExpectsContinue) {
  Served server(Echo);
  LoopbackClient client(server.port());
  ASSERT_TRUE(client.Send(
      "PUT /p HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n"));
  // The body is held back until this interim answer arrives. A listener that waited silently for
  // the two bytes would leave both sides waiting for each other.
  const auto interim = client.Read();
  ASSERT_TRUE(interim.has_value());
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(client.Send("ok"));
  const auto reply = client.Read();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->body, "PUT /p  cl=2");
}

TEST(ListenerTest, DeliversALargeBodyIntact) {
  std::string large(4 << 20, '\0');
  // The pattern repeats every 26 bytes, which is no power of two, so a block lost or sent twice
  // shows up: 65536 bytes, for instance, shift the letters by 16.
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 26);
  Served server([&large](const Request&, Response& response) { response.body = large; });
  LoopbackClient client(server.port());
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(client.Send("GET /big HTTP/1.1\r\nHost: t\r\n\r\n"));
    const auto reply = client.Read();
    ASSERT_TRUE(reply.has_value());
    // Compared with == inside EXPECT_TRUE so that a failure prints the size and not two bodies of
    // 4 MiB.
    EXPECT_TRUE(reply->body == large) << "body of " << reply->body.size() << " bytes differs";
  }
}

TEST(ListenerTest, AbortedAnswerClosesTheConnectionWithoutAResponse) {
  // A handler that failed after committing to an answer must not have a cut-short body presented
  // as complete: the client sees the connection end instead.
  Served server([](const Request&, Response& response) {
    response.body = "partial";
    response.abort = true;
  });
  LoopbackClient client(server.port());
  ASSERT_TRUE(client.Send("GET /metrics HTTP/1.1\r\nHost: t\r\n\r\n"));
  // No reply at all is expected, so neither a complete header with "partial" nor an error answer
  // may reach the client.
  EXPECT_FALSE(client.Read().has_value());
  EXPECT_TRUE(client.ClosedByPeer());
}

TEST(ListenerTest, ExceptionOutsideTheHandlerEndsOnlyItsConnection) {
  // Deferred work that breaks its promise not to throw does so in the connection's own step,
  // outside the handler's guard: the connection ends, and the listener serves on.
  Served server([](const Request& request, Response& response) {
    if (request.path == "/throw") {
      // This runs on the loop thread. An exception that got out of run() there would end the whole
      // test process, so the listener has to catch it itself.
      response.later = [](LaterAnswer) { throw std::length_error("field value too large"); };
      return;
    }
    Echo(request, response);
  });
  LoopbackClient failing(server.port());
  ASSERT_TRUE(failing.Send("GET /throw HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_FALSE(failing.Read().has_value());
  EXPECT_TRUE(failing.ClosedByPeer());
  LoopbackClient next(server.port());
  ASSERT_TRUE(next.Send("GET /p HTTP/1.1\r\nHost: t\r\n\r\n"));
  const auto reply = next.Read();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
}

TEST(ListenerTest, ServesAllInterfacesForAnEmptyHost) {
  // Port 0 with nothing before the colon. The loopback client reaches it because loopback is one
  // of the interfaces covered.
  Served server(Echo, ":0");
  ASSERT_NE(server.port(), 0);
  LoopbackClient client(server.port());
  ASSERT_TRUE(client.Send("GET /p HTTP/1.1\r\nHost: t\r\n\r\n"));
  const auto reply = client.Read();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
}

TEST(ListenerTest, ReportsAnAddressInUse) {
  Served first(Echo);
  ASSERT_NE(first.port(), 0);
  // Spells out the port the system gave the first listener, since a second request for port 0
  // would simply get another free one.
  const std::string address = fmt::format("127.0.0.1:{}", first.port());
  boost::asio::io_context loop;
  Listener second(loop, address, Echo);
  EXPECT_EQ(ServeUntilStopped(loop, second).message(),
            fmt::format("listen tcp {}: bind: address already in use", address));
}

TEST(ListenerTest, RefusesUnusableAddresses) {
  // Two kinds of refusal. An address that cannot be parsed is reported after "listen tcp:
  // address", and a bad port is named alone: 70000 is above 65535, the largest port. An address
  // that parses but cannot be bound appears in full before "bind:".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"},
      {"1:2:3", "listen tcp: address 1:2:3: too many colons in address"},
      {"[::1:80", "listen tcp: address [::1:80: missing ']' in address"},
      {"127.0.0.1:70000", "listen tcp: address 70000: invalid port"},
      {"127.0.0.1:-1", "listen tcp: address -1: invalid port"},
      // A documentation-only address is never one of ours: binding it fails without traffic.
      {"192.0.2.1:0", "listen tcp 192.0.2.1:0: bind: cannot assign requested address"},
  };
  for (const auto& [address, message] : cases) {
    SCOPED_TRACE(address);
    boost::asio::io_context loop;
    Listener listener(loop, address, Echo);
    EXPECT_EQ(ServeUntilStopped(loop, listener).message(), message);
  }
}

TEST(ListenerShutdownTest, ListenerThatNeverServedClosesAtOnce) {
  boost::asio::io_context loop;
  Listener listener(loop, "127.0.0.1:0", Echo);
  std::optional<qm::Error> shutdown;
  listener.Shutdown(std::chrono::steady_clock::now() + 1s,
                    [&shutdown](qm::Error err) { shutdown = std::move(err); });
  // The loop has not run yet, so the callback must have been called from within Shutdown itself.
  ASSERT_TRUE(shutdown.has_value()) << "the shutdown of an idle listener waited";
  EXPECT_TRUE(shutdown->ok());
  // Serving after a shutdown has to end with the shutdown error instead of opening the port.
  EXPECT_EQ(ServeUntilStopped(loop, listener), Listener::ShutDownError());
}

TEST(ListenerShutdownTest, ClosesIdleConnectionsAndStopsAccepting) {
  Served server(Echo);
  const int port = server.port();
  LoopbackClient fresh(port);  // connected, no request yet
  LoopbackClient kept(port);   // one answered request, waiting for the next
  ASSERT_TRUE(kept.Send("GET /p HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(kept.Read().has_value());

  // Both clients still hold their connections open, so the shutdown can succeed only by closing
  // them from the server's side.
  EXPECT_TRUE(server.Shutdown(std::chrono::steady_clock::now() + 10s).ok());
  EXPECT_EQ(server.Result(), Listener::ShutDownError());
  EXPECT_TRUE(kept.ClosedByPeer());
  EXPECT_TRUE(fresh.ClosedByPeer());
  EXPECT_FALSE(LoopbackClient(port).connected());
}

// A handler whose answer is deferred to a thread of its own, which waits until released and then
// finishes it with "done": it holds a connection busy.
class BlockingHandler {
 public:
  // Destroying a thread that is still joinable ends the process, so the worker is joined if it was
  // ever started.
  ~BlockingHandler() {
    if (worker_.joinable()) worker_.join();
  }
  // The handler refers to this object, which must therefore outlive the listener. It can defer one
  // request only: a second would assign over a joinable thread, which ends the process.
  Handler handler() {
    return [this](const Request&, Response& response) {
      response.later = [this](LaterAnswer later) {
        worker_ = std::thread([this, later] {
          // Set from the worker, so once WaitEntered succeeds the request has been read and its
          // connection counts as busy.
          entered_.set_value();
          // Bounded, so that a test that fails before Release still gets through the join in the
          // destructor.
          released_.wait_for(20s);
          later.Complete(Body("done"));
        });
      };
    };
  }
  bool WaitEntered() { return entered_future_.wait_for(10s) == std::future_status::ready; }
  // To be called once per object; setting a promise a second time throws.
  void Release() { release_.set_value(); }

 private:
  std::promise<void> entered_;
  // Members are initialised in the order declared, so each promise has to stand before the future
  // taken from it.
  std::future<void> entered_future_ = entered_.get_future();
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  std::thread worker_;
};

TEST(ListenerShutdownTest, WaitsForTheResponseInProgress) {
  BlockingHandler blocking;
  Served server(blocking.handler());
  const int port = server.port();
  LoopbackClient client(port);
  ASSERT_TRUE(client.Send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(blocking.WaitEntered());

  // Shutdown blocks its caller, so it runs on another thread while this one watches. If an ASSERT
  // leaves early, the future's destructor waits for that thread before the server is destroyed.
  auto shutdown = std::async(std::launch::async, [&server] {
    return server.Shutdown(std::chrono::steady_clock::now() + 30s);
  });
  // Once new connections are refused, the shutdown has begun while the handler still runs.
  bool refused = false;
  // Up to 1000 tries with 5 ms between them, as nothing else tells the client side when accepting
  // has stopped.
  for (int i = 0; i < 1000 && !refused; ++i) {
    refused = !LoopbackClient(port).connected();
    if (!refused) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(refused);
  // A wait of zero only asks whether the result is there. With the handler still blocked, it must
  // not be.
  EXPECT_NE(shutdown.wait_for(0s), std::future_status::ready)
      << "the shutdown finished while a handler was still running";
  blocking.Release();

  ASSERT_EQ(shutdown.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(shutdown.get().ok());
  const auto reply = client.Read();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "done");
  // The request did not ask for this; the shutdown turns the answer in progress into the
  // connection's last.
  EXPECT_EQ(reply->Header("connection"), "close");
  EXPECT_TRUE(client.ClosedByPeer());
}

TEST(ListenerShutdownTest, GivesUpOnBusyConnectionsAtTheDeadline) {
  BlockingHandler blocking;
  Served server(blocking.handler());
  LoopbackClient client(server.port());
  ASSERT_TRUE(client.Send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(blocking.WaitEntered());

  // The handler stays blocked well past these 50 ms, so the deadline has to end the wait.
  EXPECT_EQ(server.Shutdown(std::chrono::steady_clock::now() + 50ms),
            Listener::DeadlineExceededError());
  // The deadline decides what Shutdown reports, not what ListenAndServe does: serving still ended
  // because of a shutdown.
  EXPECT_EQ(server.Result(), Listener::ShutDownError());
  blocking.Release();
  // The abandoned connection still finishes on its own.
  const auto reply = client.Read();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->body, "done");
}

// Routes "/slow" to an answer deferred until released; "/fast" is answered at once.
class Workbench {
 public:
  Handler handler() {
    return [this](const Request& request, Response& response) {
      // Building a new handler for each request does no harm, as its state lives in slow_. That
      // state allows one request to "/slow" per Workbench.
      if (request.path == "/slow") return slow_.handler()(request, response);
      response.body = "fast";
    };
  }
  BlockingHandler& slow() { return slow_; }

 private:
  BlockingHandler slow_;
};

TEST(ListenerDeferredAnswerTest, OtherRequestsAreAnsweredWhileAnAnswerIsDeferred) {
  Workbench bench;
  Served server(bench.handler());
  LoopbackClient slow(server.port());
  ASSERT_TRUE(slow.Send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(bench.slow().WaitEntered());

  LoopbackClient fast(server.port());
  // If the held answer blocked the loop, the first of these rounds would already get no reply.
  // Three rounds on one connection also show that it is kept open meanwhile.
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(fast.Send("GET /fast HTTP/1.1\r\nHost: t\r\n\r\n"));
    const auto reply = fast.Read();
    ASSERT_TRUE(reply.has_value()) << "round " << round;
    EXPECT_EQ(reply->body, "fast");
  }
  bench.slow().Release();
  const auto reply = slow.Read();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->body, "done");
}

// The ways a deferred answer ends, each finished from the work's own thread: what the client then
// gets, and whether its connection stays open for the next request.
struct DeferredEnd {
  std::string name;
  // Called on a worker thread, never on the loop, so finishing an answer has to work from outside
  // the loop's thread.
  std::function<void(const LaterAnswer&)> finish;
  std::optional<int> status;  // none: the connection closes without an answer
  std::string body;
  bool stays_open;
};

class ListenerDeferredEndTest : public ::testing::TestWithParam<DeferredEnd> {};

TEST_P(ListenerDeferredEndTest, ReachesTheClient) {
  const DeferredEnd& end = GetParam();
  // Declared outside the block so that the server is gone before the joins. While it serves, the
  // loop thread adds to this vector; by the time the test thread reads it, the loop thread has
  // been joined, so no lock is needed.
  std::vector<std::thread> workers;
  {
    Served server([&](const Request&, Response& response) {
      response.later = [&](LaterAnswer later) {
        // The worker gets its own copy of the answer handle, because the parameter ends with this
        // call. A case whose connection stays open starts a second worker with its second request.
        workers.emplace_back([&end, later] { end.finish(later); });
      };
    });
    LoopbackClient client(server.port());
    ASSERT_TRUE(client.Send("GET /deferred HTTP/1.1\r\nHost: t\r\n\r\n"));
    const auto reply = client.Read();
    // Without a status the expected end is a closed connection and no reply, as when the answer is
    // dropped.
    if (!end.status) {
      EXPECT_FALSE(reply.has_value());
    } else {
      ASSERT_TRUE(reply.has_value());
      EXPECT_EQ(reply->status, *end.status);
      EXPECT_EQ(reply->body, end.body);
    }
    if (end.stays_open) {
      ASSERT_TRUE(client.Send("GET /deferred HTTP/1.1\r\nHost: t\r\n\r\n"));
      const auto next = client.Read();
      ASSERT_TRUE(next.has_value()) << "the connection did not serve on";
      EXPECT_EQ(next->body, end.body);
    } else {
      EXPECT_TRUE(client.ClosedByPeer());
    }
  }
  for (auto& worker : workers) worker.join();
}

// Only the first case keeps its connection open. The three failures share one outcome, the same
// 500 answer that a throwing handler gives, followed by a close.
INSTANTIATE_TEST_SUITE_P(
    Ends, ListenerDeferredEndTest,
    ::testing::Values(DeferredEnd{"answered_from_the_request",
                                  [](const LaterAnswer& later) {
                                    // Read off the loop.
                                    later.Complete(Body(later.request().path));
                                  },
                                  200, "/deferred", true},
                      // Deferring once more has no way back left: a failure of the answer.
                      DeferredEnd{"deferred_again",
                                  [](const LaterAnswer& later) {
                                    Response again;
                                    again.later = [](LaterAnswer) {};
                                    later.Complete(std::move(again));
                                  },
                                  500, "Internal Server Error\n", false},
                      DeferredEnd{"invalid_status",
                                  [](const LaterAnswer& later) {
                                    Response odd;
                                    // HTTP status codes have three digits, so 42 cannot be sent as
                                    // it stands.
                                    odd.status = 42;
                                    later.Complete(std::move(odd));
                                  },
                                  500, "Internal Server Error\n", false},
                      DeferredEnd{"failed",
                                  [](const LaterAnswer& later) {
                                    // Hands over the exception as an object, since one thrown on
                                    // the worker's thread would not reach the loop.
                                    later.Fail(std::make_exception_ptr(std::runtime_error("boom")));
                                  },
                                  500, "Internal Server Error\n", false},
                      DeferredEnd{"dropped", [](const LaterAnswer& later) { later.Drop(); },
                                  std::nullopt, "", false}),
    [](const ::testing::TestParamInfo<DeferredEnd>& info) { return info.param.name; });

TEST(ListenerDeferredAnswerTest, DeferredWorkSeesItsClientLeave) {
  // Carries the handle from the loop thread to the test thread. Nobody completes it, so the
  // request stays unanswered while the client leaves.
  std::promise<LaterAnswer> deferred;
  Served server([&](const Request&, Response& response) {
    response.later = [&](LaterAnswer later) { deferred.set_value(std::move(later)); };
  });
  auto client = std::make_unique<LoopbackClient>(server.port());
  ASSERT_TRUE(client->Send("GET /scrape HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto handed = deferred.get_future();
  ASSERT_EQ(handed.wait_for(10s), std::future_status::ready);
  const LaterAnswer later = handed.get();
  EXPECT_FALSE(later.ClientGone());
  client.reset();
  bool gone = false;
  // The server notices the closed socket on its own loop, some time after the client is destroyed,
  // so the flag is polled for about 5 s.
  for (int i = 0; i < 1000 && !gone; ++i) {
    gone = later.ClientGone();
    if (!gone) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(gone);
  // Ends the answer without a reply, as no client is left to read one.
  later.Drop();
}

TEST(ListenerShutdownTest, ClosesIdleWaitsForBusyAndHalfSentConnections) {
  Workbench bench;
  Served server(bench.handler());
  const int port = server.port();
  LoopbackClient fresh(port);
  LoopbackClient kept(port);
  ASSERT_TRUE(kept.Send("GET /fast HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(kept.Read().has_value());
  LoopbackClient busy(port);
  ASSERT_TRUE(busy.Send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(bench.slow().WaitEntered());
  LoopbackClient half(port);
  // Stops inside the Host line, so the request has begun but its header block has not ended.
  ASSERT_TRUE(half.Send("GET /fast HTTP/1.1\r\nHost: t"));
  // The half-sent request is read up to its last byte before the shutdown starts.
  LoopbackClient probe(port);
  // Sent after the half request and answered by the same loop. Without this step the shutdown
  // could find the half-sent connection with nothing read, and close it like the fresh one.
  ASSERT_TRUE(probe.Send("GET /fast HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(probe.Read().has_value());

  auto shutdown = std::async(std::launch::async, [&server] {
    return server.Shutdown(std::chrono::steady_clock::now() + 30s);
  });
  EXPECT_TRUE(fresh.ClosedByPeer());
  EXPECT_TRUE(kept.ClosedByPeer());
  // Serving ends when accepting does, while the shutdown itself, as checked below, still waits for
  // the busy and the half-sent connection.
  EXPECT_EQ(server.Result(), Listener::ShutDownError());
  EXPECT_FALSE(LoopbackClient(port).connected());
  EXPECT_NE(shutdown.wait_for(0s), std::future_status::ready);

  // The half-sent request, completed now, is still answered, and its connection then closed.
  ASSERT_TRUE(half.Send("\r\n\r\n"));
  const auto half_reply = half.Read();
  ASSERT_TRUE(half_reply.has_value());
  EXPECT_EQ(half_reply->body, "fast");
  EXPECT_EQ(half_reply->Header("connection"), "close");
  EXPECT_TRUE(half.ClosedByPeer());
  // One of the two is finished now, but the deferred answer alone must still hold the shutdown.
  EXPECT_NE(shutdown.wait_for(0s), std::future_status::ready);

  bench.slow().Release();
  ASSERT_EQ(shutdown.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(shutdown.get().ok());
  const auto busy_reply = busy.Read();
  ASSERT_TRUE(busy_reply.has_value());
  EXPECT_EQ(busy_reply->body, "done");
  EXPECT_TRUE(busy.ClosedByPeer());
}

TEST(ListenerShutdownTest, AHalfSentRequestThatNeverEndsHoldsTheShutdownToItsDeadline) {
  Served server(Echo);
  LoopbackClient half(server.port());
  // The last field line is complete but the empty line after it is missing, so the request never
  // ends.
  ASSERT_TRUE(half.Send("GET /p HTTP/1.1\r\nHost: t\r\n"));
  LoopbackClient probe(server.port());
  ASSERT_TRUE(probe.Send("GET /p HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(probe.Read().has_value());

  // Unlike a connection that has sent nothing, this one is waited for, and the wait runs out after
  // 100 ms.
  EXPECT_EQ(server.Shutdown(std::chrono::steady_clock::now() + 100ms),
            Listener::DeadlineExceededError());
  EXPECT_EQ(server.Result(), Listener::ShutDownError());
}

}  // namespace
}  // namespace qm::http
