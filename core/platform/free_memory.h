// Giving the allocator's free memory back to the system.
#pragma once

namespace qm {

// Returns the free pages of every malloc arena to the system (glibc's malloc_trim): the arenas
// of finished job threads keep their high-water mark otherwise. Takes a few milliseconds per
// hundred megabytes held; call it when the work is done, not on a hot path.
void release_free_memory();

}  // namespace qm
