// What the caller of a piece of blocking work still wants from it: the time by which an answer is
// of any use, and whether anybody still waits for the answer at all. The work that runs on behalf
// of a caller (a scrape, down to the run of a child process) reads the context of the call that
// runs on its own thread, so that layers in between (a metrics library calling collectors without
// arguments) need not carry it.
//
// Thread-safety: a context belongs to the thread that installed it; the abandoned check it holds
// may be called from that thread only.
#pragma once

#include <chrono>
#include <functional>

#include "gocompat/duration.h"

namespace qm {

struct CallContext {
  using Clock = std::chrono::steady_clock;

  // The answer is of no use after this time; max() when there is no deadline.
  Clock::time_point deadline = Clock::time_point::max();
  // How long the caller allowed the whole call, from its start to the deadline; 0 without a
  // deadline. For messages that name the time a piece of work was given.
  Duration allowed = 0;
  // True once nobody waits for the answer any more (the client has gone); empty means never.
  std::function<bool()> abandoned;

  bool Abandoned() const { return abandoned && abandoned(); }
  bool Expired(Clock::time_point now = Clock::now()) const { return now >= deadline; }
};

// The context of the call running on this thread; one without deadline that is never abandoned
// outside any call.
const CallContext& CurrentCall();

// Installs a context for the current thread for its lifetime, restoring the one before it after.
class ScopedCall {
 public:
  explicit ScopedCall(CallContext context);
  ~ScopedCall();
  ScopedCall(const ScopedCall&) = delete;
  ScopedCall& operator=(const ScopedCall&) = delete;

 private:
  CallContext context_;
  const CallContext* previous_;
};

}  // namespace qm
