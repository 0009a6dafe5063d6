// The router: maps a request path to a handler by pattern.
//
// A pattern ending in "/" matches every path below it, any other pattern only the identical
// path; the longest matching pattern wins. Paths are cleaned first (a request for an unclean path
// is redirected with 301, query kept); "/x" is redirected to "/x/" when only "/x/" is registered;
// the target "*" gets 400. Method and Host play no part, and patterns name paths only (a pattern
// that does not begin with "/" never matches).
//
// Thread-safety: routes are added during set-up only; Serve may then run on any number of threads.
#pragma once

#include <string>
#include <vector>

#include "error/error.h"
#include "http/message.h"

namespace qm::http {

class Router {
 public:
  // Refuses an empty pattern, a pattern registered twice and an empty handler.
  qm::Error Handle(const std::string& pattern, Handler handler);
  void Serve(const Request& request, Response& response) const;

 private:
  struct Route {
    std::string pattern;
    Handler handler;
  };
  const Route* Match(const std::string& path) const;
  bool Registered(const std::string& pattern) const;
  // True when only the subtree pattern path + "/" exists for this clean path.
  bool ShouldRedirectToSlash(const std::string& path) const;

  std::vector<Route> routes_;
};

}  // namespace qm::http
