#include "service/worker_count.h"

#include <unistd.h>

namespace qm {

unsigned worker_count_from(long online_processors) {
  if (online_processors <= 0) return 4;
  return static_cast<unsigned>(online_processors);
}

unsigned worker_count() { return worker_count_from(sysconf(_SC_NPROCESSORS_ONLN)); }

}  // namespace qm
