// The scrapes' own thread: every scrape of the metrics path runs on it, one at a time, in the
// order the scrapes arrived, off the event loop.
//
// This is the one place scrapes are serialised. Simultaneous scrapes each run ftpwho in turn,
// never side by side: the collectors are called by one scrape at a time, so none of them needs a
// lock of its own to keep cycles apart. Arrival order means a scrape waits only for those that
// came before it; one whose deadline passed meanwhile fails without running ftpwho, and one whose
// client has gone before its turn is dropped unrun, so clients that give up queue no runs.
//
// Thread-safety: Post may be called from any thread. Destroying the queue lets the scrape that
// runs finish (it may wait for a child process) and drops those still queued.
#pragma once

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

 private:
  boost::asio::thread_pool thread_{1};
};

}  // namespace qm::server
