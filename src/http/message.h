// HTTP requests and responses as handlers see them, independent of the wire library.
//
// Thread-safety: a Request and its Response belong to one connection at a time; the listener hands
// them from its event loop to its blocking-work thread and back, never sharing them.
#pragma once

#include <functional>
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

// Work that blocks, such as a scrape waiting for a lock and a child process.
using BlockingWork = std::function<void(const Request&, Response&)>;

// Answers a request, on the listener's event loop: quickly, or by handing blocking work on.
using Handler = std::function<void(const Request&, Response&)>;

// Hands a suspended answer back to the listener, from any thread, exactly once: next then runs on
// the event loop with the request and its response, as a handler does.
using ResumeAnswer = std::function<void(Handler next)>;
// Work a handler runs elsewhere on its own (a password check on a pool of its own); it must not
// throw, and it calls the resume function it is given when done.
using SuspendedWork = std::function<void(ResumeAnswer resume)>;

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // Set by a handler that failed midway through an answer it had committed to: the listener then
  // sends nothing and closes the connection, so the client sees a failed request instead of a
  // cut-short body presented as complete.
  bool abort = false;
  // Called with the reason when the answer could not be written to the client.
  std::function<void(const std::string&)> on_write_error;
  // Handlers run on the listener's event loop and must not block it. One whose answer needs
  // blocking work sets this instead of answering: the listener then runs it on its blocking-work
  // thread, one piece of work at a time in arrival order, with the same request and this
  // response, and sends the response once it returns. Work whose client has closed its
  // connection before its turn is dropped unrun. While it runs, CurrentCall()
  // (context/call_context.h) tells whether the client has gone.
  BlockingWork blocking;
  // Set by a handler whose answer waits for work it runs elsewhere itself: the listener calls it
  // at once, reads nothing more from the connection, and goes on when it is resumed.
  SuspendedWork suspend;
};

// The plain-text error reply: Content-Type "text/plain; charset=utf-8", X-Content-Type-Options
// "nosniff", the status, and the message plus one line feed as the body. Other headers stay.
void WriteError(Response& response, int status, std::string_view message);

}  // namespace qm::http
