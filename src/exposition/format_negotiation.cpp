/*
 * Reads an Accept header into a ranked list of media ranges and walks it until one names a format
 * that can be produced. ParseAccept splits at commas, ParseEntry splits each part at semicolons,
 * and a stable sort puts the preferred ranges first. NegotiateFormat then asks Decide about each
 * in turn, collecting the escaping scheme on the way, and ContentType words the outcome for the
 * reply. Parsed entries are views into the header text, so that text must outlive them; the result
 * owns its escaping string.
 */
#include "exposition/format_negotiation.h"

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <utility>
#include <vector>

namespace qm::exposition {
namespace {

constexpr std::string_view kProtoType = "application/vnd.google.protobuf";
constexpr std::string_view kProtoMainType = "application";
constexpr std::string_view kProtoSubtype = "vnd.google.protobuf";
constexpr std::string_view kProtoMessage = "io.prometheus.client.MetricFamily";

struct AcceptEntry {
  std::string_view type;
  std::string_view subtype;
  double q = 1;
  // In header order; a later parameter of the same name overrides an earlier one.
  std::vector<std::pair<std::string_view, std::string_view>> params;

  // An absent parameter and one with an empty value both give an empty view, so callers cannot
  // tell them apart.
  std::string_view Param(std::string_view name) const {
    for (auto it = params.rbegin(); it != params.rend(); ++it) {
      if (it->first == name) return it->second;
    }
    return {};
  }
  // 0 for type/subtype, 1 with one wildcard, 2 for */*.
  int Wildcards() const { return (type == "*") + (subtype == "*"); }
};

std::string_view TrimSpaces(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// Splits on every separator; no quoting is honoured, as scrapers send none.
template <typename F>
void ForEachPart(std::string_view text, char separator, F&& f) {
  // Calls f at least once: an empty text gives one empty part, and "a,,b" gives "a", "" and "b".
  for (;;) {
    const std::size_t at = text.find(separator);
    f(text.substr(0, at));
    if (at == std::string_view::npos) return;
    text.remove_prefix(at + 1);
  }
}

// A decimal (or C-style hexadecimal) number at single precision; anything else counts as 0.
double ParseQuality(std::string_view text) {
  text = TrimSpaces(text);
  if (text.empty() || text.size() > 64) return 0;
  const std::string copy(text);
  if (copy[0] != '+' && copy[0] != '-' && copy[0] != '.' && (copy[0] < '0' || copy[0] > '9')) {
    return 0;  // strtod would also take leading white space, "inf" and "nan"
  }
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(copy.c_str(), &end);
  // The whole text must be consumed, so "0.5x" gives 0. NaN can still arrive here as "+nan", past
  // the first-character test, and would break the ordering that the sort in ParseAccept relies on.
  if (end != copy.c_str() + copy.size() || std::isnan(v)) return 0;
  // Converting a double beyond the range of float has no defined result, so 1e39 becomes infinity
  // instead. Rounding to float below makes 0.5 and 0.50000001 equal, leaving such a pair to the
  // wildcard and header-order rules.
  if (std::fabs(v) > FLT_MAX) return std::copysign(HUGE_VAL, v);
  return static_cast<float>(v);
}

// One comma-separated part of the header; false when it holds no usable media range.
bool ParseEntry(std::string_view part, AcceptEntry& entry) {
  part = TrimSpaces(part);
  bool first = true;
  bool usable = true;
  ForEachPart(part, ';', [&](std::string_view piece) {
    if (!usable) return;
    if (first) {
      first = false;
      const std::size_t slash = piece.find('/');
      entry.type = TrimSpaces(piece.substr(0, slash));
      if (slash == std::string_view::npos) {
        usable = entry.type == "*";
        entry.subtype = "*";
      } else {
        const std::string_view rest = piece.substr(slash + 1);
        usable = rest.find('/') == std::string_view::npos;
        entry.subtype = TrimSpaces(rest);
      }
      return;
    }
    const std::size_t equals = piece.find('=');
    if (equals == std::string_view::npos) return;
    const std::string_view name = TrimSpaces(piece.substr(0, equals));
    const std::string_view value = piece.substr(equals + 1);
    if (name == "q") {
      entry.q = ParseQuality(value);
    } else {
      entry.params.emplace_back(name, TrimSpaces(value));
    }
  });
  return usable;
}

std::vector<AcceptEntry> ParseAccept(std::string_view header) {
  std::vector<AcceptEntry> entries;
  ForEachPart(header, ',', [&](std::string_view part) {
    AcceptEntry entry;
    if (ParseEntry(part, entry)) entries.push_back(std::move(entry));
  });
  std::stable_sort(entries.begin(), entries.end(), [](const AcceptEntry& a, const AcceptEntry& b) {
    if (a.q != b.q) return a.q > b.q;
    return a.Wildcards() < b.Wildcards();
  });
  return entries;
}

bool IsKnownEscaping(std::string_view scheme) {
  return scheme == "allow-utf-8" || scheme == "underscores" || scheme == "dots" ||
         scheme == "values";
}

std::optional<Format> Decide(const AcceptEntry& entry) {
  if (entry.type == kProtoMainType && entry.subtype == kProtoSubtype &&
      entry.Param("proto") == kProtoMessage) {
    const std::string_view encoding = entry.Param("encoding");
    if (encoding == "delimited") return Format::kProtoDelimited;
    if (encoding == "text") return Format::kProtoText;
    if (encoding == "compact-text") return Format::kProtoCompactText;
  }
  if (entry.type == "text" && entry.subtype == "plain") {
    const std::string_view version = entry.Param("version");
    if (version.empty() || version == "0.0.4") return Format::kText;
  }
  return std::nullopt;
}

}  // namespace

NegotiatedFormat NegotiateFormat(std::optional<std::string_view> accept) {
  NegotiatedFormat negotiated;
  if (!accept) return negotiated;
  for (const AcceptEntry& entry : ParseAccept(*accept)) {
    const std::string_view escaping = entry.Param("escaping");
    // Taken before Decide, so a range that decides nothing still counts: "a/b;escaping=dots,
    // text/plain" gives text with dots, as the second entry names no scheme of its own.
    if (IsKnownEscaping(escaping)) negotiated.escaping = std::string(escaping);
    if (const auto format = Decide(entry)) {
      negotiated.format = *format;
      return negotiated;
    }
  }
  return negotiated;
}

std::string ContentType(const NegotiatedFormat& negotiated) {
  std::string type;
  switch (negotiated.format) {
    case Format::kText:
      type = "text/plain; version=0.0.4; charset=utf-8";
      break;
    case Format::kProtoDelimited:
      type = std::string(kProtoType) + "; proto=" + std::string(kProtoMessage) +
             "; encoding=delimited";
      break;
    case Format::kProtoText:
      type = std::string(kProtoType) + "; proto=" + std::string(kProtoMessage) + "; encoding=text";
      break;
    case Format::kProtoCompactText:
      type = std::string(kProtoType) + "; proto=" + std::string(kProtoMessage) +
             "; encoding=compact-text";
      break;
  }
  return type + "; escaping=" + negotiated.escaping;
}

}  // namespace qm::exposition
