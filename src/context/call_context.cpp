/*
 * Tracks the current call per thread: a ScopedCall publishes its own context and restores the
 * previous one when destroyed, so scopes nest and must end in reverse order on their own thread.
 */
#include "context/call_context.h"

#include <utility>

namespace qm {
namespace {

thread_local const CallContext* current_call = nullptr;

}  // namespace

const CallContext& CurrentCall() {
  static const CallContext kNone;
  return current_call != nullptr ? *current_call : kNone;
}

ScopedCall::ScopedCall(CallContext context)
    : context_(std::move(context)), previous_(current_call) {
  current_call = &context_;
}

ScopedCall::~ScopedCall() { current_call = previous_; }

}  // namespace qm
