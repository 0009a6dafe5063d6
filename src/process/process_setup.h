// Process-wide settings made once at the start of the service, before any other thread exists.
//
// Thread-safety: call from the main thread before starting any other.
#pragma once

#include "error/error.h"

namespace qm {

// Raises the soft limit on open descriptors to the hard limit. Service managers commonly start
// processes at a soft limit of 1024 with a far higher hard one; every idle HTTP connection holds a
// descriptor, so the low limit would let a thousand idle clients lock everybody else out.
qm::Error RaiseOpenFileLimit();

// Ignores SIGPIPE for the whole process: a write to a closed pipe (standard output read by a log
// collector that went away, a peer that hung up) then fails with EPIPE, which the writer handles,
// instead of ending the process silently. Children get the default action back when started.
void IgnoreBrokenPipes();

}  // namespace qm
