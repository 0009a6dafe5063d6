// Notices to the service manager of a Type=notify unit: ready once the listener accepts
// connections, stopping when the shutdown begins. libsystemd's sd_notify does nothing when
// NOTIFY_SOCKET is not set, so the exporter behaves the same outside such a unit.
//
// Thread-safety: either may be called from any task.
#pragma once

namespace qm::server {

void NotifyReady();
void NotifyStopping();

}  // namespace qm::server
