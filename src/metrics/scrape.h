// What a scrape asks of the work done on its behalf: the time by which its answer is of any use,
// the time it was given in all, and whether its client still waits for the answer. It is handed
// down explicitly, from the server through the registry to every collector and on to the run of a
// child process, so that each of them can stop once its answer is of no use.
//
// Thread-safety: a value; the client_gone probe may be called from any thread.
#pragma once

#include <chrono>
#include <functional>

#include "gocompat/duration.h"

namespace qm {

struct Scrape {
  using Clock = std::chrono::steady_clock;

  // The answer is of no use after this time; max() when there is no deadline.
  Clock::time_point deadline = Clock::time_point::max();
  // How long the scrape was allowed, from its arrival to the deadline; 0 without a deadline. For
  // messages that name the time a piece of work was given.
  Duration allowed = 0;
  // True once nobody waits for the answer any more (the client has gone); empty means never.
  std::function<bool()> client_gone;

  bool ClientGone() const { return client_gone && client_gone(); }
  bool Expired(Clock::time_point now = Clock::now()) const { return now >= deadline; }
};

}  // namespace qm
