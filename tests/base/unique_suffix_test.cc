/*
 * Pins the four-digit suffix for fixed inputs, then checks that live calls return well-formed text
 * and that counter values drawn in several threads are distinct.
 */
#include "base/unique_suffix.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace qm {
namespace {

TEST(UniqueSuffix, MixesCounterClockAndPidIntoFourHexDigits) {
  struct Case { std::uint64_t counter, nanos; std::uint32_t pid; const char* want; };
  const Case cases[] = {
      {1, 0, 0, "a9e6"},
      {2, 123456789, 4242, "4756"},
      {7, 999999999, 0xffffffffu, "19a6"},
      {77, 0, 0, "00b3"},    // zero-padded
      {13926, 0, 0, "0000"}, // low 16 bits all zero
  };
  for (const auto& c : cases)
    EXPECT_EQ(mix_unique_suffix(c.counter, c.nanos, c.pid), c.want) << c.counter;
}

TEST(UniqueSuffix, CallsAreHexAndShareOneCounterAcrossThreads) {
  EXPECT_EQ(unique_suffix().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(unique_suffix().size(), 4u);

  // Each thread appends to its own vector, so no lock is needed, and they are read after join.
  // Four threads of 500 calls give 2000 values; a repeated one would shrink the set.
  std::vector<std::uint64_t> seen[4];
  std::vector<std::thread> threads;
  for (auto& s : seen)
    threads.emplace_back([&s] {
      for (int i = 0; i < 500; ++i) s.push_back(next_unique_counter());
    });
  for (auto& t : threads) t.join();
  std::set<std::uint64_t> all;
  for (auto& s : seen) all.insert(s.begin(), s.end());
  EXPECT_EQ(all.size(), 2000u);
}

}  // namespace
}  // namespace qm
