#include "jobs/spare_lanes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace qm {
namespace {

// Sets the spare lanes for one test and puts none back after it.
struct SpareLanes {
  explicit SpareLanes(unsigned n) { set_spare_lanes(n); }
  ~SpareLanes() { set_spare_lanes(0); }
};

// Without spare lanes every body runs in order on the calling thread; with them, every index runs
// once, each slot on one thread of its own, the lent lanes taken for the call and given back.
TEST(SpareLanes, BodiesRunOnceEachOnTheLanesLent) {
  const struct {
    unsigned spare;
    size_t count;
    unsigned slots;  // 1 + the lanes lent
  } cases[] = {{0, 5, 1}, {3, 1, 1}, {3, 2, 2}, {3, 40, 4}, {8, 3, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.spare) + " spare, " + std::to_string(c.count) + " bodies");
    const SpareLanes spare(c.spare);
    std::mutex mu;
    std::condition_variable all_in;
    std::vector<size_t> order;
    std::map<unsigned, std::set<std::thread::id>> threads;
    size_t entered = 0;
    {
      SideBySide side(c.count);
      ASSERT_EQ(side.slots(), c.slots);
      EXPECT_EQ(spare_lanes(), c.spare - (c.slots - 1));
      side.run([&](size_t i, unsigned slot) {
        std::unique_lock lock(mu);
        order.push_back(i);
        threads[slot].insert(std::this_thread::get_id());
        // The first body of each slot waits for the others': the lanes run side by side (a lane
        // whose thread could not start would fail the counts below rather than hang here).
        if (++entered <= side.slots()) {
          all_in.notify_all();
          all_in.wait_for(lock, std::chrono::minutes(2), [&] { return entered >= side.slots(); });
        }
      });
    }
    EXPECT_EQ(spare_lanes(), c.spare);
    std::multiset<size_t> ran(order.begin(), order.end());
    ASSERT_EQ(ran.size(), c.count);
    for (size_t i = 0; i < c.count; ++i) EXPECT_EQ(ran.count(i), 1u) << i;
    EXPECT_EQ(threads.size(), size_t(c.slots));
    std::set<std::thread::id> distinct;
    for (const auto& [slot, ids] : threads) {
      EXPECT_LT(slot, c.slots);
      EXPECT_EQ(ids.size(), 1u) << "slot " << slot;
      distinct.insert(ids.begin(), ids.end());
    }
    EXPECT_EQ(distinct.size(), size_t(c.slots));
    EXPECT_TRUE(threads[0].count(std::this_thread::get_id()));
    if (c.slots == 1) {
      std::vector<size_t> in_order(c.count);
      for (size_t i = 0; i < c.count; ++i) in_order[i] = i;
      EXPECT_EQ(order, in_order);
    }
  }
}

// A body's exception reaches the caller after every other body has run, and the lanes go back;
// a nested call borrows only what is left.
TEST(SpareLanes, AFailureIsRethrownAndNestedCallsShareTheLanes) {
  const SpareLanes spare(2);
  std::mutex mu;
  std::set<size_t> ran;
  EXPECT_THROW(run_side_by_side(6,
                                [&](size_t i) {
                                  {
                                    std::lock_guard lock(mu);
                                    ran.insert(i);
                                  }
                                  if (i == 1) throw std::runtime_error("body");
                                }),
               std::runtime_error);
  EXPECT_EQ(ran.size(), 6u);
  EXPECT_EQ(spare_lanes(), 2u);

  SideBySide outer(3);
  ASSERT_EQ(outer.slots(), 3u);
  EXPECT_EQ(spare_lanes(), 0u);
  SideBySide inner(3);
  EXPECT_EQ(inner.slots(), 1u);
}

// The spare count may fall while lanes are lent: they go back to what it is then.
TEST(SpareLanes, LanesGoBackToTheCountSetWhileLent) {
  const SpareLanes spare(3);
  {
    SideBySide side(4);
    ASSERT_EQ(side.slots(), 4u);
    set_spare_lanes(1);
    EXPECT_EQ(spare_lanes(), 0u);
    SideBySide none(4);
    EXPECT_EQ(none.slots(), 1u);
  }
  EXPECT_EQ(spare_lanes(), 1u);
}

}  // namespace
}  // namespace qm
