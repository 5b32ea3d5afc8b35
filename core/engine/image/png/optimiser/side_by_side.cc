/*
 * Hands out task indexes from one shared atomic counter, so a thread that finishes early simply
 * takes the next one.
 */
#include "engine/image/png/optimiser/side_by_side.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

namespace qm::pngopt {

void side_by_side(size_t count, size_t threads, const std::function<void(size_t)>& task) {
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) task(i);
  };
  std::vector<std::thread> workers;
  for (size_t i = 1; i < std::min(threads, count); ++i) {
    try {
      workers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // no more threads to be had: the others share the tasks
    }
  }
  // The caller works too, so the tasks get done even when no other thread could be started.
  work();
  for (std::thread& w : workers) w.join();
}

}  // namespace qm::pngopt
