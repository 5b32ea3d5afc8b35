/*
 * Finds how many processors to size pools by. The affinity count comes first, the online count
 * stands in when that is not positive, and the tightest control group quota can only lower the
 * result. A process-wide override, set and restored by ScopedProcessorCount, is read before any of
 * this and bypasses it.
 */
#include "platform/processors.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

namespace qm {

namespace {

constexpr long kNoOverride = 0;
std::atomic<long> g_processor_override{kNoOverride};

// The processors of the calling thread's affinity mask; 0 when the call fails.
long affinity_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  return CPU_COUNT(&set);
}

}  // namespace

std::optional<long> cpu_max_processors(std::string_view cpu_max) {
  const auto quota = leading_count(cpu_max);  // "max ...": no quota
  if (!quota || *quota == 0) return std::nullopt;
  const std::size_t gap = cpu_max.find(' ');
  if (gap == std::string_view::npos) return std::nullopt;
  const auto period = leading_count(cpu_max.substr(gap + 1));
  if (!period || *period == 0) return std::nullopt;
  // Rounds up without adding to the quota first, which could overflow: 150000 / 100000 is 1 with a
  // remainder, so 2.
  const std::uint64_t whole = *quota / *period + (*quota % *period != 0 ? 1 : 0);
  // The cap of 1,048,576 is applied in 64 bits, so the cast fits even a 32-bit long.
  return static_cast<long>(std::min<std::uint64_t>(whole, 1 << 20));
}

std::optional<long> cgroup_processor_limit(const SystemFiles& files) {
  std::optional<long> limit;
  for (const auto& folder : control_group_folders(files)) {
    const auto text = read_kernel_file(folder / "cpu.max");
    const auto n = text ? cpu_max_processors(*text) : std::nullopt;
    if (n) limit = limit ? std::min(*limit, *n) : *n;
  }
  return limit;
}

long usable_processors(long affinity, const SystemFiles& files) {
  long n = affinity;
  // sysconf can return -1; the final max turns that into 1.
  if (n <= 0) n = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (const auto quota = cgroup_processor_limit(files)) n = std::min(n, *quota);
  return std::max(n, 1L);
}

long usable_processors() {
  const long forced = g_processor_override.load(std::memory_order_relaxed);
  if (forced != kNoOverride) return forced;
  return usable_processors(affinity_processors(), SystemFiles{});
}

// Raising the count to 1 also keeps a 0 from being stored as kNoOverride.
ScopedProcessorCount::ScopedProcessorCount(long count)
    : previous_(g_processor_override.exchange(std::max(count, 1L))) {}

ScopedProcessorCount::~ScopedProcessorCount() { g_processor_override.store(previous_); }

}  // namespace qm
