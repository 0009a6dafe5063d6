#include "server/signals.h"

#include <csignal>
#include <utility>

#include "log/log.h"

namespace qm::server {
namespace {

const char* SignalName(int signo) {
  switch (signo) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return "unknown signal";
  }
}

}  // namespace

void SignalWatcher::HandleSignals(std::function<void()> on_exit) {
  boost::system::error_code ec;
  signals_.add(SIGINT, ec);
  if (ec) log::Error("signal watcher: cannot watch SIGINT: {}", ec.message());
  signals_.add(SIGTERM, ec);
  if (ec) log::Error("signal watcher: cannot watch SIGTERM: {}", ec.message());
  // Waited for once: the set stays registered, so later signals are queued in it, unread.
  signals_.async_wait(
      [on_exit = std::move(on_exit)](const boost::system::error_code& error, int signo) {
        if (error) return;
        log::Info("service received signal: {}", SignalName(signo));
        on_exit();
      });
}

}  // namespace qm::server
