// The per-call context of the metrics path and the middleware steps that run on it.
//
// Thread-safety: one Request per call, used by one connection task.
#pragma once

#include <functional>
#include <vector>

#include "error/error.h"
#include "http/message.h"

namespace qm::server {

struct Request;

// A middleware step. A step that refuses the request sets Error and writes the response itself.
using HandlerFunc = std::function<void(Request&)>;

// The middleware context of one scrape of the metrics path (the HTTP request itself is `request`),
// which the middleware steps read and mark as they pass it on.
struct Request {
  const http::Request& request;
  http::Response& response_writer;
  qm::Error Error;
  // The Server's list, fixed after set-up: borrowed, so a scrape copies no step.
  const std::vector<HandlerFunc>& handlers;

  // Answers with the given status, Content-Type "text/html" and the text of Error as the whole
  // body (no line feed added). Error must be set.
  void Fail(int status);
};

}  // namespace qm::server
