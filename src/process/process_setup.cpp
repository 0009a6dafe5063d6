/*
 * Changes two process-wide settings by direct system calls; a failed limit call returns its errno
 * text.
 */
#include "process/process_setup.h"

#include <signal.h>
#include <sys/resource.h>

#include <cerrno>

#include "error/os_error.h"

namespace qm {

qm::Error RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return qm::Error("getrlimit: " + ErrnoText(errno));
  if (limit.rlim_cur == limit.rlim_max) return {};
  // Raising the soft limit up to the hard one needs no privilege.
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return qm::Error("setrlimit: " + ErrnoText(errno));
  return {};
}

void IgnoreBrokenPipes() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace qm
