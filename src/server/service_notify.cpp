/*
 * Sends short state texts as single datagrams to the socket that NOTIFY_SOCKET names. NotifyReady
 * and NotifyStopping each hand a fixed text to notify, which does nothing when the variable is
 * unset and turns a failure into a logged warning, so the caller carries on either way.
 * SendNotification checks the name, builds the address and reports its error to the caller
 * instead. It opens and closes a socket of its own on each call, so no descriptor is kept between
 * notices.
 */
#include "server/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "error/os_error.h"
#include "log/log.h"

namespace qm::server {
namespace {

void notify(const char* state) {
  const char* socket_name = std::getenv("NOTIFY_SOCKET");
  if (socket_name == nullptr) return;
  // NOTIFY_SOCKET stays set: ftpwho ignores it, and STOPPING=1 needs it later.
  if (qm::Error err = SendNotification(socket_name, state)) {
    log::Warn("Failed to notify the service manager of {}: {}", state, err.message());
  }
}

}  // namespace

qm::Error SendNotification(std::string_view socket_name, std::string_view state) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const bool abstract = !socket_name.empty() && socket_name.front() == '@';
  if (!abstract && (socket_name.empty() || socket_name.front() != '/')) {
    return qm::Error("NOTIFY_SOCKET is neither an absolute path nor an abstract name");
  }
  // A path needs its terminating NUL inside sun_path; an abstract name does not have one.
  if (socket_name.size() + (abstract ? 0 : 1) > sizeof address.sun_path) {
    return qm::Error("NOTIFY_SOCKET is too long");
  }
  std::memcpy(address.sun_path, socket_name.data(), socket_name.size());
  if (abstract) address.sun_path[0] = '\0';
  // The length covers just the bytes of the name, because in an abstract name trailing zeros would
  // count as part of it: "@qm" gives the offset of sun_path plus 3.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_name.size());

  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return qm::Error("socket: " + ErrnoText(errno));
  ssize_t sent;
  do {
    sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(&address), length);
  } while (sent < 0 && errno == EINTR);
  // Saved first, since close may overwrite errno.
  const int send_errno = errno;
  ::close(fd);
  if (sent < 0)
    return qm::Error("send to " + std::string(socket_name) + ": " + ErrnoText(send_errno));
  return {};
}

void NotifyReady() { notify("READY=1"); }

void NotifyStopping() { notify("STOPPING=1"); }

}  // namespace qm::server
