// A one-shot event without payload: fired at most once, stays fired, and any number of waiters
// may wait for it.
//
// Thread-safety: all operations may be called from any thread.
#pragma once

#include <condition_variable>
#include <mutex>

namespace qm {

class OneShotEvent {
 public:
  void Fire() {
    {
      std::lock_guard lock(mu_);
      fired_ = true;
    }
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return fired_; });
  }
  bool Fired() const {
    std::lock_guard lock(mu_);
    return fired_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool fired_ = false;
};

}  // namespace qm
