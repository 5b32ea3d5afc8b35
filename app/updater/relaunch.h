// Relaunch: a successor started from the install folder recorded at start-up takes over the
// application's bus name, then this instance exits through the normal exit sequence.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "quillmark/error.h"

namespace qm::app {

// Carries "this instance lost its bus name" from the main loop to a waiting relaunch.
class NameLossSignal {
 public:
  // Before the successor starts: a loss from now on counts for this relaunch.
  void arm();
  void disarm();
  // Main thread, on losing the name: answers whether a relaunch was waiting for it.
  bool notify();
  // Waits until notified, `deadline`, or `stop` (checked every 20 ms) answers true; true when
  // notified.
  bool wait(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& stop);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool armed_ = false;
  bool lost_ = false;
};

struct RelaunchHooks {
  std::optional<std::string> install_folder;  // recorded at start-up
  std::function<bool()> wait_idle;            // null before the core exists
  bool on_session_bus = false;
  NameLossSignal* name_loss = nullptr;
  std::function<void(int code)> request_exit;
  std::chrono::milliseconds answer_limit{10'000};
};

// Blocking (runs on the blocking pool). Null once the successor took over and the exit was
// requested; "not_found" outside an install folder; "io" when the run does not stop within 5 s,
// the successor cannot start, exits first, or does not answer in time.
Expected<nlohmann::json> app_relaunch(const RelaunchHooks& hooks);

}  // namespace qm::app
