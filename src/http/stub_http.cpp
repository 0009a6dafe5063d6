// Temporary stand-ins; replaced by the real router and listener.
#include "http/listener.h"
#include "http/router.h"

namespace qm::http {
// Every pattern is stored and the result is always the empty error, duplicates included.
qm::Error Router::Handle(const std::string& pattern, Handler handler) {
  routes_.push_back({pattern, std::move(handler)});
  return {};
}
void Router::Serve(const Request& request, Response& response) const {
  for (const auto& r : routes_) {
    // Only an identical path matches, so "/a/" does not cover "/a/b". Of two equal patterns the
    // one registered first answers.
    if (r.pattern == request.path) return r.handler(request, response);
  }
  WriteError(response, 404, "404 page not found");
}
class Listener::Impl {};
Listener::Listener(std::string, Handler) {}
Listener::~Listener() = default;
qm::Error Listener::ListenAndServe() { return qm::Error("not implemented"); }
qm::Error Listener::Shutdown(std::chrono::steady_clock::time_point) { return {}; }
const qm::Error& Listener::ErrServerClosed() {
  // Built on the first call and kept until the program ends, so callers may hold the reference.
  static const qm::Error e("http: Server closed");
  return e;
}
const qm::Error& Listener::ErrDeadlineExceeded() {
  static const qm::Error e("context deadline exceeded");
  return e;
}
}  // namespace qm::http
