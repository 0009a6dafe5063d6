// A followed log as the collectors read it at scrapes, alike for every log the exporter reads: one
// scrape reads at a time (a scrape that finds the reading taken does not wait; it answers with the
// totals so far, and the other hands over what it reads with its own answer), a scrape whose client
// has gone reads nothing, and a reading stops at the scrape's deadline. The file's state is traced
// when it changes (logfile/read_traces.h).
//
// With a state store, the reading resumes after a restart where it stopped, and the collector's
// counts with it: each reading that moved on saves its position and the counts it leads to before
// the collector shows them, so whatever ends the process, the saved position and the counts shown
// last agree, and a line is counted once.
//
// Thread-safety: Start and Read may be called from several threads at once.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "logfile/log_follower.h"
#include "logfile/read_traces.h"
#include "metrics/scrape.h"
#include "state/log_mark.h"
#include "state/saved_counts.h"
#include "state/state_store.h"

namespace qm::logfile {

// What a collector keeps of its counts across restarts.
class KeptCounts {
 public:
  virtual ~KeptCounts() = default;
  // Takes saved counts as the collector's own; false when they do not hold together, and then
  // changes nothing.
  virtual bool Restore(const state::SavedCounts& counts) = 0;
  // The counts shown now.
  virtual state::SavedCounts Counts() const = 0;
};

class ScrapedLog {
 public:
  // name starts the log's trace lines ("Transfer log"); key names its state ("transfer_log").
  // Without a store (null), nothing is kept across restarts.
  ScrapedLog(std::string_view name, std::string_view key, std::string path, FollowLimits limits,
             std::shared_ptr<state::StateStore> store = nullptr);

  // Resumes where the saved state of this log left off, when there is a sound one whose counts
  // kept accepts; otherwise goes to the end of the file, so that only lines written from now on
  // count. With a store, the position is then saved with kept's counts.
  void Start(KeptCounts& kept);

  // Hands the lines added since the last reading to sink, unless another scrape is reading or
  // nobody waits for this one. With a store, saves the position with counted(), the counts once
  // the reading is added, when the reading moved on. Then calls took with the reading's result,
  // before the next reading may start, so that what the readings found is taken in their order.
  // False when it read nothing.
  bool Read(LineSink& sink, const Scrape& scrape,
            const std::function<state::SavedCounts()>& counted,
            const std::function<void(const PollResult&)>& took);

  const std::string& path() const { return follower_.path(); }

 private:
  void save(state::LogMark mark, state::SavedCounts counts);

  const std::string_view name_;
  const std::string key_;
  std::mutex mu_;
  LogFollower follower_;
  StateTraces stateTraces_;
  const std::shared_ptr<state::StateStore> store_;
  std::optional<state::LogMark> saved_;  // the position saved last
};

}  // namespace qm::logfile
