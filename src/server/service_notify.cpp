#include "server/service_notify.h"

#include <systemd/sd-daemon.h>

#include <cstdlib>

#include "log/log.h"

namespace qm::server {
namespace {

void notify(const char* state) {
  if (std::getenv("NOTIFY_SOCKET") == nullptr) return;
  // Keeps NOTIFY_SOCKET (unset_environment 0): ftpwho ignores it, and STOPPING=1 needs it later.
  const int sent = sd_notify(0, state);
  if (sent < 0) log::Warn("Failed to notify the service manager of {}: error {}", state, -sent);
}

}  // namespace

void NotifyReady() { notify("READY=1"); }

void NotifyStopping() { notify("STOPPING=1"); }

}  // namespace qm::server
