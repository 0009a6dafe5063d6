#include "collector/scoreboard_figures.h"

#include <strings.h>

#include "collector/report.h"
#include "scoreboard/ftpwho_line.h"
#include "text/text.h"

namespace qm::collector {
namespace {

using scoreboard::Entry;
using scoreboard::FieldText;

// The white space the report reader skips between fields (not vertical tab).
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool HasBracketPair(std::string_view text) {
  const std::size_t open = text.find('[');
  return open != std::string_view::npos && text.find(']', open) != std::string_view::npos;
}

// The command the reader takes from what follows "(n/a)" or a percentage and its blanks: the two
// words of ProFTPD's SFTP transfers, else the first word.
std::string_view FirstCommand(std::string_view rest) {
  for (std::string_view two_words : {"scp download", "scp upload"}) {
    if (rest.starts_with(two_words) &&
        (rest.size() == two_words.size() || IsBlank(rest[two_words.size()]))) {
      return two_words;
    }
  }
  std::size_t end = 0;
  while (end < rest.size() && !IsBlank(rest[end])) ++end;
  return TrimUnicodeSpace(rest.substr(0, end));
}

// `scratch` holds what a returned view points into.
std::string_view StateOf(const Entry& entry, std::time_t now, std::string& scratch) {
  const std::string_view user = FieldText(entry.user);
  if (user == "(none)") return "(authenticating)";
  const std::string_view cmd = FieldText(entry.cmd);
  const std::string_view arg = FieldText(entry.cmd_arg);
  // The reader takes the first bracketed, bracket-free text after the user that the rest of the
  // line fits as the session time; brackets of the entry's own could come first.
  const bool odd_brackets =
      HasBracketPair(user) || cmd.find('[') != cmd.npos || arg.find('[') != arg.npos;
  if (cmd == "idle" && !odd_brackets) return "idle";
  // What follows the marker: "<cmd> <arg>".
  scratch.assign(cmd);
  scratch += ' ';
  scratch += arg;
  const std::string_view words = scratch;
  std::size_t from = 0;
  while (from < words.size() && IsBlank(words[from])) ++from;
  const bool download = scoreboard::IsDownload(cmd);
  const bool marker_read = download
                               ? scoreboard::ShowsProgressNumber(entry.xfer_size, entry.xfer_done)
                               : from < words.size();
  if (!odd_brackets) {
    if (marker_read) return FirstCommand(words.substr(from));
    // A line whose marker the reader cannot take is still an idle one when it ends so.
    const bool ends_idle =
        words.size() >= 5 && words.ends_with("idle") && IsBlank(words[words.size() - 5]);
    return ends_idle ? "idle" : "";
  }
  scratch.clear();
  scoreboard::AppendFtpwhoLine(scratch, entry, now);
  if (!scratch.empty() && scratch.back() == '\n') scratch.pop_back();
  return ScanSession(scratch).command;
}

}  // namespace

std::string ConnectionState(const Entry& entry, std::time_t now) {
  std::string scratch;
  return std::string(StateOf(entry, now, scratch));
}

void ScoreboardFigures::Add(const Entry& entry) {
  countClass(FieldText(entry.class_name));
  // The report writes a negative pid with its sign, and the reader takes no such line for a
  // session.
  if (entry.pid <= 0) return;
  sessionsSeen_ = true;
  const std::string_view state = StateOf(entry, now_, scratch_);
  if (auto it = states_.find(state); it != states_.end()) {
    ++it->second;
  } else {
    states_.emplace(std::string(state), 1);
  }
}

// ftpwho's tally: a new class takes the next of its 100 places; once all are taken, a session of
// yet another class is counted nowhere.
void ScoreboardFigures::countClass(std::string_view name) {
  constexpr std::size_t kMaxClasses = 100;
  for (ClassCount& known : classes_) {
    if (known.name.size() == name.size() &&
        ::strncasecmp(known.name.c_str(), name.data(), name.size()) == 0) {
      ++known.count;
      return;
    }
  }
  if (classes_.size() < kMaxClasses) classes_.push_back({std::string(name), 1});
}

ReportFigures ScoreboardFigures::Finish(const scoreboard::Header& header) const {
  ReportFigures figures;
  if (header.daemon_pid != 0) {
    // ftpwho writes the time since the daemon started in whole minutes, from an int; a negative
    // time comes out in a shape the reader does not take, which reads as 0.
    const int secs = static_cast<int>(now_ - header.uptime);
    figures.uptime = secs < 0 ? 0.0 : static_cast<double>(secs - secs % 60);
  }
  figures.users = classes_.empty() ? 0 : static_cast<double>(classes_.back().count);
  figures.states.insert(states_.begin(), states_.end());
  figures.sessionsSeen = sessionsSeen_;
  return figures;
}

}  // namespace qm::collector
