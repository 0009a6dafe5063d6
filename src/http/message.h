// HTTP requests and responses as handlers see them, independent of the wire library.
//
// Thread-safety: a Request and its Response belong to one connection task at a time.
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
  std::string method;   // "GET", "HEAD", ...
  std::string target;   // the request target as sent ("/metrics?x=1")
  std::string path;     // the target's path, percent-decoded
  std::string query;    // the raw query string, without "?"
  Headers headers;
  std::string body;
};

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
};

using Handler = std::function<void(const Request&, Response&)>;

// The plain-text error reply: Content-Type "text/plain; charset=utf-8", X-Content-Type-Options
// "nosniff", the status, and the message plus one line feed as the body. Other headers stay.
void WriteError(Response& response, int status, std::string_view message);

}  // namespace qm::http
