// Notices to the service manager of a Type=notify unit: ready once the listener accepts
// connections, stopping when the shutdown begins. Nothing is sent when NOTIFY_SOCKET is not set,
// so the exporter behaves the same outside such a unit.
//
// The notify protocol is one datagram of "VARIABLE=value" lines to the AF_UNIX datagram socket
// that NOTIFY_SOCKET names: an absolute path, or a name in the abstract namespace written with a
// leading "@". systemd documents it as a stable interface for programs that send it themselves
// (sd_notify(3)), which spares the process libsystemd and the five libraries it loads.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <string_view>

#include "error/error.h"

namespace qm::server {

void NotifyReady();
void NotifyStopping();

// Sends state ("READY=1") to the socket named as NOTIFY_SOCKET names it.
qm::Error SendNotification(std::string_view socket_name, std::string_view state);

}  // namespace qm::server
