// HTTP requests and responses as handlers see them, independent of the wire library.
//
// Thread-safety: a Request and its Response belong to one connection. A Response is used on the
// listener's event loop only; a Request is read elsewhere only while an answer to it is deferred
// (LaterAnswer), while the loop leaves it alone.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::http {

// Header fields in arrival order; names compare without regard to ASCII letter case.
class Headers {
 public:
  // The first value of the named field, if any.
  std::optional<std::string_view> Get(std::string_view name) const;
  // Replaces every field of that name by one with this value.
  void Set(std::string_view name, std::string value);
  void Add(std::string name, std::string value);
  void Remove(std::string_view name);
  bool Has(std::string_view name) const { return Get(name).has_value(); }

  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string method;  // "GET", "HEAD", ...
  std::string target;  // the request target as sent ("/metrics?x=1")
  std::string path;    // the target's path, percent-decoded
  std::string query;   // the raw query string, without "?"
  Headers headers;     // a body is never kept: no route reads one
  // The client's IP address ("192.0.2.7", "2001:db8::1"), looked up when asked; empty when the
  // connection has no peer any more.
  std::function<std::string()> client_address;
};

struct Response;

// Answers a request, on the listener's event loop: at once, or by deferring the answer.
using Handler = std::function<void(const Request&, Response&)>;

// The way back of an answer given later, handed to the work that makes it (on a thread of its
// own, or later on the loop). The connection waiting for the answer makes it; copies share that
// one answer, and keep the connection and its request alive.
//
// Thread-safety: every member may be called from any thread; Complete, Fail or Drop exactly once.
class LaterAnswer {
 public:
  // The connection's side: what becomes of the answer once it is given.
  class Waiter {
   protected:
    ~Waiter() = default;

   private:
    friend class LaterAnswer;
    // On the thread that gives the answer: takes it back to the connection's own loop. A failure
    // that is not empty replaces the response with the 500 that closes the connection.
    virtual void Answered(Response response, std::string failure) = 0;
  };

  // fd is the connection's socket, on which ClientGone looks for the client's leaving.
  LaterAnswer(std::shared_ptr<Waiter> waiter, const Request& request, int fd)
      : waiter_(std::move(waiter)), request_(&request), fd_(fd) {}

  // The request answered; valid, and left alone by the listener, until the answer is given.
  const Request& request() const { return *request_; }
  // True once the client has closed or reset its connection: nobody would read the answer.
  bool ClientGone() const;
  // Sends the response, as if a handler had answered with it (its own `later` must be empty).
  void Complete(Response response) const;
  // Answers as a handler that threw this exception is answered (500, connection closed).
  void Fail(std::exception_ptr error) const;
  // Sends nothing and closes the connection (nobody waits for the answer).
  void Drop() const;

 private:
  std::shared_ptr<Waiter> waiter_;
  const Request* request_;
  int fd_;
};

// Called on the event loop with the way back of a deferred answer: hands the work that gives it on
// (to a thread, a queue) and returns. It must not throw; if it does, the connection ends without
// an answer.
using DeferredAnswer = std::function<void(LaterAnswer later)>;

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // Set by a handler that failed midway through an answer it had committed to: the listener then
  // sends nothing and closes the connection, so the client sees a failed request instead of a
  // cut-short body presented as complete.
  bool abort = false;
  // Called with the reason when the answer could not be written to the client; the request it
  // answers is still there then.
  std::function<void(const std::string&)> on_write_error;
  // Handlers run on the listener's event loop and must not block it. One whose answer waits for
  // work done elsewhere (a password check, a scrape) sets this instead of answering: the listener
  // calls it on the loop once the handler has returned, reads nothing more from the connection,
  // and goes on when the work gives the answer (LaterAnswer).
  DeferredAnswer later;
};

// The plain-text error reply: Content-Type "text/plain; charset=utf-8", X-Content-Type-Options
// "nosniff", the status, and the message plus one line feed as the body. Other headers stay.
void WriteError(Response& response, int status, std::string_view message);

}  // namespace qm::http
