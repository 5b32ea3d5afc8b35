// How many light jobs run side by side by default.
#pragma once

namespace qm {

// The processors the process may use (platform/processors.h): at least 1.
unsigned worker_count();

}  // namespace qm
