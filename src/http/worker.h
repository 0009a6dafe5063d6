// The one thread on which the listener runs blocking work, one piece at a time in the order it was
// handed over, so that a slow piece (a scrape waiting for a child process) never holds up the I/O
// thread that answers every other request.
//
// Thread-safety: Post and Stop may be called from any thread; the work runs on the worker's own
// thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace qm::http {

class Worker {
 public:
  Worker() = default;
  ~Worker() { Stop(); }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Starts the thread; false when it cannot be started. Calling it again does nothing.
  bool Start();
  // Queues a piece of work.
  void Post(std::function<void()> work);
  // Lets the piece that runs finish, drops the ones still queued and joins the thread.
  void Stop();
  // Pieces waiting for their turn.
  std::size_t queued() const;

 private:
  void Run();

  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace qm::http
