/*
 * Searches each pattern unanchored in a line and hands back its named groups as the fields of
 * UptimeTexts or SessionFields. Compile builds an expression once for a function-local static,
 * Search fills a Groups array by group index, and Group turns a name into that index. The groups
 * are views into the searched line, so the line must outlive them. A search that finds nothing
 * leaves the result at its defaults.
 */
#include "collector/report_reference.h"

#include <re2/re2.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "text/text.h"

namespace qm::collector::reference {
namespace {

constexpr std::string_view kUptimePattern =
    R"(standalone FTP daemon \[(?P<pid>\d*)\], up for(\s(?P<days>\d*) days?,)?)"
    R"((\s{1,2}(?P<hrs>\d*) hrs?)? (?P<min>\d*) min)";
constexpr std::string_view kSessionLineTest = R"(^\d+ )";
constexpr std::string_view kSessionHead =
    R"(\s*(?P<pid>\d+) (?P<user>.+?)\s+\[(?P<began_session>[^\[\]]+)\])";
constexpr std::string_view kAuthenticatingTail = R"(\s+(?P<cmd>\(authenticating\))$)";
constexpr std::string_view kNoProgressTail =
    R"(\s+\(n/a\)\s+(?P<cmd>scp (?:download|upload)|\S+)(?P<arg>(?:\s.*)?)$)";
// The two-word commands stand first in the alternation, so they win when white space or the end
// follows. In "scp downloads x" the rest "s x" cannot start an argument, so \S+ takes "scp" and
// the argument is "downloads x".
constexpr std::string_view kProgressTail =
    R"(\s+\(\s*(?P<progress>\d+)%\)\s+)"
    R"((?P<cmd>scp (?:download|upload)|\S+)(?P<arg>(?:\s.*)?)$)";
// At least three bytes of white space must stand between "]" and "idle" when no time is given: one
// for each separator and one for began_idle, which trims to empty. With two the shape does not
// fit.
constexpr std::string_view kIdleTail = R"(\s+(?P<began_idle>.+)\s+(?P<cmd>idle)$)";

constexpr std::size_t kMaxGroups = 8;
using Groups = std::array<std::string_view, kMaxGroups>;

// "." takes any byte but the line feed, as a report may hold any bytes.
const RE2& Compile(std::string_view text) {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  const auto* re = new RE2(re2::StringPiece(text.data(), text.size()), options);
  // Slot 0 holds the whole match, so a pattern may have at most seven capturing groups.
  if (!re->ok() || static_cast<std::size_t>(re->NumberOfCapturingGroups()) >= kMaxGroups) {
    std::fprintf(stderr, "invalid pattern %s: %s\n", std::string(text).c_str(),
                 re->error().c_str());
    std::abort();
  }
  return *re;
}

bool Search(const RE2& re, std::string_view text, Groups& groups) {
  const int n = re.NumberOfCapturingGroups() + 1;
  std::array<re2::StringPiece, kMaxGroups> pieces;
  if (!re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED,
                pieces.data(), n)) {
    return false;
  }
  for (int i = 0; i < n; ++i) {
    const re2::StringPiece& p = pieces[static_cast<std::size_t>(i)];
    groups[static_cast<std::size_t>(i)] =
        p.data() == nullptr ? std::string_view() : std::string_view(p.data(), p.size());
  }
  return true;
}

// A name the pattern lacks gives an empty view, which lets ScanSession ask every shape for
// began_idle and progress.
std::string_view Group(const RE2& re, const Groups& groups, const std::string& name) {
  const auto& names = re.NamedCapturingGroups();
  const auto it = names.find(name);
  return it == names.end() ? std::string_view() : groups[static_cast<std::size_t>(it->second)];
}

struct Shape {
  SessionShape shape;
  const RE2& whole;
};

const std::array<Shape, 4>& Shapes() {
  static const std::array<Shape, 4> shapes = {
      Shape{SessionShape::kAuthenticating,
            Compile(std::string(kSessionHead) + std::string(kAuthenticatingTail))},
      Shape{SessionShape::kNoProgress,
            Compile(std::string(kSessionHead) + std::string(kNoProgressTail))},
      Shape{SessionShape::kProgress,
            Compile(std::string(kSessionHead) + std::string(kProgressTail))},
      Shape{SessionShape::kIdle, Compile(std::string(kSessionHead) + std::string(kIdleTail))},
  };
  return shapes;
}

}  // namespace

bool IsSessionLine(std::string_view line) {
  static const RE2& re = Compile(kSessionLineTest);
  const std::string_view trimmed = TrimUnicodeSpace(line);
  return RE2::PartialMatch(re2::StringPiece(trimmed.data(), trimmed.size()), re);
}

UptimeTexts ScanUptime(std::string_view line) {
  static const RE2& re = Compile(kUptimePattern);
  Groups groups;
  UptimeTexts texts;
  if (!Search(re, line, groups)) return texts;
  texts.found = true;
  texts.days = Group(re, groups, "days");
  texts.hrs = Group(re, groups, "hrs");
  texts.min = Group(re, groups, "min");
  return texts;
}

SessionFields ScanSession(std::string_view line) {
  SessionFields best;
  const char* best_end = nullptr;
  for (const Shape& shape : Shapes()) {
    Groups groups;
    if (!Search(shape.whole, line, groups)) continue;
    const std::string_view time = Group(shape.whole, groups, "began_session");
    // Only a strictly earlier session time replaces the best, so a tie keeps the shape listed
    // first. "[  0m3s] (  7%) RETR a [0m1s] 0m1s idle" fits both the progress and the idle shape
    // at the first bracket, and progress wins.
    if (best_end != nullptr && time.data() + time.size() >= best_end) continue;
    best_end = time.data() + time.size();
    best.shape = shape.shape;
    best.pid = TrimUnicodeSpace(Group(shape.whole, groups, "pid"));
    best.user = TrimUnicodeSpace(Group(shape.whole, groups, "user"));
    best.began_session = TrimUnicodeSpace(time);
    best.began_idle = TrimUnicodeSpace(Group(shape.whole, groups, "began_idle"));
    best.progress = TrimUnicodeSpace(Group(shape.whole, groups, "progress"));
    best.command = TrimUnicodeSpace(Group(shape.whole, groups, "cmd"));
    best.argument = TrimUnicodeSpace(Group(shape.whole, groups, "arg"));
  }
  return best;
}

}  // namespace qm::collector::reference
