#include "http/connection_set.h"

#include <utility>
#include <vector>

namespace qm::http {

ConnectionSet::~ConnectionSet() {
  for (const auto& [connection, busy] : busy_) connection->OutlivedSet();
}

bool ConnectionSet::Add(Closable* connection) {
  if (closing_) return false;
  busy_[connection] = false;
  ++churn_;
  return true;
}

void ConnectionSet::Remove(Closable* connection) {
  const auto it = busy_.find(connection);
  if (it == busy_.end()) return;
  const bool was_busy = it->second;
  busy_.erase(it);
  ++churn_;
  if (was_busy) NoteOneLessBusy();
}

bool ConnectionSet::MarkBusy(Closable* connection) {
  if (closing_) return false;
  bool& busy = busy_.at(connection);
  if (!busy) ++busy_count_;
  busy = true;
  return true;
}

bool ConnectionSet::MarkIdle(Closable* connection) {
  bool& busy = busy_.at(connection);
  const bool was_busy = busy;
  busy = false;
  if (was_busy) NoteOneLessBusy();
  return !closing_;
}

bool ConnectionSet::Closing() const {
  return closing_;
}

std::uint64_t ConnectionSet::churn() const {
  return churn_;
}

std::size_t ConnectionSet::size() const {
  return busy_.size();
}

void ConnectionSet::Close() {
  closing_ = true;
  // Collected first, as closing must not change the map under the loop. A closed connection
  // leaves the set when its cancelled read completes, on this same thread after this returns;
  // its pending read keeps it alive until then.
  std::vector<Closable*> idle;
  for (const auto& [connection, busy] : busy_) {
    if (!busy) idle.push_back(connection);
  }
  for (Closable* connection : idle) connection->CloseNow();
}

void ConnectionSet::WhenNoneBusy(std::function<void()> then) {
  if (busy_count_ == 0) return then();
  none_busy_ = std::move(then);
}

void ConnectionSet::NoteOneLessBusy() {
  if (--busy_count_ != 0 || !none_busy_) return;
  std::exchange(none_busy_, nullptr)();
}

}  // namespace qm::http
