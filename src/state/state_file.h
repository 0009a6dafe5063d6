// The state file's text, written and read back. A first line names the format and its version;
// then one section per log, each closed by a line holding the hash of the section's text, so that
// a section cut off by a crash or altered by hand is refused alone and the others are still used.
// Every number is checked to be in range before it is trusted: a file made to look like ours
// cannot point a reader past a file's end or set a counter to what no log could give.
//
//   quay_meter state 1
//   log transfer_log
//   path 9f1c0e2d4b6a8f00            (hash of the log's path)
//   at_end 0
//   current 1
//   file DEV INO OFFSET SKIPPING HEAD_BYTES HEAD_HASH TAIL_BYTES TAIL_HASH
//   count proftpd_deletions_total 3
//   sum proftpd_transfer_duration_seconds_sum.upload 12.5
//   end 51d2c0ffee00aa11
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "state/log_mark.h"
#include "state/saved_counts.h"

namespace qm::state {

inline constexpr int kStateFormatVersion = 1;

// What is kept of one followed log.
struct LogState {
  std::uint64_t pathHash = 0;
  LogMark mark;
  SavedCounts counts;

  bool operator==(const LogState&) const = default;
};

// The logs by key ("transfer_log").
using LogStates = std::map<std::string, LogState, std::less<>>;

std::string EncodeState(const LogStates& logs);

struct DecodedState {
  std::string problem;  // why the whole file is refused; empty when its sections were read
  LogStates logs;       // the sound sections
  std::map<std::string, std::string, std::less<>> refused;  // key -> why its section is refused
};

DecodedState DecodeState(std::string_view text);

}  // namespace qm::state
