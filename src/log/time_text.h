// Text forms of points in time in a time zone: RFC 3339 with nanoseconds (the file form's
// time), the default timestamp form ("2024-05-01 12:34:56.789 +0800 CST", timestamp fields) and
// the trace prefix ("2024/05/01 12:34:56 ").
//
// The zone is a function from a point in time to its offset and abbreviation, so that tests can
// fix it; LocalZone asks the C library for the process's local zone.
//
// Thread-safety: pure functions; LocalZone is safe to call from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace qm::log {

using Timestamp = std::chrono::system_clock::time_point;

struct ZoneOffset {
  int seconds = 0;           // east of UTC
  std::string abbreviation;  // "UTC", "CEST", "+08"
};

using ZoneLookup = ZoneOffset (*)(Timestamp when);

// The process's local zone (TZ or /etc/localtime) at that moment.
ZoneOffset LocalZone(Timestamp when);
// UTC, for tests and callers that want no zone.
ZoneOffset UtcZone(Timestamp when);

// A point in time broken down in a zone.
struct CivilTime {
  std::int64_t year = 1970;
  int month = 1;  // 1-12
  int day = 1;    // 1-31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int nanosecond = 0;
  ZoneOffset zone;
  int weekday = 4;      // 0 = Sunday
  int day_of_year = 0;  // 0-365
};

CivilTime ToCivil(Timestamp when, ZoneLookup zone);

// "2024-05-01T12:34:56.789+08:00"; the fraction loses its trailing zeros (and its point when it
// is zero); a zero offset is written "Z".
std::string FormatRfc3339Nano(const CivilTime& t);

// "2024-05-01 12:34:56.789 +0800 CST", the fraction as above.
std::string FormatTimestamp(const CivilTime& t);

// "2024/05/01 12:34:56 ".
std::string FormatTracePrefix(const CivilTime& t);

// The time in a strftime layout ("%Y-%m-%d %H:%M:%S %z"), %z and %Z taken from the zone.
std::string FormatStrftime(const CivilTime& t, const std::string& layout);

}  // namespace qm::log
