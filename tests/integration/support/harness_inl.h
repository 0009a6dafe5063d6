/*
 * Polls a predicate against a steady-clock deadline, asking once more after the deadline so that a
 * late success still counts.
 */
#pragma once

#include <chrono>
#include <thread>

namespace qm::testing {

template <typename Pred>
bool WaitFor(Pred pred, int max_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace qm::testing
