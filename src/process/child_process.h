// Running an outside program found on the search path and capturing what it writes.
//
// The program runs without a shell, in a process group of its own, with the null device as
// standard input and one pipe as both standard output and standard error, so that its lines
// arrive in the order it wrote them. It inherits the environment and the working directory but
// no other descriptor. A run is bounded in time and in output size: past either bound the whole
// process group is killed and the run fails.
//
// Thread-safety: the functions may run on several threads at once. They read PATH and the
// environment, which nobody may change while a run starts.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.h"
#include "gocompat/duration.h"

namespace qm {

// The bounds of one run. The run ends at its timeout or at the deadline, whichever comes first,
// or as soon as abandoned says nobody waits for its output any more (asked every tenth of a
// second while the run goes on; empty: never).
struct RunLimits {
  Duration timeout = 10 * kSecond;
  std::size_t max_output = std::size_t{16} << 20;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  std::function<bool()> abandoned;
};

// The path of the program `name` (which holds no slash) on the search path PATH: the first entry,
// in PATH order, that holds an executable regular file of that name. A match under an empty or
// relative entry is refused rather than run from wherever the service happens to stand.
Result<std::string> LookPath(std::string_view name);

// Runs `name` looked up with LookPath, with the given arguments, and returns its standard output
// and standard error together. Fails when the program is not found or refused, cannot start,
// exits with a status other than 0, dies from a signal, outlives limits.timeout or limits.deadline
// (either reads "timed out after" the timeout), is abandoned, or writes more than
// limits.max_output bytes. The child is always reaped before this returns, and with it whatever
// it left running (process/child_guard.h). size_hint is the room made for the output before
// it arrives (a guess, not a bound): a text that grows as it arrives is copied and page-faulted
// again at every doubling.
Result<std::string> RunCombinedOutput(std::string_view name, const std::vector<std::string>& args,
                                      const RunLimits& limits = {}, std::size_t size_hint = 0);

}  // namespace qm
