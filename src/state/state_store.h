// The state file of the followed logs: read once at start-up, its sections handed to the logs
// they are of, and written again, whole and atomically, each time a log commits new counts. A
// sound section no log takes (a log not followed this time) is written back as it was. What
// is wrong with the file is said once on standard error (the trace log), with its path and the
// reason, and never stops the exporter: a log without a sound state is read from its end with
// its counts at 0, as without the file. A write that fails is said once per change of the
// failure, not once per scrape.
//
// A file that is there but is not a state of this version (another program's, a newer version's,
// one that cannot be read) is left as it is, and nothing is saved while it is there.
//
// A write is a new file beside the state (mode 0600), written, fsync'd, renamed over the state and
// the directory fsync'd, so that after a crash or a power cut the file holds either the state
// before or the one after, never a mix: the caller shows the new counts only once Commit returns.
//
// Thread-safety: Take and Commit may be called from several threads at once; one lock, held
// across the write, so each write holds every log's last commit.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "error/error.h"
#include "state/state_file.h"

namespace qm::state {

class StateStore {
 public:
  // Reads the file at path; a missing one is a first start.
  explicit StateStore(std::string path);

  // The saved state of the log under key ("transfer_log") if it is sound and of logPath; says
  // why there is none otherwise. name starts the log's messages ("Transfer log").
  std::optional<LogState> Take(std::string_view key, std::string_view name,
                               const std::string& logPath);

  // Keeps the log's state and writes the file with every log's last state. False when the write
  // failed: the file then holds the last state written.
  bool Commit(const std::string& key, LogState log);

  const std::string& path() const { return path_; }

 private:
  Error write();

  const std::string path_;
  std::mutex mu_;
  DecodedState loaded_;
  bool loadedAny_ = false;  // the file was read, whatever it held
  LogStates logs_;          // what the next write holds
  std::string failure_;     // why the last write failed; empty after one that did not
  std::string keptAside_;   // why the file found is not to be overwritten; empty when it may be
};

// Writes text to path as a new file that replaces the old one in one step (see above).
Error ReplaceFile(const std::string& path, std::string_view text);

}  // namespace qm::state
