/*
 * Narrows the platform's count of usable processors to unsigned.
 */
#include "service/worker_count.h"

#include "platform/processors.h"

namespace qm {

unsigned worker_count() { return static_cast<unsigned>(usable_processors()); }

}  // namespace qm
