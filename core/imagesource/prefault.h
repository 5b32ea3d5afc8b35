// Fresh memory about to be written whole, faulted in with one call: on some virtual machines a
// page fault costs several times the kernel's own clearing of the page.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/populate.h"

namespace qm::imgsrc {

// Blocks smaller than this are left to fault page by page.
inline constexpr size_t kPrefaultBytes = size_t{1} << 20;

// Asks the kernel to back the whole pages of [p, p + bytes) now, as writes would (populate_pages),
// in huge pages where they fit (advise_huge_pages).
inline void prefault_pages(void* p, size_t bytes) {
  if (!p || bytes < kPrefaultBytes) return;
  advise_huge_pages(p, bytes);
  populate_pages(p, bytes);  // a few huge pages a call
}

}  // namespace qm::imgsrc
