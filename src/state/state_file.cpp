/*
 * Writes the states of the logs as lines of text and reads them back. AppendSection builds each
 * section apart so that its hash covers the text from the log line up to the end line. DecodeState
 * checks the first line, then walks the rest once, gathering a section's lines until its end line;
 * ParseSection sees them only after the hash has matched. A bad first line refuses the whole text,
 * a bad section only its own key. The line forms in AppendSection and ParseSection must change
 * together.
 */
#include "state/state_file.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "state/fingerprint.h"

namespace qm::state {
namespace {

constexpr std::string_view kMagic = "quay_meter state ";
// More files than a follower ever holds (the one the path names and its old ones).
constexpr std::size_t kMaxFiles = 16;
constexpr std::uint64_t kMaxOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
// Far beyond what any log gives, and far enough from the wrap that sums of counts cannot reach it.
constexpr std::uint64_t kMaxCount = std::uint64_t{1} << 62;

// Padded to 16 digits, so 255 becomes 00000000000000ff; read back by Unsigned with base 16.
std::string Hex(std::uint64_t value) { return fmt::format("{:016x}", value); }

void AppendSection(std::string& out, std::string_view key, const LogState& log) {
  // {:d} writes a bool as 0 or 1, the two forms Flag reads; a plain {} would write true or false.
  std::string section = fmt::format("log {}\npath {}\nat_end {:d}\ncurrent {:d}\n", key,
                                    Hex(log.pathHash), log.mark.openAtEnd, log.mark.hasCurrent);
  for (const FileMark& f : log.mark.files) {
    section += fmt::format("file {} {} {} {:d} {} {} {} {}\n", f.dev, f.ino, f.offset, f.skipping,
                           f.headBytes, Hex(f.headHash), f.tailBytes, Hex(f.tailHash));
  }
  // A name must hold no blank: ParseSection wants exactly three words here, and a fourth would get
  // the whole section refused.
  for (const auto& [name, value] : log.counts.counts()) {
    section += fmt::format("count {} {}\n", name, value);
  }
  // fmt's shortest form reads back to the same double.
  for (const auto& [name, value] : log.counts.sums()) {
    section += fmt::format("sum {} {}\n", name, value);
  }
  out += section;
  out += fmt::format("end {}\n", Hex(Fingerprint(section)));
}

// Splits at each single blank, so two in a row give an empty word between them, while one at the
// end gives none. The words are views into line's text.
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  while (start < line.size()) {
    const std::size_t end = std::min(line.find(' ', start), line.size());
    words.push_back(line.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

// Digits only, in range: no sign, no blank, no second number.
std::optional<std::uint64_t> Unsigned(std::string_view text, int base = 10) {
  std::uint64_t value = 0;
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // ec catches a number too big for 64 bits; the end check refuses text left over, as in 12x, or
  // 0x1f in base 16, where reading stops at the x.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<double> Sum(std::string_view text) {
  double value = 0;
  if (text.empty() || text.front() == '+') return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // from_chars also reads inf and nan, and nan would pass the caller's upper limit, since
  // comparing it is false.
  if (!std::isfinite(value) || value < 0) return std::nullopt;
  return value;
}

std::optional<bool> Flag(std::string_view text) {
  if (text == "0") return false;
  if (text == "1") return true;
  return std::nullopt;
}

std::optional<FileMark> ParseFile(const std::vector<std::string_view>& w) {
  if (w.size() != 9) return std::nullopt;
  const auto dev = Unsigned(w[1]), ino = Unsigned(w[2]), offset = Unsigned(w[3]);
  const auto skipping = Flag(w[4]);
  const auto headBytes = Unsigned(w[5]), headHash = Unsigned(w[6], 16);
  const auto tailBytes = Unsigned(w[7]), tailHash = Unsigned(w[8], 16);
  // These test whether each field was read, not its value: a skipping of false passes.
  if (!dev || !ino || !offset || !skipping || !headBytes || !headHash || !tailBytes || !tailHash) {
    return std::nullopt;
  }
  // The tail lies just before offset, so it cannot be longer than offset: at offset 40 a tail of
  // 40 passes, and one of 41 would start before the file. The limits on both lengths also keep the
  // casts to 32 bits below exact.
  if (*offset > kMaxOffset || *headBytes > kMarkHeadBytes || *tailBytes > kMarkTailBytes ||
      *tailBytes > *offset) {
    return std::nullopt;
  }
  return FileMark{.dev = *dev,
                  .ino = *ino,
                  .offset = *offset,
                  .skipping = *skipping,
                  .headBytes = static_cast<std::uint32_t>(*headBytes),
                  .headHash = *headHash,
                  .tailBytes = static_cast<std::uint32_t>(*tailBytes),
                  .tailHash = *tailHash};
}

// The lines of one section, its end line checked; returns why it is refused, or nothing.
std::optional<std::string> ParseSection(const std::vector<std::string_view>& lines, LogState& log) {
  // Each of these lines must come exactly once, in any order; a repeat fails its own branch and
  // falls through to the one near the end that names it.
  bool path = false, atEnd = false, current = false;
  for (const std::string_view line : lines) {
    const std::vector<std::string_view> w = Words(line);
    const std::string_view word = w.empty() ? std::string_view() : w[0];
    if (word == "path" && w.size() == 2 && !path) {
      const auto hash = Unsigned(w[1], 16);
      if (!hash) return "its path is damaged";
      log.pathHash = *hash;
      path = true;
    } else if (word == "at_end" && w.size() == 2 && !atEnd && Flag(w[1])) {
      log.mark.openAtEnd = *Flag(w[1]);
      atEnd = true;
    } else if (word == "current" && w.size() == 2 && !current && Flag(w[1])) {
      log.mark.hasCurrent = *Flag(w[1]);
      current = true;
    } else if (word == "file") {
      const auto file = ParseFile(w);
      if (!file) return "a file's position is out of range";
      if (log.mark.files.size() == kMaxFiles) return "it holds too many files";
      log.mark.files.push_back(*file);
    } else if (word == "count" && w.size() == 3) {
      const auto value = Unsigned(w[2]);
      if (!value || *value > kMaxCount) return fmt::format("count {} is out of range", w[1]);
      if (log.counts.counts().contains(w[1])) return fmt::format("count {} is twice", w[1]);
      log.counts.Set(std::string(w[1]), *value);
    } else if (word == "sum" && w.size() == 3) {
      const auto value = Sum(w[2]);
      if (!value || *value > static_cast<double>(kMaxCount))
        return fmt::format("sum {} is out of range", w[1]);
      if (log.counts.sums().contains(w[1])) return fmt::format("sum {} is twice", w[1]);
      log.counts.SetSum(std::string(w[1]), *value);
    } else if (word == "path" || word == "at_end" || word == "current") {
      return fmt::format("its {} line is damaged or there twice", word);
    } else {
      return "it holds a line of no known kind";
    }
  }
  if (!path || !atEnd || !current) return "it lacks its path or position";
  // hasCurrent says that the first of files is the current one, so there must be a first.
  if (log.mark.hasCurrent && log.mark.files.empty()) return "its current file is missing";
  return std::nullopt;
}

}  // namespace

std::string EncodeState(const LogStates& logs) {
  std::string out = fmt::format("{}{}\n", kMagic, kStateFormatVersion);
  for (const auto& [key, log] : logs) AppendSection(out, key, log);
  return out;
}

DecodedState DecodeState(std::string_view text) {
  DecodedState decoded;
  if (text.empty()) {
    decoded.problem = "it is empty";
    return decoded;
  }
  const std::size_t firstEnd = text.find('\n');
  const std::string_view first = text.substr(0, firstEnd);
  if (first.substr(0, kMagic.size()) != kMagic) {
    decoded.problem = "it is not a state file of quay_meter";
    return decoded;
  }
  const auto version = Unsigned(first.substr(kMagic.size()));
  if (!version || *version == 0) {
    decoded.problem = "it is not a state file of quay_meter";
    return decoded;
  }
  if (*version > static_cast<std::uint64_t>(kStateFormatVersion)) {
    decoded.problem = fmt::format("it is of a newer format ({}) than this version reads ({})",
                                  *version, kStateFormatVersion);
    return decoded;
  }
  // A first line with no newline counts as a file without sections. Going on would wrap npos + 1
  // to 0 and read that line again as part of rest.
  if (firstEnd == std::string_view::npos) return decoded;

  // Only whole lines: a last line without its newline was cut off.
  std::string_view rest = text.substr(firstEnd + 1);
  std::string key;
  std::size_t sectionStart = 0;  // in rest
  std::vector<std::string_view> lines;
  // Ends the open section. With key empty, the lines up to the next log line are skipped; lines is
  // emptied too, so nothing carries over into the next section.
  auto refuse = [&](std::string why) {
    if (!key.empty() && !decoded.logs.contains(key)) decoded.refused.emplace(key, std::move(why));
    key.clear();
    lines.clear();
  };
  std::size_t at = 0;
  while (at < rest.size()) {
    const std::size_t end = rest.find('\n', at);
    if (end == std::string_view::npos) break;
    const std::string_view line = rest.substr(at, end - at);
    const std::size_t lineStart = at;
    at = end + 1;
    if (line.substr(0, 4) == "log ") {
      if (!key.empty()) refuse("its section is cut off");
      key = std::string(line.substr(4));
      sectionStart = lineStart;
      // Nothing tells which of two sections is the right one, so neither is kept, and clearing key
      // skips the second's lines. A third is caught by refused.
      if (decoded.logs.contains(key) || decoded.refused.contains(key)) {
        decoded.logs.erase(key);
        decoded.refused[key] = "it is in the file twice";
        key.clear();
      }
      continue;
    }
    if (key.empty()) continue;  // outside a section: nothing to trust it with
    if (line.substr(0, 4) == "end ") {
      const auto hash = Unsigned(line.substr(4), 16);
      // The same span AppendSection hashed: from the log line through the newline before the end
      // line.
      if (!hash || *hash != Fingerprint(rest.substr(sectionStart, lineStart - sectionStart))) {
        refuse("its section is damaged (its hash does not match)");
        continue;
      }
      LogState log;
      if (const auto why = ParseSection(lines, log)) {
        refuse(*why);
        continue;
      }
      decoded.logs.emplace(key, std::move(log));
      key.clear();
      lines.clear();
      continue;
    }
    lines.push_back(line);
  }
  // Also reached when the end line lacks its newline, since the loop stops before reading it.
  if (!key.empty()) refuse("its section is cut off");
  return decoded;
}

}  // namespace qm::state
