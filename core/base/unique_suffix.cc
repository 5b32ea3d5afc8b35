/*
 * Builds four-digit name parts from a process-wide atomic counter, the clock and the process id.
 * The counter tells calls within a process apart, the other two help to tell processes apart. Only
 * 65,536 results exist, so different counters can still give equal digits.
 */
#include "base/unique_suffix.h"

#include <unistd.h>

#include <atomic>
#include <chrono>

namespace qm {

namespace {

constexpr std::uint64_t kCounterFactor = 0x9E3779B97F4A7C15ULL;  // golden-ratio increment
constexpr std::uint64_t kFinalFactor = 0xFF51AFD7ED558CCDULL;    // murmur3 fmix64 multiplier
constexpr int kPidShift = 17;
constexpr int kFoldShift = 33;

std::atomic<std::uint64_t> g_counter{1};

std::uint64_t wall_clock_nanos() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return static_cast<std::uint64_t>(ns % 1'000'000'000);
}

}  // namespace

std::uint64_t next_unique_counter() {
  // Relaxed order is enough: the addition is atomic, and no other data depends on it.
  return g_counter.fetch_add(1, std::memory_order_relaxed);
}

std::string mix_unique_suffix(std::uint64_t counter, std::uint64_t nanos, std::uint32_t pid) {
  std::uint64_t x = nanos ^ (counter * kCounterFactor) ^ (static_cast<std::uint64_t>(pid) << kPidShift);
  // Only the low 16 bits are kept and multiplication carries upward only, so the high bits are
  // folded down before and after it.
  x ^= x >> kFoldShift;
  x *= kFinalFactor;
  x ^= x >> kFoldShift;
  static constexpr char kDigits[] = "0123456789abcdef";
  const auto low = static_cast<unsigned>(x & 0xFFFF);
  std::string out(4, '0');
  for (int i = 0; i < 4; ++i) out[3 - i] = kDigits[(low >> (4 * i)) & 0xF];
  return out;
}

std::string unique_suffix() {
  const std::uint64_t c = next_unique_counter();
  return mix_unique_suffix(c, wall_clock_nanos(), static_cast<std::uint32_t>(::getpid()));
}

}  // namespace qm
