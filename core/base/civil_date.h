// Calendar arithmetic of the core's own (proleptic Gregorian, UTC), so that dates far outside the
// system clock's range still work.
#pragma once

#include <cstdint>

namespace qm {

struct CivilDate {
  std::int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31

  bool operator==(const CivilDate&) const = default;
};

// Day 0 is 1970-01-01.
CivilDate civil_from_days(std::int64_t days);

// Its inverse for any year, month 1..12 and day 1..31 (an impossible date rolls over).
std::int64_t days_from_civil(const CivilDate& date);

}  // namespace qm
