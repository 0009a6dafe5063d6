#include "logfile/scraped_log.h"

#include <utility>

namespace qm::logfile {

ScrapedLog::ScrapedLog(std::string_view name, std::string path, FollowLimits limits)
    : name_(name), follower_(std::move(path), limits) {}

void ScrapedLog::Start() {
  std::lock_guard lock(mu_);
  follower_.Start();
}

bool ScrapedLog::Read(LineSink& sink, const CallContext& call,
                      const std::function<void(const PollResult&)>& took) {
  if (call.Abandoned()) return false;
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  const PollResult result = follower_.Poll(sink, call.deadline);
  stateTraces_.Note(name_, follower_.path(), result);
  took(result);
  return true;
}

}  // namespace qm::logfile
