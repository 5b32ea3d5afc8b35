#include "platform/free_memory.h"

#include <malloc.h>

namespace qm {

void set_allocator_policy() {
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kOwnMappingBytes));
  mallopt(M_TRIM_THRESHOLD, 4 << 20);
}

// Under the address sanitizer glibc's arenas are not the allocator in use: nothing to trim.
void release_free_memory() {
#if !defined(QM_ADDRESS_SANITIZER)
  ::malloc_trim(0);
#endif
}

}  // namespace qm
