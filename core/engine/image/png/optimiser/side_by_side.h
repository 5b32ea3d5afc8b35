// The optimiser's way of sharing work out over a few threads.
#pragma once

#include <cstddef>
#include <functional>

namespace qm::pngopt {

// task(0) to task(count - 1) on up to `threads` threads, the calling one among them; each
// thread takes the next task not yet taken. Returns when every task is done.
void side_by_side(size_t count, size_t threads, const std::function<void(size_t)>& task);

}  // namespace qm::pngopt
