/*
 * Carries a followed log's position and its collector's counts through start-up and scrapes, under
 * one mutex. Start offers the saved counts to the collector, then the saved position to the
 * follower, and reads from the file's end when either is refused. Read polls the follower, saves
 * the position if it differs from the last one saved, and only then passes the result on. Both
 * write through save, which keeps in saved_ what the store last accepted.
 */
#include "logfile/scraped_log.h"

#include <utility>

#include "log/trace.h"
#include "state/fingerprint.h"
#include "text/text.h"

namespace qm::logfile {

ScrapedLog::ScrapedLog(std::string_view name, std::string_view key, std::string path,
                       FollowLimits limits, std::shared_ptr<state::StateStore> store)
    : name_(name), key_(key), follower_(std::move(path), limits), store_(std::move(store)) {}

void ScrapedLog::Start(KeptCounts& kept) {
  std::lock_guard lock(mu_);
  std::optional<state::LogState> saved;
  if (store_ != nullptr) saved = store_->Take(key_, name_, follower_.path());
  const std::string log = std::string(name_) + " " + Quote(follower_.path());
  if (saved && !kept.Restore(saved->counts)) {
    log::Trace(
        "State file {}: the counts saved for {} do not hold together: read from its end, "
        "counts from 0",
        Quote(store_->path()), log);
    saved.reset();
  }
  std::optional<std::vector<std::string>> lost;
  if (saved) lost = follower_.Resume(saved->mark);
  // The counts were restored before the position was tried, so they must be emptied again here;
  // otherwise old totals would go with a reading that starts at the end.
  if (saved && !lost) {
    log::Trace(
        "State file {}: the state of {} is refused (a position lies past the end of its "
        "file): read from its end, counts from 0",
        Quote(store_->path()), log);
    (void)kept.Restore(state::SavedCounts());
  }
  // An empty list still means resumed, with nothing lost; only a missing value leads to a fresh
  // start.
  if (lost) {
    log::Trace("{} resumes where state file {} left it", log, Quote(store_->path()));
    for (const std::string& text : *lost) {
      log::Trace("{} resumed from state file {}, but {}: the lines it held unread are lost", log,
                 Quote(store_->path()), text);
    }
  } else {
    follower_.Start();
  }
  if (store_ != nullptr) save(follower_.Mark(), kept.Counts());
}

bool ScrapedLog::Read(LineSink& sink, const Scrape& scrape,
                      const std::function<state::SavedCounts()>& counted,
                      const std::function<void(const PollResult&)>& took) {
  if (scrape.ClientGone()) return false;
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  const PollResult result = follower_.Poll(sink, scrape.deadline);
  stateTraces_.Note(name_, follower_.path(), result);
  // Saved before the counts are shown: a crash before the save reads these lines again, and none
  // of their counts was shown; one after it shows them from the state.
  if (store_ != nullptr) {
    state::LogMark mark = follower_.Mark();
    // An empty saved_ differs from every mark, so a failed commit leads to another save even when
    // the poll moved nothing.
    if (mark != saved_) save(std::move(mark), counted());
  }
  took(result);
  return true;
}

// Expects mu_ to be held, since it replaces saved_.
void ScrapedLog::save(state::LogMark mark, state::SavedCounts counts) {
  state::LogState log{.pathHash = state::Fingerprint(follower_.path()),
                      .mark = std::move(mark),
                      .counts = std::move(counts)};
  // A failed write is tried again at the next reading, moved on or not.
  if (store_->Commit(key_, log)) {
    saved_ = std::move(log.mark);
  } else {
    saved_.reset();
  }
}

}  // namespace qm::logfile
