#include "lib/event_queue.h"

#include "lib/bridge_protocol.h"

namespace qm::app {

void EventQueue::emit(std::string_view name, const nlohmann::json& payload) {
  std::string script = event_script(name, payload);
  bool schedule = false;
  {
    // The script is queued under the lock, so the queue's order is the emit order.
    std::lock_guard lk(mu_);
    pending_.push_back(std::move(script));
    if (!scheduled_) scheduled_ = schedule = true;
  }
  if (schedule) schedule_();
}

std::vector<std::string> EventQueue::take() {
  std::lock_guard lk(mu_);
  std::vector<std::string> out(std::make_move_iterator(pending_.begin()),
                               std::make_move_iterator(pending_.end()));
  pending_.clear();
  scheduled_ = false;
  return out;
}

}  // namespace qm::app
