/*
 * Turns what a follower reports into trace lines, and holds back the repeats. LineTraces counts
 * unreadable lines and goes quiet past its limit, so Finish has to come after the last of them to
 * give the right remainder. StateTraces remembers the last state and problem across polls and
 * writes only when one of them differs.
 */
#include "logfile/read_traces.h"

#include "log/trace.h"
#include "text/text.h"

namespace qm::logfile {
namespace {

// Traced unreadable lines per scrape: a log full of garbage must not flood standard error.
constexpr int kTracedLinesPerScrape = 10;
// Of an unreadable line, the trace shows this much.
constexpr std::size_t kTracedLineBytes = 256;

std::string Shown(std::string_view line) {
  if (line.size() <= kTracedLineBytes) return Quote(line);
  return Quote(line.substr(0, kTracedLineBytes)) + " (" + std::to_string(line.size()) +
         " bytes, cut)";
}

std::string StateText(const PollResult& result) {
  switch (result.state) {
    case FileState::kReadable:
      return "can be read again";
    case FileState::kMissing:
      return "is missing: " + result.problem;
    case FileState::kUnreadable:
      return "cannot be read: " + result.problem;
    case FileState::kNotRegular:
      return "is not a regular file";
  }
  return result.problem;
}

}  // namespace

LineTraces::LineTraces(std::string_view name, const std::string& path, bool show_lines)
    : name_(name), path_(Quote(path)), showLines_(show_lines) {}

void LineTraces::Unreadable(std::string_view line, std::string_view reason) {
  // Counts even when nothing is written, as Finish needs the full number: 13 bad lines trace 10
  // and leave 3 to report.
  if (++traced_ > kTracedLinesPerScrape) return;
  if (showLines_) {
    log::Trace("{} {}: unreadable line ({}): {}", name_, path_, reason, Shown(line));
  } else {
    log::Trace("{} {}: unreadable line ({})", name_, path_, reason);
  }
}

void LineTraces::Restarted(std::string_view reason) const {
  log::Trace("{} {}: reading from the start: {}", name_, path_, reason);
}

void LineTraces::Finish() const {
  if (traced_ > kTracedLinesPerScrape) {
    log::Trace("{} {}: {} more unreadable lines in this scrape not shown", name_, path_,
               traced_ - kTracedLinesPerScrape);
  }
}

void StateTraces::Note(std::string_view name, const std::string& path, const PollResult& result) {
  const bool first = !traced_;
  // The problem text counts too: a file still unreadable but for another errno is traced again.
  if (!first && result.state == state_ && result.problem == problem_) return;
  traced_ = true;
  state_ = result.state;
  problem_ = result.problem;
  // Returns only after the state is stored, so a later loss and recovery both show as changes.
  if (first && result.state == FileState::kReadable) return;
  log::Trace("{} {} {}", name, Quote(path), StateText(result));
}

}  // namespace qm::logfile
