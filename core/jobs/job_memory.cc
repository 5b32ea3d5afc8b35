/*
 * Plain arithmetic behind memory admission: what one job is expected to take, and what all running
 * jobs may take together.
 */
#include "jobs/job_memory.h"

namespace qm {

std::uint64_t job_memory_estimate(const Item& item, const JobMemoryModel& model) {
  std::uint64_t pixels = 0;
  if (item.info.width && item.info.height)
    pixels = std::uint64_t{*item.info.width} * std::uint64_t{*item.info.height};
  return model.base + model.per_pixel * pixels + model.per_input_byte * item.size;
}

std::uint64_t job_memory_budget(std::optional<std::uint64_t> available) {
  if (!available) return kUnknownMemoryBudget;
  // Compared before subtracting, since the unsigned difference would wrap.
  return *available > kAppMemoryReserve ? *available - kAppMemoryReserve : 0;
}

}  // namespace qm
