#include "platform/background_priority.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>

#include "support/process_state.h"

namespace qm {
namespace {

using test::thread_io_priority;
using test::thread_nice;

// What one thread says of itself.
struct Standing {
  std::optional<int> nice;
  std::string io;
  bool background = false;
};

Standing standing() { return {thread_nice(::gettid()), thread_io_priority(::gettid()), in_background()}; }

// Lowering takes the calling thread (and what it starts later) to niceness 10 and the lowest
// best-effort I/O level, never higher than it was; the thread that started it keeps its own.
TEST(BackgroundPriority, LowersTheCallingThreadAndWhatItStartsOnly) {
  const Standing caller_before = standing();
  ASSERT_TRUE(caller_before.nice.has_value());
  Standing lowered, started, again;
  std::thread([&] {
    lower_to_background();
    lowered = standing();
    std::thread([&] { started = standing(); }).join();
    lower_to_background();  // a second call changes nothing
    again = standing();
  }).join();

  const int want = std::max(*caller_before.nice, kBackgroundNice);
  // An already idle I/O class is lower than best-effort and stays.
  const std::string want_io = caller_before.io == "idle" ? "idle" : "best-effort: prio 7";
  for (const Standing* s : {&lowered, &started, &again}) {
    EXPECT_EQ(s->nice, want);
    EXPECT_EQ(s->io, want_io);
    EXPECT_TRUE(s->background);
  }
  const Standing caller_after = standing();
  EXPECT_EQ(caller_after.nice, caller_before.nice);
  EXPECT_EQ(caller_after.io, caller_before.io);
  EXPECT_EQ(caller_after.background, caller_before.io == want_io);
}

}  // namespace
}  // namespace qm
