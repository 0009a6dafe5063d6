#include "exposition/encoding_negotiation.h"

#include <array>
#include <string_view>
#include <utility>

namespace qm::exposition {
namespace {

struct CodingEntry {
  std::string_view coding;
  double q = 1;
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Token characters of HTTP, plus '/' as some clients send media-type-like values.
bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~/").find(c) != std::string_view::npos;
}

void SkipSpace(std::string_view& s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
}

std::string_view TakeToken(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && IsTokenChar(s[n])) ++n;
  const std::string_view token = s.substr(0, n);
  s.remove_prefix(n);
  return token;
}

// A quality value: "0" or "1", optionally followed by "." and digits. Returns -1 when malformed.
double TakeQuality(std::string_view& s) {
  if (s.empty() || (s.front() != '0' && s.front() != '1')) return -1;
  double q = s.front() - '0';
  s.remove_prefix(1);
  if (s.empty() || s.front() != '.') return q;
  s.remove_prefix(1);
  double scale = 0.1;
  while (!s.empty() && s.front() >= '0' && s.front() <= '9') {
    q += (s.front() - '0') * scale;  // digits beyond double precision add nothing, harmlessly
    scale /= 10;
    s.remove_prefix(1);
  }
  return q;
}

// Calls f for each well-formed entry of one header field, up to the first malformed one.
template <typename F>
void ForEachEntry(std::string_view s, F&& f) {
  for (;;) {
    CodingEntry entry;
    entry.coding = TakeToken(s);
    if (entry.coding.empty()) return;
    SkipSpace(s);
    if (!s.empty() && s.front() == ';') {
      s.remove_prefix(1);
      SkipSpace(s);
      if (!s.starts_with("q=")) return;
      s.remove_prefix(2);
      entry.q = TakeQuality(s);
      if (entry.q < 0) return;
    }
    f(entry);
    SkipSpace(s);
    if (s.empty() || s.front() != ',') return;
    s.remove_prefix(1);
    SkipSpace(s);
  }
}

constexpr std::array<std::pair<ContentCoding, std::string_view>, 3> kOffers{{
    {ContentCoding::kIdentity, "identity"},
    {ContentCoding::kGzip, "gzip"},
    {ContentCoding::kZstd, "zstd"},
}};

}  // namespace

std::string_view CodingName(ContentCoding coding) {
  for (const auto& [offer, name] : kOffers) {
    if (offer == coding) return name;
  }
  return "identity";
}

ContentCoding NegotiateEncoding(const std::vector<std::string_view>& accept_encoding_fields) {
  ContentCoding best = ContentCoding::kIdentity;
  double best_q = -1;
  // Offers in order, and only a strictly higher quality replaces the best: an earlier offer wins
  // a tie.
  for (const auto& offer : kOffers) {
    for (const std::string_view field : accept_encoding_fields) {
      ForEachEntry(field, [&](const CodingEntry& entry) {
        if (entry.q > best_q && (entry.coding == "*" || entry.coding == offer.second)) {
          best_q = entry.q;
          best = offer.first;
        }
      });
    }
  }
  // A winner of quality 0 is not acceptable compressed or not; the body goes out uncompressed.
  return best_q == 0 ? ContentCoding::kIdentity : best;
}

}  // namespace qm::exposition
