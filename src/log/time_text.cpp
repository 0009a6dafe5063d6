/*
 * Turns points in time into text by way of CivilTime. ToCivil asks the zone function for an
 * offset, shifts the time by it and splits the result into calendar and clock parts, which the
 * formatters then only read. The fixed forms are assembled from Date, Clock and Fraction, while
 * FormatStrftime hands the parts to the C library.
 */
#include "log/time_text.h"

#include <fmt/format.h>
#include <time.h>

#include <cstdlib>

namespace qm::log {
namespace {

// "", or a point and up to nine digits without trailing zeros.
std::string Fraction(int nanosecond) {
  // Zero must leave here, since stripping its zeros would empty the string and back() needs a
  // character.
  if (nanosecond == 0) return "";
  // Padding to nine digits keeps the place value: 5000000 becomes "005000000" and ends as ".005".
  std::string digits = fmt::format("{:09d}", nanosecond);
  while (digits.back() == '0') digits.pop_back();
  return "." + digits;
}

std::string Date(const CivilTime& t, char separator) {
  return fmt::format("{:04d}{}{:02d}{}{:02d}", t.year, separator, t.month, separator, t.day);
}

std::string Clock(const CivilTime& t) {
  return fmt::format("{:02d}:{:02d}:{:02d}", t.hour, t.minute, t.second);
}

}  // namespace

ZoneOffset LocalZone(Timestamp when) {
  // floor rounds towards the past, so half a second before the epoch is second -1 and not 0.
  const std::time_t seconds =
      std::chrono::floor<std::chrono::seconds>(when).time_since_epoch().count();
  struct tm local {};
  // localtime_r fails when the year does not fit its result; the time is then shown in UTC.
  if (::localtime_r(&seconds, &local) == nullptr) return {0, "UTC"};
  return {static_cast<int>(local.tm_gmtoff), local.tm_zone != nullptr ? local.tm_zone : ""};
}

ZoneOffset UtcZone(Timestamp) { return {0, "UTC"}; }

CivilTime ToCivil(Timestamp when, ZoneLookup zone) {
  using namespace std::chrono;
  CivilTime t;
  t.zone = zone(when);
  // Shifting by the offset lets plain UTC calendar arithmetic yield local values: 20:00 with an
  // offset of 28800 seconds becomes 04:00 on the next day.
  const auto local = when + seconds(t.zone.seconds);
  // floor keeps the time of day non-negative for dates before 1970 as well.
  const auto day = floor<days>(local);
  const year_month_day date{day};
  const hh_mm_ss<nanoseconds> clock{duration_cast<nanoseconds>(local - day)};
  t.year = static_cast<int>(date.year());
  t.month = static_cast<int>(static_cast<unsigned>(date.month()));
  t.day = static_cast<int>(static_cast<unsigned>(date.day()));
  t.hour = static_cast<int>(clock.hours().count());
  t.minute = static_cast<int>(clock.minutes().count());
  t.second = static_cast<int>(clock.seconds().count());
  t.nanosecond = static_cast<int>(clock.subseconds().count());
  t.weekday = static_cast<int>(weekday{day}.c_encoding());
  t.day_of_year = static_cast<int>((day - sys_days{date.year() / January / 1}).count());
  return t;
}

std::string FormatRfc3339Nano(const CivilTime& t) {
  std::string out = Date(t, '-') + "T" + Clock(t) + Fraction(t.nanosecond);
  if (t.zone.seconds == 0) return out + "Z";
  // The sign is written separately, so an offset of -1800 seconds gives 30 minutes and "-00:30";
  // dividing a signed value would lose the minus in the zero hour.
  const int minutes = std::abs(t.zone.seconds) / 60;
  return out +
         fmt::format("{}{:02d}:{:02d}", t.zone.seconds < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

std::string FormatTimestamp(const CivilTime& t) {
  // A zero offset has no short form here and is written "+0000".
  const int minutes = std::abs(t.zone.seconds) / 60;
  return fmt::format("{} {}{} {}{:02d}{:02d} {}", Date(t, '-'), Clock(t), Fraction(t.nanosecond),
                     t.zone.seconds < 0 ? '-' : '+', minutes / 60, minutes % 60,
                     t.zone.abbreviation);
}

std::string FormatTracePrefix(const CivilTime& t) { return Date(t, '/') + " " + Clock(t) + " "; }

std::string FormatStrftime(const CivilTime& t, const std::string& layout) {
  if (layout.empty()) return "";
  struct tm broken {};
  // struct tm counts years from 1900 and months from 0.
  broken.tm_year = static_cast<int>(t.year - 1900);
  broken.tm_mon = t.month - 1;
  broken.tm_mday = t.day;
  broken.tm_hour = t.hour;
  broken.tm_min = t.minute;
  broken.tm_sec = t.second;
  broken.tm_wday = t.weekday;
  broken.tm_yday = t.day_of_year;
  broken.tm_gmtoff = t.zone.seconds;
  // Borrows the text held by t, so broken is usable only while t lives.
  broken.tm_zone = t.zone.abbreviation.c_str();
  broken.tm_isdst = 0;  // glibc leaves %z empty when this is negative
  // strftime gives 0 both for "no room" and for an empty result; grow until it fits or the
  // buffer is far larger than any sensible layout could need.
  for (std::size_t room = 64 + layout.size() * 4; room <= 64 * 1024; room *= 4) {
    // A layout of 20 bytes starts with 144 bytes of room and grows fourfold up to 36864; the next
    // step would pass the limit.
    std::string out(room, '\0');
    const std::size_t n = ::strftime(out.data(), out.size(), layout.c_str(), &broken);
    if (n > 0) {
      // n leaves out the terminating null, so this also trims the unused room.
      out.resize(n);
      return out;
    }
  }
  return "";
}

}  // namespace qm::log
