// The allocator's policy: big blocks mapped on their own, free memory given back to the system.
#pragma once

#include <cstddef>

namespace qm {

// Blocks of this size or more are mapped on their own and unmapped when freed
// (set_allocator_policy).
inline constexpr size_t kOwnMappingBytes = size_t{1} << 20;

// Sets glibc's policy for the process, before its threads start: blocks of kOwnMappingBytes or
// more are mapped apart, so a pixel buffer goes back to the system when freed instead of staying
// in the arena of whichever thread made it; an arena keeps up to 4 MiB free at its top, so
// smaller blocks made and freed over and over (a drawing's layers) are not faulted in afresh
// each time. Measured with bench/app_memory_bench.mjs (30 PNGs of 1600×1200 listed, release
// build): the application held 399 MB after the thumbnails with glibc's defaults, 188 MB with two
// arenas, 66 MB with the mapping size; thumbs_bench showed no change in speed beyond its noise.
void set_allocator_policy();

// Returns the free pages of every malloc arena to the system (glibc's malloc_trim): the arenas
// of finished job threads keep their high-water mark otherwise. Takes a few milliseconds per
// hundred megabytes held; call it when the work is done, not on a hot path.
void release_free_memory();

}  // namespace qm
