/*
 * Runs posted scrapes on one thread and counts each from before its post until it ends.
 */
#include "server/scrape_queue.h"

#include <boost/asio/post.hpp>
#include <utility>

namespace qm::server {

ScrapeQueue::~ScrapeQueue() {
  thread_.stop();
  thread_.join();
}

void ScrapeQueue::Post(std::function<void()> scrape) {
  unfinished_.fetch_add(1, std::memory_order_relaxed);
  boost::asio::post(thread_, [this, scrape = std::move(scrape)] {
    scrape();
    // Release pairs with the acquire load in Idle.
    unfinished_.fetch_sub(1, std::memory_order_release);
  });
}

}  // namespace qm::server
