// Fresh memory about to be written whole, faulted in with one call: on some virtual machines a
// page fault costs several times the kernel's own clearing of the page.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace qm::imgsrc {

// Blocks smaller than this are left to fault page by page.
inline constexpr size_t kPrefaultBytes = size_t{1} << 20;

// Asks the kernel to back the whole pages of [p, p + bytes) now, as writes would; advice only
// (a kernel before 5.14 declines it and the pages fault as they are written).
inline void prefault_pages(void* p, size_t bytes) {
#if defined(__linux__)
  if (!p || bytes < kPrefaultBytes) return;
  constexpr uintptr_t kPage = 4096;
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + kPage - 1) & ~(kPage - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(kPage - 1);
  if (end <= begin) return;
#ifndef MADV_POPULATE_WRITE
  constexpr int MADV_POPULATE_WRITE = 23;
#endif
  madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#else
  (void)p;
  (void)bytes;
#endif
}

}  // namespace qm::imgsrc
