/*
 * Guards one follower with a mutex that Start waits for and Read only tries.
 */
#include "logfile/scraped_log.h"

#include <utility>

namespace qm::logfile {

ScrapedLog::ScrapedLog(std::string_view name, std::string path, FollowLimits limits)
    : name_(name), follower_(std::move(path), limits) {}

void ScrapedLog::Start() {
  std::lock_guard lock(mu_);
  follower_.Start();
}

bool ScrapedLog::Read(LineSink& sink, const Scrape& scrape,
                      const std::function<void(const PollResult&)>& took) {
  if (scrape.ClientGone()) return false;
  // Held until return, so took runs under the lock: it must not call Start or Read on this object.
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  const PollResult result = follower_.Poll(sink, scrape.deadline);
  stateTraces_.Note(name_, follower_.path(), result);
  took(result);
  return true;
}

}  // namespace qm::logfile
