/*
 * Turns queue snapshots into desktop effects: an idle inhibitor during a run, window progress, and
 * a notification at its end. track_queue_state decides the actions under run_state_lock_ and
 * performs them after letting it go, with tickets keeping concurrent callers in the order of their
 * decisions. Separate locks guard the preferences and the inhibitor, and no method here takes one
 * lock while holding another.
 */
#include "system/system.h"

#include <cmath>
#include <limits>
#include <vector>

#include "lib/config.h"

namespace qm::app {

using nlohmann::json;

namespace {

// A missing, fractional or negative value counts as 0.
std::uint64_t counter(const json& s, const char* key) {
  auto it = s.find(key);
  if (it == s.end() || !it->is_number_integer() || it->get<std::int64_t>() < 0) return 0;
  return it->is_number_unsigned() ? it->get<std::uint64_t>()
                                  : static_cast<std::uint64_t>(it->get<std::int64_t>());
}

double fraction_of(const json& s) {
  auto it = s.find("fraction");
  // progress_percent turns this into 0.
  if (it == s.end() || !it->is_number()) return std::numeric_limits<double>::quiet_NaN();
  return it->get<double>();
}

}  // namespace

System::System(std::shared_ptr<SystemServices> services) : services_(std::move(services)) {}

System::~System() {
  // release_for_exit clears held_, so the inhibitor is not released twice.
  if (held_) services_->release_power_assertion(assertion_id_);
}

void System::set_prefs(SystemPrefs prefs) {
  std::lock_guard lk(prefs_lock_);
  prefs_ = std::move(prefs);
}

SystemPrefs System::prefs() const {
  std::lock_guard lk(prefs_lock_);
  return prefs_;
}

bool System::run_active() const {
  std::lock_guard lk(run_state_lock_);
  return active_;
}

bool System::assertion_held() const {
  std::lock_guard lk(assertion_lock_);
  return held_;
}

void System::track_queue_state(const json& snapshot) {
  if (!snapshot.is_object()) return;
  enum class Kind { start, progress, end };
  struct Action {
    Kind kind;
    unsigned percent = 0;
  };
  std::vector<Action> actions;
  RunTotals totals;
  std::uint64_t ticket = 0;
  {
    std::lock_guard lk(run_state_lock_);
    const std::uint32_t work = static_cast<std::uint32_t>(counter(snapshot, "running")) +
                               static_cast<std::uint32_t>(counter(snapshot, "queued"));
    if (work != 0) {
      if (!active_) {
        active_ = true;
        last_percent_.reset();
        actions.push_back({Kind::start});
      }
      const unsigned percent = progress_percent(fraction_of(snapshot));
      // last_percent_ is empty at the start of a run, so even 0 is sent once. Later 0.421 and
      // 0.428 both give 42, and the second sends nothing.
      if (last_percent_ != percent) {
        last_percent_ = percent;
        actions.push_back({Kind::progress, percent});
      }
    } else if (active_) {
      active_ = false;
      last_percent_.reset();
      totals = {counter(snapshot, "done"), counter(snapshot, "failed"),
                counter(snapshot, "skipped"), counter(snapshot, "bytesBefore"),
                counter(snapshot, "bytesAfter")};
      actions.push_back({Kind::end});
    }
    if (actions.empty()) return;
    // Taken under the same lock as the decision, and only when there is something to do: an unused
    // number would leave later callers waiting.
    ticket = next_ticket_++;
  }
  {
    std::unique_lock lk(run_state_lock_);
    // Ticket 5 waits until done_tickets_ reaches 5. A service must not feed back a snapshot that
    // causes actions from inside its call, as that ticket would wait for this one.
    turn_cv_.wait(lk, [&] { return done_tickets_ == ticket; });
  }
  for (const Action& a : actions) {
    switch (a.kind) {
      case Kind::start: start_action(); break;
      case Kind::progress: services_->set_window_progress(true, a.percent); break;
      case Kind::end: end_action(totals); break;
    }
  }
  {
    std::lock_guard lk(run_state_lock_);
    ++done_tickets_;
  }
  // Waiters expect different tickets, so waking just one could wake the wrong one.
  turn_cv_.notify_all();
}

void System::start_action() {
  std::lock_guard lk(assertion_lock_);
  if (held_) return;
  // A refused inhibitor leaves the run unguarded; nothing retries it during the run.
  if (auto id = services_->take_power_assertion()) {
    held_ = true;
    assertion_id_ = *id;
  }
}

void System::end_action(const RunTotals& totals) {
  // Progress and inhibitor are dealt with first, so they are cleared even when no notification
  // follows.
  services_->set_window_progress(false, 0);
  {
    std::lock_guard lk(assertion_lock_);
    if (held_) {
      held_ = false;
      services_->release_power_assertion(assertion_id_);
    }
  }
  const SystemPrefs prefs = this->prefs();
  const bool focused = services_->main_window_focused();
  const auto body = run_end_body(totals, prefs.texts);
  if (!body || !prefs.notify || focused || !services_->running_from_app_bundle()) return;
  const std::string title = prefs.texts.title.empty() ? std::string(kProductName)
                                                      : prefs.texts.title;
  services_->post_notification(title, *body);
}

void System::release_for_exit() {
  bool was_active;
  {
    std::lock_guard lk(run_state_lock_);
    was_active = active_;
    // With the run marked over, a later snapshot without work triggers no end action and so no
    // notification.
    active_ = false;
    last_percent_.reset();
  }
  // The launcher keeps a stale bar unless it is cleared whenever a run was going on, inhibitor
  // or not.
  if (was_active || assertion_held()) services_->set_window_progress(false, 0);
  std::lock_guard lk(assertion_lock_);
  if (held_) {
    held_ = false;
    services_->release_power_assertion(assertion_id_);
  }
}

}  // namespace qm::app
