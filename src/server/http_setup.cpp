// HTTP set-up of the Server: routes, middleware, listening notice, listener and landing page.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>

#include "config/flags.h"
#include "exposition/exposition.h"
#include "gocompat/duration.h"
#include "http/router.h"
#include "log/log.h"
#include "metrics/scrape.h"
#include "server/basic_auth_handler.h"
#include "server/favicon.h"
#include "server/landing_page.h"
#include "server/ratelimit_middleware.h"
#include "server/scrape_deadline.h"
#include "server/server.h"
#include "server/service_notify.h"

namespace qm::server {
namespace {

// The router refuses an empty pattern and a pattern taken twice, and a pattern without a leading
// slash could never match a request path: refuse such a metrics path with a clear message.
qm::Error CheckMetricsPath(const std::string& path) {
  if (path.empty() || path[0] != '/') {
    return qm::Error(fmt::format("invalid metricsPath \"{}\": it must begin with \"/\"", path));
  }
  if (path == "/" || path == "/healthz" || path == "/favicon.ico") {
    return qm::Error(
        fmt::format("invalid metricsPath \"{}\": the path is taken by another route", path));
  }
  return {};
}

// A time limit of zero or less would close every connection at the first look.
qm::Error ConnectionTimeouts(http::ConnectionTimeouts& timeouts) {
  const std::pair<const char*, Duration> flags[] = {
      {"header_timeout", config::flags().header_timeout},
      {"keepalive_timeout", config::flags().keepalive_timeout}};
  for (const auto& [name, value] : flags) {
    if (value <= 0) {
      return qm::Error(
          fmt::format("invalid --{} {}: it must be positive", name, FormatDuration(value)));
    }
  }
  timeouts.header = std::chrono::nanoseconds(config::flags().header_timeout);
  timeouts.keep_alive = std::chrono::nanoseconds(config::flags().keepalive_timeout);
  return {};
}

}  // namespace

qm::Error Server::setupHttpServer() {
  auto router = std::make_shared<http::Router>();
  router->Handle("/healthz", healthzHandler(Name));
  const std::string& metrics_path = CommonConfig.MetricsPath;
  if (qm::Error err = CheckMetricsPath(metrics_path)) {
    log::Error("Failed to route the metrics path: {}", err.message());
    return err;
  }
  router->Handle(metrics_path, [this](const http::Request& request, http::Response& response) {
    ServeHTTP(request, response);
  });

  if (config::flags().use_ratelimit) {
    auto limiter =
        NewRateLimiter(config::flags().rate_limit_interval, config::flags().rate_limit_size);
    std::shared_ptr<RateLimiter> built;
    if (limiter.ok()) {
      built = limiter.value();
    } else {
      log::Error("ratelimit middleware init error: {}", limiter.error().message());
    }
    Use({Ratelimit(built)});
    // An operator asked for a limit: serving the metrics path without one would hide the fault.
    if (!built) return limiter.error();
  }

  Result<WebSecurity> web = LoadWebSecurity(config::flags().web_config_file);
  if (!web.ok()) {
    log::Error("Failed to load the web configuration: {}", web.error().message());
    return web.error();
  }
  web_ = std::move(web).value();
  http::ListenerOptions options{web_.tls, web_.headers, NotifyReady};
  if (qm::Error err = ConnectionTimeouts(options.timeouts)) {
    log::Error("Failed to set the connection time limits: {}", err.message());
    return err;
  }

  const std::string address = fmt::format("{}:{}", CommonConfig.Address, CommonConfig.Port);
  const std::string notice = fmt::format("Listening and serving {} on [{}://{}]\n", Name,
                                         web_.tls ? "https" : "http", address);
  (void)!::write(STDOUT_FILENO, notice.data(), notice.size());

  http::Handler routes = [router](const http::Request& request, http::Response& response) {
    router->Serve(request, response);
  };
  // In front of every route, so a refused request never reaches the rate limiter.
  if (web_.auth) routes = WithBasicAuth(web_.auth, std::move(routes), loop_.get_executor());
  auto listener =
      std::make_unique<http::Listener>(loop_, address, std::move(routes), std::move(options));

  auto page = NewLandingPage(
      "", Name, {{CommonConfig.MetricsPath, "Metrics"}, {"/healthz", "Health Check"}}, Version);
  if (!page.ok()) {
    log::Error("Failed to create landing page: {}", page.error().message());
    return page.error();
  }
  auto landing = std::make_shared<LandingPageHandler>(std::move(page).value());
  router->Handle("/", [landing](const http::Request& request, http::Response& response) {
    landing->ServeHTTP(request, response);
  });
  const favicon icon{faviconData()};
  router->Handle("/favicon.ico", [icon](const http::Request& request, http::Response& response) {
    icon.ServeHTTP(request, response);
  });

  server = std::move(listener);
  log::Info("Server is running on {}", address);
  return {};
}

void Server::ServeHTTP(const http::Request& request, http::Response& response) const {
  Request call{request, response, qm::Error(), handlers};
  for (const HandlerFunc& step : call.handlers) {
    step(call);
    if (call.Error) return;
  }
  const Duration allowed = ScrapeBudget(request.headers);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(allowed);
  // Answered at once when no scrape is queued before it and every collector can collect without
  // waiting (ProFTPD's scoreboard read directly, its lock free): two hand-offs between threads
  // cost more than such a scrape itself. Scrapes are posted from this loop alone, so an idle
  // queue stays idle meanwhile.
  if (scrapes_.Idle()) {
    if (auto gathered =
            metrics::GatherWithoutWaiting(promReg, Scrape{deadline, allowed, nullptr})) {
      return exposition::ServeExposition(*gathered, request, response);
    }
  }
  // Otherwise gathering waits (for ftpwho, a lock, a file): the answer is deferred to the scrape
  // queue, with a deadline counted from the scrape's arrival.
  response.later = [this, deadline, allowed](http::LaterAnswer later) {
    scrapes_.Post([this, deadline, allowed, later = std::move(later)] {
      serveScrape(later, Scrape{deadline, allowed, nullptr});
    });
  };
}

void Server::serveScrape(const http::LaterAnswer& later, Scrape scrape) const {
  // Nobody waits for the answer: the scrape is dropped unrun.
  if (later.ClientGone()) return later.Drop();
  scrape.client_gone = [later] { return later.ClientGone(); };
  try {
    http::Response answer;
    exposition::ServeExposition(metrics::Gather(promReg, scrape), later.request(), answer);
    later.Complete(std::move(answer));
  } catch (...) {
    later.Fail(std::current_exception());
  }
}

}  // namespace qm::server
