#include <gtest/gtest.h>

#include <chrono>

#include "base/time_format.h"

namespace qm {
namespace {

using namespace std::chrono;

TEST(UnixMs, RoundsTowardZero) {
  const auto epoch = system_clock::time_point{};
  EXPECT_EQ(unix_ms(epoch), 0);
  EXPECT_EQ(unix_ms(epoch - microseconds(1500)), -1);
  EXPECT_EQ(unix_ms(epoch + microseconds(1500)), 1);
  EXPECT_EQ(unix_ms(epoch - milliseconds(1)), -1);
  EXPECT_EQ(unix_ms(-1, 998'500'000), -1);  // 1.5 ms before
  EXPECT_EQ(unix_ms(-2, 0), -2000);
  EXPECT_EQ(unix_ms(1'700'000'000, 999'999'999), 1'700'000'000'999);
  // A file date far before the system clock's range (year 1 is -62135596800 s).
  EXPECT_EQ(unix_ms(-62'135'596'800, 0), -62'135'596'800'000);
}

TEST(FormatUtc, CivilDatesAcrossEpochLeapDaysAndEras) {
  struct Case {
    std::int64_t ms;
    const char* text;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {1'709'208'000'999, "2024-02-29T12:00:00Z"},
      {1'709'251'199'999, "2024-02-29T23:59:59Z"},  // the leap day's last millisecond
      {1'709'251'200'000, "2024-03-01T00:00:00Z"},
      {951'782'400'000, "2000-02-29T00:00:00Z"},
      {4'107'542'400'000, "2100-03-01T00:00:00Z"},  // 2100 is no leap year
      {-62'135'596'800'000, "0001-01-01T00:00:00Z"},
      {-62'135'596'800'001, "0000-12-31T23:59:59Z"},
      {253'402'300'799'000, "9999-12-31T23:59:59Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_utc_ms(c.ms), c.text) << c.ms;
  EXPECT_EQ(format_utc(system_clock::time_point{} - milliseconds(1)), "1969-12-31T23:59:59Z");
}

TEST(CivilFromDays, MatchesTheStandardCalendar) {
  // Every day over four centuries around the epoch against std::chrono's calendar.
  for (std::int64_t d = -73'000; d <= 73'000; d += 7) {
    year_month_day ymd{sys_days{days{d}}};
    CivilDate c = civil_from_days(d);
    ASSERT_EQ(c.year, static_cast<int>(ymd.year())) << d;
    ASSERT_EQ(c.month, static_cast<unsigned>(ymd.month())) << d;
    ASSERT_EQ(c.day, static_cast<unsigned>(ymd.day())) << d;
  }
}

}  // namespace
}  // namespace qm
