/*
 * Tracks connections in doubly linked lists threaded through the connections themselves, one list
 * per thing waited for. Joining and every change of state append at a list's tail with a start
 * time, and the timeout checks read that time at the head. Ending a connection only moves it to
 * the last list and asks it to close; it still counts in the size until it removes itself. The
 * busy flag is kept apart from the lists: it decides what a shutdown may close, and its count
 * triggers the callback that waits for the last answer.
 */
#include "http/connection_set.h"

#include <utility>
#include <vector>

namespace qm::http {

void Closable::LeaveSet() {
  if (set_ != nullptr) set_->Remove(this);
}

ConnectionSet::ConnectionSet(ConnectionTimeouts timeouts, Clock clock, std::size_t max_handshakes)
    : timeouts_(timeouts), clock_(clock), max_handshakes_(max_handshakes) {}

// The set does not own its connections. Clearing their pointers, those in kEnding included, keeps
// a later LeaveSet from reaching a destroyed set.
ConnectionSet::~ConnectionSet() {
  for (const Links& links : lists_) {
    for (Closable* connection = links.first; connection != nullptr;
         connection = connection->next_) {
      connection->set_ = nullptr;
    }
  }
}

bool ConnectionSet::Add(Closable* connection) {
  if (closing_) return false;
  connection->busy_ = false;
  connection->set_ = this;
  // Listed as reading though not busy: the header timeout runs from now, yet Close may still end
  // it.
  Append(connection, kReading, clock_());
  ++size_;
  return true;
}

bool ConnectionSet::AddHandshaking(Closable* connection) {
  if (closing_) return false;
  // At a limit of 256, ending the head brings the count to 255 and the newcomer restores 256. With
  // a limit of 0 and no handshake running there is nothing to end, and the newcomer still joins.
  if (handshakes_ >= max_handshakes_ && lists_[kHandshaking].first != nullptr) {
    End(lists_[kHandshaking].first);
  }
  connection->busy_ = false;
  connection->set_ = this;
  Append(connection, kHandshaking, clock_());
  ++size_;
  return true;
}

void ConnectionSet::MarkHandshakeDone(Closable* connection) {
  // A connection already ended stays in kEnding and is not brought back among the waiting ones.
  if (connection->set_ != this || connection->list_ != kHandshaking) return;
  // Saved because Append overwrites it: a 10-second handshake leaves 50 of the default 60 seconds
  // for the request.
  const auto since = connection->since_;
  Unlink(connection);
  Append(connection, kReading, since);
}

void ConnectionSet::Remove(Closable* connection) {
  if (connection->set_ != this) return;
  Unlink(connection);
  connection->set_ = nullptr;
  --size_;
  // Last, as it may run the shutdown callback, which then finds the connection fully removed.
  if (connection->busy_) NoteOneLessBusy();
}

bool ConnectionSet::MarkBusy(Closable* connection) {
  if (closing_) return false;
  // Counted only on the change from idle, so a repeated call cannot keep the count above zero for
  // good.
  if (!connection->busy_) ++busy_count_;
  connection->busy_ = true;
  // A first request's time counts from the accept; a later one's from its first byte.
  if (connection->list_ == kIdle) MoveTo(connection, kReading);
  return true;
}

void ConnectionSet::MarkAnswering(Closable* connection) {
  if (connection->set_ == this && connection->list_ != kEnding) MoveTo(connection, kAnswering);
}

bool ConnectionSet::MarkIdle(Closable* connection) {
  const bool was_busy = connection->busy_;
  connection->busy_ = false;
  if (connection->set_ == this && connection->list_ != kEnding) MoveTo(connection, kIdle);
  if (was_busy) NoteOneLessBusy();
  return !closing_;
}

bool ConnectionSet::Closing() const { return closing_; }

std::size_t ConnectionSet::size() const { return size_; }

std::size_t ConnectionSet::handshakes() const { return handshakes_; }

std::size_t ConnectionSet::Expire() {
  const auto now = clock_();
  std::size_t ended = 0;
  // End takes the head off the list, which is what lets the loop advance and finish.
  for (Closable* c; (c = Expired(kReading, timeouts_.header, now)) != nullptr; ++ended) End(c);
  for (Closable* c; (c = Expired(kIdle, timeouts_.keep_alive, now)) != nullptr; ++ended) End(c);
  return ended;
}

bool ConnectionSet::CloseLongestWaiting() {
  Closable* longest = nullptr;
  for (const List list : {kHandshaking, kReading, kIdle}) {
    Closable* first = lists_[list].first;
    if (first != nullptr && (longest == nullptr || first->since_ < longest->since_)) {
      longest = first;
    }
  }
  if (longest == nullptr) return false;
  End(longest);
  return true;
}

void ConnectionSet::Close() {
  closing_ = true;
  // Collected first: a connection may leave the set as it closes.
  std::vector<Closable*> idle;
  for (const List list : {kHandshaking, kReading, kIdle, kAnswering}) {
    for (Closable* c = lists_[list].first; c != nullptr; c = c->next_) {
      // The flag decides, not the list: in kReading, a connection that has sent nothing closes,
      // while one partway through its request gets its answer.
      if (!c->busy_) idle.push_back(c);
    }
  }
  for (Closable* connection : idle) connection->CloseNow();
}

void ConnectionSet::WhenNoneBusy(std::function<void()> then) {
  // The callback may run inside this call, so the caller must have its own state ready first.
  if (busy_count_ == 0) return then();
  none_busy_ = std::move(then);
}

void ConnectionSet::Append(Closable* connection, List list,
                           std::chrono::steady_clock::time_point since) {
  Links& links = lists_[list];
  if (list == kHandshaking) ++handshakes_;
  connection->list_ = list;
  connection->since_ = since;
  connection->next_ = nullptr;
  connection->prev_ = links.last;
  if (links.last != nullptr) links.last->next_ = connection;
  links.last = connection;
  if (links.first == nullptr) links.first = connection;
}

void ConnectionSet::Unlink(Closable* connection) {
  // Relies on list_ still naming the list that holds the connection, so it must run before Append
  // changes it.
  Links& links = lists_[connection->list_];
  if (connection->list_ == kHandshaking) --handshakes_;
  if (connection->prev_ != nullptr) connection->prev_->next_ = connection->next_;
  if (connection->next_ != nullptr) connection->next_->prev_ = connection->prev_;
  if (links.first == connection) links.first = connection->next_;
  if (links.last == connection) links.last = connection->prev_;
  connection->prev_ = connection->next_ = nullptr;
}

void ConnectionSet::MoveTo(Closable* connection, List list) {
  Unlink(connection);
  Append(connection, list, clock_());
}

Closable* ConnectionSet::Expired(List list, std::chrono::nanoseconds timeout,
                                 std::chrono::steady_clock::time_point now) const {
  Closable* first = lists_[list].first;
  // The limit itself counts as expired: with a 60-second timeout, an entry made at second 5 is
  // returned from second 65.
  return first != nullptr && now - first->since_ >= timeout ? first : nullptr;
}

// Out of the waiting lists first, so that the connection is not found again while its cancelled
// operation has yet to complete.
void ConnectionSet::End(Closable* connection) {
  MoveTo(connection, kEnding);
  connection->CloseNow();
}

void ConnectionSet::NoteOneLessBusy() {
  if (--busy_count_ != 0 || !none_busy_) return;
  // Emptied before the call, so it runs once and may itself register a new callback without losing
  // it.
  std::exchange(none_busy_, nullptr)();
}

}  // namespace qm::http
