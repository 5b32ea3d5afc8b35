#include "service/worker_count.h"

#include "platform/processors.h"

namespace qm {

unsigned worker_count_from(long online_processors) {
  if (online_processors <= 0) return 4;
  return static_cast<unsigned>(online_processors);
}

unsigned worker_count() { return worker_count_from(online_processors()); }

}  // namespace qm
