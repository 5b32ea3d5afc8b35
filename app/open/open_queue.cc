/*
 * Holds paths that arrive before the page can take them and passes later ones straight on. The
 * ready flag and the list have a lock each, and neither is held while the target is called.
 */
#include "open/open_queue.h"

namespace qm::app {

void OpenQueue::mark_ready() {
  std::lock_guard lk(ready_lock_);
  ready_ = true;
}

bool OpenQueue::ready() const {
  std::lock_guard lk(ready_lock_);
  return ready_;
}

void OpenQueue::append(const std::vector<std::string>& paths) {
  std::lock_guard lk(pending_lock_);
  pending_.insert(pending_.end(), paths.begin(), paths.end());
}

std::vector<std::string> OpenQueue::take_pending() {
  std::lock_guard lk(pending_lock_);
  return std::exchange(pending_, {});
}

void handle_open_request(OpenQueue& queue, OpenTarget& target,
                         const std::vector<std::string>& paths) {
  if (paths.empty()) return;
  const bool ready = queue.ready();
  if (ready && target.main_window_exists()) {
    target.emit_open_paths(nlohmann::json(paths));
    target.raise_main_window();
    return;
  }
  queue.append(paths);
}

std::vector<std::string> take_pending_open(OpenQueue& queue) {
  // Marked first: if the list were taken first, a path queued between the two steps would stay
  // behind until another take.
  queue.mark_ready();
  return queue.take_pending();
}

}  // namespace qm::app
