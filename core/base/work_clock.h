// Time spent in decodes, encodes and scorings, summed over every thread, so a benchmark can set
// a run's wall time beside the work it did. Only the outermost timed span on a thread counts:
// an encode that decodes and scores its own output is counted once, as an encode.
#pragma once

#include <chrono>
#include <cstdint>

namespace qm {

enum class TimedWork : uint8_t { decode, encode, score };

class WorkClock {
 public:
  explicit WorkClock(TimedWork kind);
  ~WorkClock();
  WorkClock(const WorkClock&) = delete;
  WorkClock& operator=(const WorkClock&) = delete;

 private:
  TimedWork kind_;
  bool outermost_;
  std::chrono::steady_clock::time_point start_;
};

// The total so far of one kind.
std::chrono::nanoseconds timed_work(TimedWork kind);

}  // namespace qm
