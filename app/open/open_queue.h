// Files opened from outside the page (the command line, a second instance, the file manager):
// handed to the page as "open-paths" once it has collected the pending ones, queued before.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qm::app {

// Where opened paths go once the page is ready: window "main" and its page.
class OpenTarget {
 public:
  virtual ~OpenTarget() = default;
  virtual bool main_window_exists() = 0;
  // Emits "open-paths" with the JSON list to window "main"'s page.
  virtual void emit_open_paths(const nlohmann::json& paths) = 0;
  // Leaves the minimised state, then takes the focus when visible.
  virtual void raise_main_window() = 0;
};

class OpenQueue {
 public:
  void mark_ready();
  bool ready() const;
  void append(const std::vector<std::string>& paths);
  // Moves the whole pending list out, in arrival order.
  std::vector<std::string> take_pending();

 private:
  mutable std::mutex ready_lock_;
  bool ready_ = false;
  std::mutex pending_lock_;
  std::vector<std::string> pending_;
};

// Emits the paths to the page when it is ready and window "main" exists, else queues them.
// Paths are not checked here: the core checks every path the page adds.
void handle_open_request(OpenQueue& queue, OpenTarget& target,
                         const std::vector<std::string>& paths);

// The take_pending_open command: marks the queue ready, then takes the pending paths.
std::vector<std::string> take_pending_open(OpenQueue& queue);

}  // namespace qm::app
