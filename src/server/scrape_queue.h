// The scrapes' own thread: every scrape of the metrics path runs on it, one at a time, in the
// order the scrapes arrived, off the event loop.
//
// This is the one place scrapes are serialised. Simultaneous scrapes each run ftpwho in turn,
// never side by side: the collectors are called by one scrape at a time, so none of them needs a
// lock of its own to keep cycles apart. Arrival order means a scrape waits only for those that
// came before it; one whose deadline passed meanwhile fails without running ftpwho, and one whose
// client has gone before its turn is dropped unrun, so clients that give up queue no runs.
//
// A scrape answered where it arrived, on the event loop, keeps to the same order by asking Idle
// first, on the one thread that posts.
//
// Thread-safety: Post and Idle may be called from any thread; Idle's true lasts only while no
// other thread posts, so a caller that relies on it posts from one thread alone. Destroying the
// queue lets the scrape that runs finish (it may wait for a child process) and drops those still
// queued.
#pragma once

#include <atomic>
#include <boost/asio/thread_pool.hpp>
#include <functional>

namespace qm::server {

class ScrapeQueue {
 public:
  ScrapeQueue() = default;
  ~ScrapeQueue();
  ScrapeQueue(const ScrapeQueue&) = delete;
  ScrapeQueue& operator=(const ScrapeQueue&) = delete;

  // Runs scrape on the queue's thread after every scrape posted before it; it must not throw.
  void Post(std::function<void()> scrape);

  // True when no scrape is queued or running: none can start until the next Post, and every one
  // posted before has finished, what it changed visible to the caller.
  bool Idle() const { return unfinished_.load(std::memory_order_acquire) == 0; }

 private:
  std::atomic<int> unfinished_{0};  // posted and not yet finished
  boost::asio::thread_pool thread_{1};
};

}  // namespace qm::server
