// A followed log as the collectors read it at scrapes, alike for every log the exporter reads: one
// scrape reads at a time (a scrape that finds the reading taken does not wait; it answers with the
// totals so far, and the other hands over what it reads with its own answer), a scrape whose client
// has gone reads nothing, and a reading stops at the scrape's deadline. The file's state is traced
// when it changes (logfile/read_traces.h).
//
// Thread-safety: Start and Read may be called from several threads at once.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "context/scrape.h"
#include "logfile/log_follower.h"
#include "logfile/read_traces.h"

namespace qm::logfile {

class ScrapedLog {
 public:
  // name starts the log's trace lines ("Transfer log").
  ScrapedLog(std::string_view name, std::string path, FollowLimits limits);

  // Goes to the end of the file, so that only lines written from now on count.
  void Start();

  // Hands the lines added since the last reading to sink, unless another scrape is reading or
  // nobody waits for this one; then calls took with the reading's result, before the next reading
  // may start, so that what the readings found is taken in their order. False when it read nothing.
  bool Read(LineSink& sink, const Scrape& scrape,
            const std::function<void(const PollResult&)>& took);

  const std::string& path() const { return follower_.path(); }

 private:
  const std::string_view name_;
  std::mutex mu_;
  LogFollower follower_;
  StateTraces stateTraces_;
};

}  // namespace qm::logfile
