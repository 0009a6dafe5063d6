#include "http/connection_set.h"

#include <vector>

namespace qm::http {

bool ConnectionSet::Add(Closable* connection) {
  std::lock_guard lock(mu_);
  if (closing_) return false;
  busy_[connection] = false;
  ++churn_;
  return true;
}

void ConnectionSet::Remove(Closable* connection) {
  std::lock_guard lock(mu_);
  const auto it = busy_.find(connection);
  if (it == busy_.end()) return;
  if (it->second && --busy_count_ == 0) none_busy_.notify_all();
  busy_.erase(it);
  ++churn_;
}

bool ConnectionSet::MarkBusy(Closable* connection) {
  std::lock_guard lock(mu_);
  if (closing_) return false;
  bool& busy = busy_.at(connection);
  if (!busy) ++busy_count_;
  busy = true;
  return true;
}

bool ConnectionSet::MarkIdle(Closable* connection) {
  std::lock_guard lock(mu_);
  bool& busy = busy_.at(connection);
  if (busy && --busy_count_ == 0) none_busy_.notify_all();
  busy = false;
  return !closing_;
}

bool ConnectionSet::Closing() const {
  std::lock_guard lock(mu_);
  return closing_;
}

std::uint64_t ConnectionSet::churn() const {
  std::lock_guard lock(mu_);
  return churn_;
}

std::size_t ConnectionSet::size() const {
  std::lock_guard lock(mu_);
  return busy_.size();
}

void ConnectionSet::Close() {
  std::vector<Closable*> idle;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    for (const auto& [connection, busy] : busy_) {
      if (!busy) idle.push_back(connection);
    }
  }
  // Outside the lock. A closed connection leaves the set when its cancelled read completes, on
  // this same thread after this returns; its pending read keeps it alive until then.
  for (Closable* connection : idle) connection->CloseNow();
}

bool ConnectionSet::WaitUntilNoneBusy(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return none_busy_.wait_until(lock, deadline, [this] { return busy_count_ == 0; });
}

}  // namespace qm::http
