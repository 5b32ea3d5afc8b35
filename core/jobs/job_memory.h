// The expected peak memory of a job, from an engine's measured figures, for the queue's memory
// budget.
#pragma once

#include <cstdint>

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

}  // namespace qm
