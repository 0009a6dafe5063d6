// What the trace log says about the reading of a followed log, alike for every log the exporter
// reads: its unreadable lines (at most ten a scrape, each with its reason, and the line itself
// only when asked, for a line may hold a login, a password or a client's address), a reading that
// went back to the file's beginning, and each change of the file's state.
//
// Thread-safety: none. LineTraces lives for one scrape's reading; StateTraces is used under the
// reader's lock.
#pragma once

#include <string>
#include <string_view>

#include "logfile/log_follower.h"

namespace qm::logfile {

// The traces of one scrape's reading. name is the log's, as a trace line starts ("Transfer log").
class LineTraces {
 public:
  LineTraces(std::string_view name, const std::string& path, bool show_lines);

  void Unreadable(std::string_view line, std::string_view reason);
  void Restarted(std::string_view reason) const;
  // Says how many unreadable lines were not traced, if any.
  void Finish() const;

 private:
  const std::string_view name_;
  const std::string path_;  // quoted
  const bool showLines_;
  int traced_ = 0;
};

// Traces the file's state when it changes. A file readable from the start is the normal case and
// not traced.
class StateTraces {
 public:
  void Note(std::string_view name, const std::string& path, const PollResult& result);

 private:
  bool traced_ = false;
  FileState state_ = FileState::kReadable;
  std::string problem_;
};

}  // namespace qm::logfile
