// How many light jobs run side by side by default.
#pragma once

namespace qm {

// The online processor count (platform/processors.h); 4 when it is unknown.
unsigned worker_count();
// The same rule over a given sysconf(_SC_NPROCESSORS_ONLN) answer.
unsigned worker_count_from(long online_processors);

}  // namespace qm
