/*
 * Asks the kernel to back a block with memory ahead of use, or to prefer huge pages for it. Both
 * functions shrink the range to whole pages inside the block, and a refusal is ignored because it
 * changes speed, not contents.
 */
#include "platform/populate.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>

namespace qm {

void populate_pages(void* p, size_t bytes) {
#ifndef MADV_POPULATE_WRITE
  constexpr int MADV_POPULATE_WRITE = 23;
#endif
  constexpr uintptr_t kPage = 4096;
  if (!p) return;
  // Start rounds up and end down, so neighbouring memory is left out: 0x3000 bytes at 0x1100 give
  // 0x2000 to 0x4000.
  uintptr_t at = (reinterpret_cast<uintptr_t>(p) + kPage - 1) & ~(kPage - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(kPage - 1);
  while (at < end) {
    // Steps end on multiples of the step size, so an aligned block is backed in whole huge pages.
    const uintptr_t next = std::min(end, (at / kPopulateStepBytes + 1) * kPopulateStepBytes);
    // On failure the remaining pages are simply faulted in when first touched.
    if (madvise(reinterpret_cast<void*>(at), next - at, MADV_POPULATE_WRITE) != 0) return;
    at = next;
  }
}

void advise_huge_pages(void* p, size_t bytes) {
  constexpr uintptr_t kHuge = kHugePageBytes;
  const uintptr_t from = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t to = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(kHuge - 1);
  // A block without one whole aligned huge page gets no advice.
  if (p && to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

}  // namespace qm
