/*
 * Sums steady-clock time per kind of work in process-wide atomics, while a per-thread depth lets
 * only the outermost WorkClock add its span.
 */
#include "base/work_clock.h"

#include <atomic>

namespace qm {

namespace {

std::atomic<int64_t> g_totals[3];
thread_local int t_depth = 0;

}  // namespace

WorkClock::WorkClock(TimedWork kind)
    : kind_(kind), outermost_(t_depth++ == 0), start_(std::chrono::steady_clock::now()) {}

WorkClock::~WorkClock() {
  // Nested spans lower the depth too, or no later span would count as outermost.
  --t_depth;
  if (!outermost_) return;
  const auto spent = std::chrono::steady_clock::now() - start_;
  g_totals[static_cast<int>(kind_)].fetch_add(
      std::chrono::duration_cast<std::chrono::nanoseconds>(spent).count(),
      std::memory_order_relaxed);
}

std::chrono::nanoseconds timed_work(TimedWork kind) {
  return std::chrono::nanoseconds(g_totals[static_cast<int>(kind)].load(std::memory_order_relaxed));
}

}  // namespace qm
