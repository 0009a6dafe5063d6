// The health check at "/healthz".
#include <nlohmann/json.hpp>

#include "log/log.h"
#include "server/server.h"

namespace qm::server {
namespace {

// Compact JSON with "<", ">" and "&" escaped, so the body is safe to embed in HTML. Those three
// characters can only occur inside strings, so replacing them everywhere is exact.
std::string EncodeHealthz(const std::string& status, const std::string& message) {
  nlohmann::ordered_json body;
  body["status"] = status;
  body["message"] = message;
  std::string compact = body.dump();
  std::string out;
  out.reserve(compact.size() + 1);
  for (char c : compact) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  out += '\n';
  return out;
}

}  // namespace

http::Handler Server::healthzHandler(const std::string& name) {
  // The body depends on the name only: encoded once, not for every request.
  std::string body;
  std::string failure;
  try {
    body = EncodeHealthz("ok", name + " is running normally.");
  } catch (const nlohmann::json::exception& e) {
    failure = e.what();
  }
  return [body = std::move(body), failure = std::move(failure)](const http::Request& request,
                                                                http::Response& response) {
    response.headers.Set("Content-Type", "application/json");
    if (!failure.empty()) {
      log::ErrorWithFields(
          {{"method", request.method}, {"path", request.path}, {"error", log::OtherValue{failure}}},
          "Failed to encode healthz response");
      http::WriteError(response, 500, "Internal Server Error");
      return;
    }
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
