#include "server/signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>

#include "log/log.h"

namespace qm::server {
namespace {

// The handler only writes the signal number to a pipe, which is async-signal-safe; the watcher
// reads it on its own thread. The write end is non-blocking, so signals that nobody reads any more
// are simply dropped.
std::atomic<int> signal_pipe_write{-1};

extern "C" void OnTerminationSignal(int signo) {
  const int saved_errno = errno;
  const int fd = signal_pipe_write.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const auto byte = static_cast<unsigned char>(signo);
    (void)!::write(fd, &byte, 1);
  }
  errno = saved_errno;
}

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

void HandleSignals(const std::function<void()>& on_exit,
                   const std::function<void()>& on_registered) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    log::Error("signal watcher: cannot create pipe: {}", std::strerror(errno));
    if (on_registered) on_registered();
    return;
  }
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  signal_pipe_write.store(fds[1]);

  struct sigaction action {};
  action.sa_handler = OnTerminationSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  if (on_registered) on_registered();

  unsigned char signo = 0;
  ssize_t n;
  do {
    n = ::read(fds[0], &signo, 1);
  } while (n < 0 && errno == EINTR);
  if (n != 1) return;

  log::Info("service received signal: {}", SignalName(signo));
  static std::once_flag once;
  std::call_once(once, on_exit);
}

}  // namespace qm::server
