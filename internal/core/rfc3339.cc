/*
 * Converts system clock times to UTC text and back, keeping up to nine fractional digits.
 * Formatting splits the time since the epoch into days, time of day and nanoseconds; parsing
 * checks fixed character positions, then the calendar and range, before it builds a time point.
 * The epoch itself doubles as the unset time, which kZeroTime spells in text.
 */
#include "internal/core/rfc3339.h"

#include <fmt/format.h>

#include <cstdint>

namespace vqx::core {

namespace {

using SysClock = std::chrono::system_clock;

// Digits only: sscanf would take a sign or a leading blank.
bool fixedNumber(std::string_view text, std::size_t at, std::size_t width, int& out) {
  if (at + width > text.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + width; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

}  // namespace

std::string formatRFC3339(SysClock::time_point t) {
  auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  // Floor, not truncation, keeps the remainder non-negative before 1970: half a second before the
  // epoch becomes second -1 plus 500,000,000 ns, printed as 23:59:59.5.
  auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  auto nanos = (since - seconds).count();
  // Civil calendar arithmetic, so no year goes through the C library's tm.
  auto days = std::chrono::floor<std::chrono::days>(seconds);
  std::chrono::year_month_day date{std::chrono::sys_days(days)};
  std::chrono::hh_mm_ss<std::chrono::seconds> clock{seconds - days};
  std::string text = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", static_cast<int>(date.year()),
                                 static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                 clock.hours().count(), clock.minutes().count(), clock.seconds().count());
  if (nanos != 0) {
    // Zero padding keeps the place value: 5,000,000 ns becomes "005000000", then ".005". A
    // non-zero value has a non-zero digit, so the trimming stops.
    std::string fraction = fmt::format("{:09d}", nanos);
    while (fraction.back() == '0') fraction.pop_back();
    text += "." + fraction;
  }
  return text + "Z";
}

std::string formatRFC3339OrZero(SysClock::time_point t) {
  return t == SysClock::time_point{} ? std::string(kZeroTime) : formatRFC3339(t);
}

Result<SysClock::time_point> parseRFC3339(std::string_view text) {
  if (text == kZeroTime) return SysClock::time_point{};
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The length test comes first because the separators are indexed directly: 19 characters up to
  // the seconds, plus at least one for the zone.
  if (text.size() < 20 || !fixedNumber(text, 0, 4, year) || text[4] != '-' || !fixedNumber(text, 5, 2, month) ||
      text[7] != '-' || !fixedNumber(text, 8, 2, day) || text[10] != 'T' || !fixedNumber(text, 11, 2, hour) ||
      text[13] != ':' || !fixedNumber(text, 14, 2, minute) || text[16] != ':' || !fixedNumber(text, 17, 2, second)) {
    return fail("invalid time");
  }
  std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                   std::chrono::day(static_cast<unsigned>(day))};
  // A leap second (60) is refused, as is a day its month lacks, such as 30 February.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return fail("invalid time");
  std::string_view rest = text.substr(19);
  std::int64_t nanos = 0;
  if (rest.starts_with('.')) {
    rest.remove_prefix(1);
    int digits = 0;
    while (!rest.empty() && rest.front() >= '0' && rest.front() <= '9') {
      if (++digits > 9) return fail("invalid time");
      nanos = nanos * 10 + (rest.front() - '0');
      rest.remove_prefix(1);
    }
    if (digits == 0) return fail("invalid time");
    // Scales the fraction to nanoseconds: ".25" reads as 25 with two digits, and seven more tens
    // make 250,000,000.
    for (; digits < 9; ++digits) nanos *= 10;
  }
  // Numeric offsets, a lower-case z and trailing text all fail here.
  if (rest != "Z") return fail("invalid time");
  auto days = std::chrono::sys_days(date).time_since_epoch().count();
  // A nanosecond system_clock holds about 292 years either side of 1970.
  constexpr std::int64_t kLimitDays = 106'000;
  // Must precede the conversion below, where a far year would overflow 64-bit nanoseconds; 106,000
  // days is about 9.16e18 of them, under the 9.22e18 maximum.
  if (days < -kLimitDays || days > kLimitDays) return fail("invalid time");
  std::int64_t total = (static_cast<std::int64_t>(days) * 86'400 + hour * 3600 + minute * 60 + second);
  return SysClock::time_point(
      std::chrono::duration_cast<SysClock::duration>(std::chrono::seconds(total) + std::chrono::nanoseconds(nanos)));
}

}  // namespace vqx::core
