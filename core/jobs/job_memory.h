// The expected peak memory of a job, from an engine's measured figures, for the queue's memory
// budget.
#pragma once

#include <cstdint>
#include <optional>

#include "model/item.h"

namespace qm {

// `base` for the engine's own state, `per_pixel` bytes for each pixel of a picture or frame of
// known size, and `per_input_byte` for each byte of the file.
struct JobMemoryModel {
  std::uint64_t base = std::uint64_t{32} << 20;
  std::uint64_t per_pixel = 16;
  std::uint64_t per_input_byte = 0;
};

std::uint64_t job_memory_estimate(const Item& item, const JobMemoryModel& model);

// Kept back from the machine's available memory for the rest of the application: the picture
// caches (336 MiB at most), the web view growing as a list of thousands of files fills, and
// slack for MemAvailable counting page cache the kernel gives up only slowly.
inline constexpr std::uint64_t kAppMemoryReserve = std::uint64_t{1} << 30;
// The budget when the machine's figure cannot be read.
inline constexpr std::uint64_t kUnknownMemoryBudget = std::uint64_t{1} << 30;

// What the running jobs' estimates may add up to, given the memory the machine can still give
// (platform/available_memory.h, read as jobs are admitted): that figure less kAppMemoryReserve.
// The running jobs' estimates are counted whole although part of them is already taken out of
// the figure: never more than fits, at the price of fewer jobs side by side on a full machine.
std::uint64_t job_memory_budget(std::optional<std::uint64_t> available);

}  // namespace qm
