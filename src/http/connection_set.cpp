#include "http/connection_set.h"

#include <sys/socket.h>

namespace qm::http {

bool ConnectionSet::Add(int fd) {
  std::lock_guard lock(mu_);
  if (closing_) return false;
  busy_[fd] = false;
  return true;
}

void ConnectionSet::Remove(int fd) {
  std::lock_guard lock(mu_);
  const auto it = busy_.find(fd);
  if (it == busy_.end()) return;
  if (it->second && --busy_count_ == 0) none_busy_.notify_all();
  busy_.erase(it);
}

bool ConnectionSet::MarkBusy(int fd) {
  std::lock_guard lock(mu_);
  if (closing_) return false;
  bool& busy = busy_.at(fd);
  if (!busy) ++busy_count_;
  busy = true;
  return true;
}

bool ConnectionSet::MarkIdle(int fd) {
  std::lock_guard lock(mu_);
  bool& busy = busy_.at(fd);
  if (busy && --busy_count_ == 0) none_busy_.notify_all();
  busy = false;
  return !closing_;
}

bool ConnectionSet::Closing() const {
  std::lock_guard lock(mu_);
  return closing_;
}

void ConnectionSet::Close() {
  std::lock_guard lock(mu_);
  closing_ = true;
  for (const auto& [fd, busy] : busy_) {
    // Shutting down (not closing) the socket wakes the task blocked reading it; that task still
    // owns the descriptor and closes it after Remove.
    if (!busy) ::shutdown(fd, SHUT_RDWR);
  }
}

bool ConnectionSet::WaitUntilNoneBusy(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return none_busy_.wait_until(lock, deadline, [this] { return busy_count_ == 0; });
}

}  // namespace qm::http
