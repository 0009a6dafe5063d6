// The live connections of a listener and whether each is idle (waiting for its next request) or
// busy (reading a request, waiting for its answer or writing it). Shutdown uses it to close idle
// connections at once and to wait for busy ones to finish their current response.
//
// Thread-safety: Add, Remove, MarkBusy, MarkIdle and Close run on the listener's I/O thread, the
// one thread that touches connections; Closing and WaitUntilNoneBusy may be called from any
// thread. One mutex guards the counts.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace qm::http {

// What the set needs of a connection.
class Closable {
 public:
  virtual ~Closable() = default;
  // Ends an idle connection at once, on the I/O thread.
  virtual void CloseNow() = 0;
};

class ConnectionSet {
 public:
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
  // Waits until no connection is busy; false when busy ones remain at the deadline.
  bool WaitUntilNoneBusy(std::chrono::steady_clock::time_point deadline);

 private:
  mutable std::mutex mu_;
  std::condition_variable none_busy_;
  std::unordered_map<Closable*, bool> busy_;  // connection -> busy
  std::size_t busy_count_ = 0;
  std::uint64_t churn_ = 0;
  bool closing_ = false;
};

}  // namespace qm::http
