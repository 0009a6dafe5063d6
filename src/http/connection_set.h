// The live connections of a listener and whether each is idle (waiting for its next request) or
// busy (reading a request, running the handler or writing the response). Shutdown uses it to
// close idle connections at once and to wait for busy ones to finish their current response.
//
// Thread-safety: every operation may be called from any thread; one mutex guards the set.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <unordered_map>

namespace qm::http {

class ConnectionSet {
 public:
  // Registers the socket of a new, idle connection. False once closing began: the caller closes
  // the socket without serving it.
  bool Add(int fd);
  // Forgets the connection; call it before closing the socket, so that Close never shuts down a
  // descriptor that has been closed and perhaps reused.
  void Remove(int fd);
  // The first bytes of a request arrived. False once closing began: the connection counts as
  // idle and ends without an answer.
  bool MarkBusy(int fd);
  // The response is written. False once closing began: the connection ends now.
  bool MarkIdle(int fd);
  bool Closing() const;

  // Begins closing: refuses new connections and shuts down the sockets of idle ones, which wakes
  // their tasks so that they end.
  void Close();
  // Waits until no connection is busy; false when busy ones remain at the deadline.
  bool WaitUntilNoneBusy(std::chrono::steady_clock::time_point deadline);

 private:
  mutable std::mutex mu_;
  std::condition_variable none_busy_;
  std::unordered_map<int, bool> busy_;  // socket descriptor -> busy
  std::size_t busy_count_ = 0;
  bool closing_ = false;
};

}  // namespace qm::http
