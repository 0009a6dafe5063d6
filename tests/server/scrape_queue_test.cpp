// The scrape queue: scrapes posted from any thread run one at a time, each poster's in the order it
// posted them, so two scrapes never run their collectors side by side.
#include "server/scrape_queue.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace qm::server {
namespace {

using namespace std::chrono_literals;

// Records which scrapes ran, in what order, and whether two ever ran at once.
class Recorder {
 public:
  explicit Recorder(int expected) : expected_(expected) {}

  std::function<void()> Scrape(int poster, int index) {
    return [this, poster, index] {
      if (running_.fetch_add(1) != 0) overlapped_ = true;
      std::this_thread::yield();  // room for another scrape to slip in, were it able to
      {
        std::lock_guard lock(mu_);
        ran_.push_back({poster, index});
      }
      running_.fetch_sub(1);
      if (++done_ == expected_) all_done_.set_value();
    };
  }
  bool WaitAll() { return all_done_future_.wait_for(20s) == std::future_status::ready; }
  bool overlapped() const { return overlapped_; }
  std::vector<std::array<int, 2>> ran() {
    std::lock_guard lock(mu_);
    return ran_;
  }

 private:
  const int expected_;
  std::atomic<int> running_{0};
  std::atomic<int> done_{0};
  std::atomic<bool> overlapped_{false};
  std::mutex mu_;
  std::vector<std::array<int, 2>> ran_;
  std::promise<void> all_done_;
  std::future<void> all_done_future_ = all_done_.get_future();
};

TEST(ScrapeQueue, RunsScrapesOneAtATimeInTheOrderPosted) {
  constexpr int kScrapes = 50;
  Recorder recorder(kScrapes);
  ScrapeQueue queue;
  for (int i = 0; i < kScrapes; ++i) queue.Post(recorder.Scrape(0, i));
  ASSERT_TRUE(recorder.WaitAll());
  EXPECT_FALSE(recorder.overlapped());
  const auto ran = recorder.ran();
  ASSERT_EQ(ran.size(), static_cast<std::size_t>(kScrapes));
  for (int i = 0; i < kScrapes; ++i) EXPECT_EQ(ran[i][1], i) << "position " << i;
}

TEST(ScrapeQueue, ScrapesPostedFromSeveralThreadsNeverOverlap) {
  constexpr int kPosters = 4;
  constexpr int kEach = 25;
  Recorder recorder(kPosters * kEach);
  ScrapeQueue queue;
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) queue.Post(recorder.Scrape(p, i));
    });
  }
  for (auto& poster : posters) poster.join();
  ASSERT_TRUE(recorder.WaitAll());
  EXPECT_FALSE(recorder.overlapped());
  std::array<int, kPosters> next{};
  for (const auto& [poster, index] : recorder.ran()) {
    EXPECT_EQ(index, next[poster]) << "poster " << poster << " out of order";
    next[poster] = index + 1;
  }
  for (int p = 0; p < kPosters; ++p) EXPECT_EQ(next[p], kEach) << "poster " << p;
}

// Idle is what lets a scrape be answered on the loop without overtaking one queued before it:
// false from the post until the scrape has finished, and then what the scrape wrote is visible.
TEST(ScrapeQueue, IsIdleOnlyWhenNothingIsQueuedOrRunning) {
  ScrapeQueue queue;
  EXPECT_TRUE(queue.Idle());
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  int written = 0;  // written on the queue's thread, read here once the queue is idle
  queue.Post([released] { released.wait(); });
  queue.Post([&written] { written = 42; });
  EXPECT_FALSE(queue.Idle()) << "a scrape is running and another is queued";
  release.set_value();
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (!queue.Idle() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(queue.Idle());
  EXPECT_EQ(written, 42);
}

}  // namespace
}  // namespace qm::server
