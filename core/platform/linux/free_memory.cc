#include "platform/free_memory.h"

#include <malloc.h>

namespace qm {

// Under the address sanitizer glibc's arenas are not the allocator in use: nothing to trim.
void release_free_memory() {
#if !defined(QM_ADDRESS_SANITIZER)
  ::malloc_trim(0);
#endif
}

}  // namespace qm
