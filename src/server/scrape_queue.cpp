#include "server/scrape_queue.h"

#include <boost/asio/post.hpp>
#include <utility>

namespace qm::server {

ScrapeQueue::~ScrapeQueue() {
  thread_.stop();
  thread_.join();
}

void ScrapeQueue::Post(std::function<void()> scrape) {
  boost::asio::post(thread_, std::move(scrape));
}

}  // namespace qm::server
