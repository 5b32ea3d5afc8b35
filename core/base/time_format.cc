/*
 * Converts times to signed Unix milliseconds and those to UTC text with integer arithmetic alone.
 * A clock time is split into seconds and nanoseconds for the first unix_ms; format_utc_ms splits
 * its result into a day number, which civil_from_days turns into a date, and a second of the day.
 * days_from_civil is the inverse of civil_from_days.
 */
#include "base/time_format.h"

#include <cstdio>
#include <limits>

namespace qm {

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// a * 1000 + b for a, b >= 0, saturating.
std::int64_t ms_of(std::int64_t whole_seconds, std::int64_t extra_ms) {
  // Compares by dividing, so the test itself cannot overflow.
  if (whole_seconds > (kMax - extra_ms) / 1000) return kMax;
  return whole_seconds * 1000 + extra_ms;
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  // C++ division rounds toward zero: -1 / 1000 is 0 with a remainder, so the differing signs take
  // it down to -1.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

std::int64_t unix_ms(std::int64_t seconds, std::uint32_t nanos) {
  if (seconds >= 0) return ms_of(seconds, nanos / 1'000'000);
  // Distance back to the epoch: (-seconds) s minus nanos ns, computed without overflow.
  std::uint64_t back_s = static_cast<std::uint64_t>(-(seconds + 1)) + 1;
  std::uint64_t back_ns = 0;
  if (nanos > 0) {
    // 1.5 ms before the epoch arrives as -1 s and 998,500,000 ns: back_s drops from 1 to 0,
    // back_ns is 1,500,000 and the result is -1.
    back_s -= 1;
    back_ns = 1'000'000'000u - nanos;
  }
  // The smallest int64 with no nanoseconds gives 2^63, which the cast below could not hold.
  if (back_s > static_cast<std::uint64_t>(kMax)) return -kMax;
  return -ms_of(static_cast<std::int64_t>(back_s), static_cast<std::int64_t>(back_ns / 1'000'000));
}

std::int64_t unix_ms(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto since = t.time_since_epoch();
  // Rounds down, so the remainder stays within 0..999,999,999 before the epoch too.
  auto secs = floor<seconds>(since);
  auto nanos = duration_cast<nanoseconds>(since - secs).count();
  return unix_ms(secs.count(), static_cast<std::uint32_t>(nanos));
}

CivilDate civil_from_days(std::int64_t days) {
  // Eras of 400 years (146,097 days) counted from 0000-03-01, so leap days end each cycle.
  const std::int64_t z = days + 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;                                  // 0..146096
  // The corrections take out leap days: the last day, 146096, gives (146096 - 100 + 4 - 1) / 365 =
  // 399, not 400.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // 0..399
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);            // 0..365
  const std::int64_t mp = (5 * doy + 2) / 153;                                  // 0..11, March first
  const unsigned day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const unsigned month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return CivilDate{year, month, day};
}

std::int64_t days_from_civil(const CivilDate& date) {
  const std::int64_t y = date.year - (date.month <= 2 ? 1 : 0);
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;                                          // 0..399
  const std::int64_t mp = date.month > 2 ? date.month - 3 : date.month + 9;        // March first
  const std::int64_t doy = (153 * mp + 2) / 5 + date.day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

std::string format_utc_ms(std::int64_t ms) {
  const std::int64_t s = floor_div(ms, 1000);
  const std::int64_t d = floor_div(s, 86400);
  const std::int64_t sod = s - d * 86400;
  const CivilDate date = civil_from_days(d);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lldZ",
                static_cast<long long>(date.year), date.month, date.day,
                static_cast<long long>(sod / 3600), static_cast<long long>(sod / 60 % 60),
                static_cast<long long>(sod % 60));
  return buf;
}

}  // namespace qm
