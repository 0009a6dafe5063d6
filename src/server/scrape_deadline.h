// How long a scrape may take: Prometheus sends its scrape timeout with every scrape as
// X-Prometheus-Scrape-Timeout-Seconds, a decimal number of seconds ("10", "2.5"). An answer that
// arrives after that is thrown away, so the scrape's work must end a little earlier, leaving a
// margin for encoding and sending the answer: a quarter of a second, or a quarter of the timeout
// when that is less (a 0.5 s timeout leaves 0.375 s). The time is never more than the 10 s bound
// that applies without the header; a missing, malformed, zero or negative value, a value given
// twice and any number that is not a plain decimal (letters, exponents, inf, nan, a list) all get
// that bound.
//
// Thread-safety: pure functions.
#pragma once

#include <string_view>

#include "http/message.h"
#include "gocompat/duration.h"

namespace qm::server {

inline constexpr std::string_view kScrapeTimeoutHeader = "X-Prometheus-Scrape-Timeout-Seconds";
// The longest a scrape may take, and the time it gets when it does not say.
inline constexpr Duration kScrapeBound = 10 * kSecond;
inline constexpr Duration kScrapeMargin = 250 * kMillisecond;

// The time from a scrape's arrival to its deadline, in (0, kScrapeBound].
Duration ScrapeBudget(const http::Headers& headers);

// A scrape timeout header value as a duration; 0 when it is not a plain decimal number of seconds.
// Values of 100 s and more come back as 100 s.
Duration ParseScrapeTimeout(std::string_view value);

}  // namespace qm::server
