// The health check at "/healthz".
#include <fmt/format.h>

#include "log/log.h"
#include "server/server.h"

namespace qm::server {
namespace {

// A JSON string's contents as Go's encoder writes them: quotes, backslashes and control
// characters escaped, and "<", ">" and "&" too, so the body is safe to embed in HTML.
std::string JsonText(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '<':
      case '>':
      case '&':
        out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  return out;
}

}  // namespace

http::Handler Server::healthzHandler(const std::string& name) {
  // The body depends on the name only: written once, not for every request.
  std::string body = R"({"status":"ok","message":")" + JsonText(name + " is running normally.") +
                     "\"}\n";
  return [body = std::move(body)](const http::Request& request, http::Response& response) {
    response.headers.Set("Content-Type", "application/json");
    response.status = 200;
    response.body = body;
    // The request outlives the writing of its answer: no copies for the rare failure.
    response.on_write_error = [&request](const std::string& error) {
      log::ErrorWithFields(
          {{"method", request.method}, {"path", request.path}, {"error", log::OtherValue{error}}},
          "Failed to write healthz response to client");
    };
  };
}

}  // namespace qm::server
