#include "platform/free_memory.h"

#include <malloc.h>

#if defined(QM_ADDRESS_SANITIZER)
#include <sanitizer/allocator_interface.h>
#endif

namespace qm {

void set_allocator_policy() {
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kOwnMappingBytes));
  mallopt(M_TRIM_THRESHOLD, 4 << 20);
}

// Under the address sanitizer its own allocator is the one in use: freed blocks wait in its
// quarantine (up to 256 MB) until it is purged.
void release_free_memory() {
#if defined(QM_ADDRESS_SANITIZER)
  __sanitizer_purge_allocator();
#else
  ::malloc_trim(0);
#endif
}

}  // namespace qm
