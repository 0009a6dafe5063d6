/*
 * Runs posted closures on one thread: posters append to a queue under mu_, and the loop sleeps on
 * a condition variable until there is work or a stop is flagged.
 */
#include "http/worker.h"

#include <system_error>

namespace qm::http {

bool Worker::Start() {
  std::lock_guard lock(mu_);
  if (thread_.joinable()) return true;
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void Worker::Post(std::function<void()> work) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(work));
  }
  wake_.notify_one();
}

void Worker::Stop() {
  std::thread thread;
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Taken out under the lock but joined after it is released, because Run needs mu_ to see the
    // flag; joining while holding it would deadlock.
    thread = std::move(thread_);
  }
  wake_.notify_one();
  if (thread.joinable()) thread.join();
  std::lock_guard lock(mu_);
  dropped.swap(queue_);  // destroyed outside the lock, after the swap
}

std::size_t Worker::queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void Worker::Run() {
  for (;;) {
    std::function<void()> work;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs with mu_ released, so a piece may itself call Post.
    work();
  }
}

}  // namespace qm::http
