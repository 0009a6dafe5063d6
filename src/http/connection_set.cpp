#include "http/connection_set.h"

#include <utility>
#include <vector>

namespace qm::http {

void Closable::LeaveSet() {
  if (set_ != nullptr) set_->Remove(this);
}

ConnectionSet::~ConnectionSet() {
  for (Closable* connection = first_; connection != nullptr; connection = connection->next_) {
    connection->set_ = nullptr;
  }
}

bool ConnectionSet::Add(Closable* connection) {
  if (closing_) return false;
  connection->prev_ = nullptr;
  connection->next_ = first_;
  if (first_ != nullptr) first_->prev_ = connection;
  first_ = connection;
  connection->busy_ = false;
  connection->set_ = this;
  ++size_;
  ++churn_;
  return true;
}

void ConnectionSet::Remove(Closable* connection) {
  if (connection->set_ != this) return;
  if (connection->prev_ != nullptr) connection->prev_->next_ = connection->next_;
  if (connection->next_ != nullptr) connection->next_->prev_ = connection->prev_;
  if (first_ == connection) first_ = connection->next_;
  connection->prev_ = connection->next_ = nullptr;
  connection->set_ = nullptr;
  --size_;
  ++churn_;
  if (connection->busy_) NoteOneLessBusy();
}

bool ConnectionSet::MarkBusy(Closable* connection) {
  if (closing_) return false;
  if (!connection->busy_) ++busy_count_;
  connection->busy_ = true;
  return true;
}

bool ConnectionSet::MarkIdle(Closable* connection) {
  const bool was_busy = connection->busy_;
  connection->busy_ = false;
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
  return size_;
}

void ConnectionSet::Close() {
  closing_ = true;
  // Collected first, as closing must not change the map under the loop. A closed connection
  // leaves the set when its cancelled read completes, on this same thread after this returns;
  // its pending read keeps it alive until then.
  std::vector<Closable*> idle;
  for (Closable* connection = first_; connection != nullptr; connection = connection->next_) {
    if (!connection->busy_) idle.push_back(connection);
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
