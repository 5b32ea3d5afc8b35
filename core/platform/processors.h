// How many processors the process may use: the one count every worker and thread pool sizes by.
#pragma once

#include <optional>
#include <string_view>

#include "platform/control_groups.h"

namespace qm {

// The processors in the process's affinity mask (sched_getaffinity; the online count when that
// fails), lowered to its control groups' CPU quota where one is set; at least 1. A container
// or `taskset` gives fewer than the machine has online.
long usable_processors();

// The same over a given affinity count and the control groups under `files`.
long usable_processors(long affinity, const SystemFiles& files);

// A cpu.max text ("150000 100000": quota and period in microseconds) as whole processors,
// rounded up; nullopt for "max" (no quota) or text that is not a quota.
std::optional<long> cpu_max_processors(std::string_view cpu_max);

// The smallest quota (cpu_max_processors) among the control groups of `files`; nullopt when
// none sets one.
std::optional<long> cgroup_processor_limit(const SystemFiles& files);

// Makes usable_processors() answer `count` (at least 1) until the object is destroyed. For
// tests; not meant to be nested across threads.
class ScopedProcessorCount {
 public:
  explicit ScopedProcessorCount(long count);
  ~ScopedProcessorCount();
  ScopedProcessorCount(const ScopedProcessorCount&) = delete;
  ScopedProcessorCount& operator=(const ScopedProcessorCount&) = delete;

 private:
  long previous_;
};

}  // namespace qm
