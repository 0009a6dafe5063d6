// The live connections of a listener and whether each is idle (waiting for its next request) or
// busy (reading a request, waiting for its answer or writing it). Shutdown uses it to close idle
// connections at once and to wait for busy ones to finish their current response.
//
// Thread-safety: used on the listener's event loop only, the one thread that touches connections.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace qm::http {

class ConnectionSet;

// What the set needs of a connection.
class Closable {
 public:
  virtual ~Closable() = default;
  // Ends an idle connection at once, on the event loop.
  virtual void CloseNow() = 0;

 protected:
  // Leaves the set it joined, if it is still in one: not after leaving, and not once the set is
  // gone (its listener destroyed while the loop still holds this connection's pending operation,
  // after a shutdown that ran out of time).
  void LeaveSet();

 private:
  friend class ConnectionSet;
  // The set's links, kept in the connection so that joining the set allocates nothing.
  ConnectionSet* set_ = nullptr;  // while in it
  Closable* prev_ = nullptr;
  Closable* next_ = nullptr;
  bool busy_ = false;
};

class ConnectionSet {
 public:
  ConnectionSet() = default;
  ConnectionSet(const ConnectionSet&) = delete;
  ConnectionSet& operator=(const ConnectionSet&) = delete;
  // Lets the connections still in it know that it is gone.
  ~ConnectionSet();

  // Registers a new, idle connection. False once closing began: the caller ends the connection
  // without serving it.
  bool Add(Closable* connection);
  // Forgets the connection; it is ending.
  void Remove(Closable* connection);
  // The first bytes of a request arrived. False once closing began: the connection counts as
  // idle and ends without an answer.
  bool MarkBusy(Closable* connection);
  // The response is written. False once closing began: the connection ends now.
  bool MarkIdle(Closable* connection);
  bool Closing() const;
  std::size_t size() const;
  // Connections added and removed so far: it stops changing when connections stop coming and going.
  std::uint64_t churn() const;

  // Begins closing: refuses new connections and closes idle ones.
  void Close();
  // Calls then once no connection is busy: at once when none is, else when the last busy one
  // turns idle or leaves. A later call replaces an earlier one still waiting.
  void WhenNoneBusy(std::function<void()> then);

 private:
  void NoteOneLessBusy();

  std::function<void()> none_busy_;
  Closable* first_ = nullptr;  // the connections, linked through their own fields
  std::size_t size_ = 0;
  std::size_t busy_count_ = 0;
  std::uint64_t churn_ = 0;
  bool closing_ = false;
};

}  // namespace qm::http
