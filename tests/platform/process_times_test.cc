#include "platform/process_times.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace qm {
namespace {

// utime and stime are the 14th and 15th fields; the name before them may hold spaces and
// parentheses.
TEST(ProcessTimes, ReadsUserAndSystemTimeOffAStatLine) {
  struct Case {
    const char* stat;
    std::optional<double> seconds;
  } cases[] = {
      {"42 (ffmpeg) S 1 42 42 0 -1 4194560 900 0 0 0 250 30 0 0 20 0 9 0 100", 2.8},
      {"42 (a) b (c) R 1 42 42 0 -1 4194560 900 0 0 0 7 3 0 0 20 0 1 0 100", 0.1},
      {"42 (ffmpeg) S 1 42 42 0 -1 4194560 900 0 0 0 250", std::nullopt},
      {"42 (ffmpeg) S 1 42 42 0 -1 4194560 900 0 0 0 x 30 0", std::nullopt},
      {"42 ffmpeg S 1 42 42 0 -1 4194560 900 0 0 0 250 30 0", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<double> got = stat_processor_seconds(c.stat, 100);
    ASSERT_EQ(got.has_value(), c.seconds.has_value()) << c.stat;
    if (got) EXPECT_NEAR(*got, *c.seconds, 1e-12) << c.stat;
  }
  EXPECT_EQ(stat_processor_seconds(cases[0].stat, 0), std::nullopt);
  // This process is running; a process that is not is not.
  EXPECT_TRUE(process_processor_seconds(::getpid()).has_value());
  EXPECT_EQ(process_processor_seconds(0), std::nullopt);
}

}  // namespace
}  // namespace qm
