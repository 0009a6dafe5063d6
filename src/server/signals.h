// Waiting for a termination signal: the signal watcher of the service lifecycle. It logs, so it
// sits above the log, beside the Server that starts it.
#pragma once

#include <functional>

namespace qm::server {

// Registers for SIGINT and SIGTERM, waits for the first of them, logs
// "service received signal: interrupt|terminated" and calls on_exit once. Later SIGINT or SIGTERM
// are caught and ignored, so they cannot disturb a shutdown in progress. Until this registers,
// both signals keep their default action. Works whichever thread the kernel delivers the signal
// to. Blocks the calling thread; run it on a task of its own.
// on_registered, when given, is called once the handlers are in place.
void HandleSignals(const std::function<void()>& on_exit,
                   const std::function<void()>& on_registered = {});

}  // namespace qm::server
