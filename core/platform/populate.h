// Faulting in fresh memory ahead of writing it whole.
#pragma once

#include <cstddef>

namespace qm {

// The size of a huge page (x86-64 and most arm64 kernels).
inline constexpr size_t kHugePageBytes = size_t{2} << 20;

// The kernel holds the process's address-space lock for reading while it backs pages, and every
// mapping change of another thread (a mapping made or given back, a protection changed) waits for
// it, with the readers queued behind; so a large block is backed a few huge pages at a time.
inline constexpr size_t kPopulateStepBytes = size_t{4} << 20;

// Asks the kernel to back the whole pages of [p, p + bytes) now, as writes would, in steps of
// kPopulateStepBytes; advice only (a kernel before 5.14 declines it and the pages fault as they
// are written). The steps' bounds fall on huge pages when `p` is 2 MiB aligned.
void populate_pages(void* p, size_t bytes);

// Advises the kernel to back the whole 2 MiB pages inside [p, p + bytes) with huge pages when
// they are first written or populated; advice only. For a large block from the C library (its
// own mapping, 4 KiB pages otherwise): on some virtual machines each small page first written
// costs a trap to the host, several times the kernel's clearing of it.
void advise_huge_pages(void* p, size_t bytes);

}  // namespace qm
