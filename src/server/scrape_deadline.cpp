/*
 * Turns the scrape timeout header into the time a scrape may run, in integer arithmetic
 * throughout. ScrapeBudget picks the field out of the request and ParseScrapeTimeout reads its
 * value. The parser's 0 covers both a zero and an unreadable value, and ScrapeBudget answers
 * either with the full bound.
 */
#include "server/scrape_deadline.h"

#include <algorithm>

#include "text/ascii.h"
#include "text/ascii_case.h"

namespace qm::server {

Duration ParseScrapeTimeout(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  // digits, optionally a point and more digits; at least one digit in all
  const std::size_t point = value.find('.');
  const std::string_view whole = value.substr(0, point);
  const std::string_view fraction =
      point == std::string_view::npos ? std::string_view() : value.substr(point + 1);
  // Catches an empty value and a lone ".", which the digit checks below would pass, since all_of
  // is true of an empty range.
  if (whole.empty() && fraction.empty()) return 0;
  if (!std::all_of(whole.begin(), whole.end(), IsDigit) ||
      !std::all_of(fraction.begin(), fraction.end(), IsDigit)) {
    return 0;
  }
  // Leading zeros aside, more than two digits before the point is far beyond the bound.
  const std::size_t first = whole.find_first_not_of('0');
  const std::string_view significant =
      first == std::string_view::npos ? std::string_view() : whole.substr(first);
  if (significant.size() > 2) return 100 * kSecond;
  Duration seconds = 0;
  for (char c : significant) seconds = seconds * 10 + (c - '0');
  Duration nanos = 0;
  Duration unit = kSecond / 10;
  // Each digit weighs a tenth of the one before: "2.5" adds 5 * 100 ms. Digits past the ninth are
  // dropped, as unit has reached 0.
  for (std::size_t i = 0; i < fraction.size() && unit > 0; ++i, unit /= 10) {
    nanos += (fraction[i] - '0') * unit;
  }
  return seconds * kSecond + nanos;
}

Duration ScrapeBudget(const http::Headers& headers) {
  Duration timeout = 0;
  int fields = 0;
  for (const auto& [name, value] : headers.fields()) {
    if (!EqualsIgnoringAsciiCase(name, kScrapeTimeoutHeader)) continue;
    ++fields;
    timeout = ParseScrapeTimeout(value);
  }
  if (fields != 1 || timeout <= 0) return kScrapeBound;
  // The margin comes off before the cap, so 12 s gives 10 s, not 9.75 s. A 1 ns timeout has a
  // margin of 0, which keeps the result positive.
  const Duration margin = std::min(kScrapeMargin, timeout / 4);
  return std::min(timeout - margin, kScrapeBound);
}

}  // namespace qm::server
