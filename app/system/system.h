// The System state: the notification preferences, the run tracking that drives the power
// inhibitor, the launcher progress and the end-of-run notification, and the held inhibitor.
// Three parts, each behind its own lock; no path holds two of them at once.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "system/notify_texts.h"
#include "system/system_services.h"

namespace qm::app {

class System {
 public:
  explicit System(std::shared_ptr<SystemServices> services);
  ~System();  // gives back an inhibitor still held
  System(const System&) = delete;
  System& operator=(const System&) = delete;

  void set_prefs(SystemPrefs prefs);
  SystemPrefs prefs() const;

  // Run tracking for one queue-state snapshot: start, progress and end actions, carried out
  // after the decision is made, outside the run lock, and in the order of the decisions (a
  // call waits until the actions decided before its own are done).
  void track_queue_state(const nlohmann::json& snapshot);

  // The exit's last step: clears the launcher progress when a run was active or the inhibitor
  // is held, then gives the inhibitor back. Safe to run again.
  void release_for_exit();

  bool run_active() const;
  bool assertion_held() const;

  SystemServices& services() { return *services_; }

 private:
  void start_action();
  void end_action(const RunTotals& totals);

  std::shared_ptr<SystemServices> services_;

  mutable std::mutex prefs_lock_;
  SystemPrefs prefs_;

  mutable std::mutex run_state_lock_;
  bool active_ = false;
  std::optional<unsigned> last_percent_;
  // Turns for carrying out decided actions: a call with actions takes the next ticket and
  // waits until every earlier ticket is done.
  std::condition_variable turn_cv_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t done_tickets_ = 0;

  mutable std::mutex assertion_lock_;
  bool held_ = false;
  std::uint64_t assertion_id_ = 0;
};

}  // namespace qm::app
