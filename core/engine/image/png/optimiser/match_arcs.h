// The inner loop of the optimal parse, apart from the decisions around it: eight lengths a step
// in vector code (AVX2 where the processor has it, chosen when the library loads).
#pragma once

#include <cstdint>

namespace qm::pngopt {

// Lowers cost[len] to base + length_cost[len] for each length `from` to `to` where that is
// cheaper, and records the way in step[len] as len | distance << 16.
void relax_match_arcs(float* cost, uint32_t* step, const float* length_cost, float base,
                      uint32_t from, uint32_t to, uint32_t distance);

}  // namespace qm::pngopt
