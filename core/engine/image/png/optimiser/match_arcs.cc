/*
 * Lowers the costs of reaching a run of lengths through one match distance, eight lanes at a time
 * with masks in place of branches, then one by one for the rest; both loops compare strictly, so a
 * tie keeps the step already recorded.
 */
#include "engine/image/png/optimiser/match_arcs.h"

#include <cstring>

namespace qm::pngopt {

namespace {

using Floats = float __attribute__((vector_size(32)));
using Words = uint32_t __attribute__((vector_size(32)));

#if defined(__x86_64__)
#define QM_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define QM_VECTOR_CLONES
#endif

}  // namespace

QM_VECTOR_CLONES void relax_match_arcs(float* cost, uint32_t* step, const float* length_cost,
                                       float base, uint32_t from, uint32_t to, uint32_t distance) {
  const uint32_t tag = distance << 16;
  uint32_t len = from;
  const Floats bases = Floats{} + base;
  Words lens = Words{0, 1, 2, 3, 4, 5, 6, 7} + len;
  const Words tags = Words{} + tag;
  // The last lane must not pass `to`: from 3 to 12, one step takes 3 to 10 and the scalar loop 11
  // and 12.
  for (; len + 8 <= to + 1; len += 8, lens += 8) {
    Floats c, old;
    Words was;
    std::memcpy(&c, length_cost + len, sizeof c);
    std::memcpy(&old, cost + len, sizeof old);
    std::memcpy(&was, step + len, sizeof was);
    c += bases;
    // Each lane is all ones or all zeros, so costs are selected as raw bits.
    const Words better = Words(c < old);
    const Words now = (Words(c) & better) | (Words(old) & ~better);
    was = (was & ~better) | ((lens | tags) & better);
    std::memcpy(cost + len, &now, sizeof now);
    std::memcpy(step + len, &was, sizeof was);
  }
  for (; len <= to; ++len) {
    const float c = base + length_cost[len];
    if (c < cost[len]) {
      cost[len] = c;
      step[len] = len | tag;
    }
  }
}

}  // namespace qm::pngopt
