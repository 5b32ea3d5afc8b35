// Runs work on the main thread, where every GTK and WebKit call belongs.
#pragma once

#include <functional>

namespace qm::app {

// Queues `fn` to run on the main loop; callable from any thread.
void post_to_main(std::function<void()> fn);

}  // namespace qm::app
