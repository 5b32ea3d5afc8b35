// Signed Unix milliseconds and UTC text (YYYY-MM-DDTHH:MM:SSZ), with calendar arithmetic of our
// own (base/civil_date.h) so that file dates far outside the system clock's range still work.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/civil_date.h"

namespace qm {

// A time given as whole seconds since the epoch (rounded down) and the nanoseconds past them
// (0..999,999,999), as a timespec holds it. Rounded toward zero: 1.5 ms before the epoch is -1.
// Saturates at the int64 limits.
std::int64_t unix_ms(std::int64_t seconds, std::uint32_t nanos);
std::int64_t unix_ms(std::chrono::system_clock::time_point t);

// Proleptic Gregorian UTC date and time of `ms`; milliseconds are dropped (rounded down).
std::string format_utc_ms(std::int64_t ms);
inline std::string format_utc(std::chrono::system_clock::time_point t) {
  return format_utc_ms(unix_ms(t));
}

}  // namespace qm
