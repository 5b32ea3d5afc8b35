// Events from any thread, handed to the main thread in the order they were emitted.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qm::app {

class EventQueue {
 public:
  // `schedule_flush` asks the main thread to call take() soon; it is called once per batch.
  explicit EventQueue(std::function<void()> schedule_flush)
      : schedule_(std::move(schedule_flush)) {}

  // Any thread. The order of emit calls is the order of delivery.
  void emit(std::string_view name, const nlohmann::json& payload);

  // Main thread: the scripts of every event emitted so far, oldest first.
  std::vector<std::string> take();

 private:
  std::function<void()> schedule_;
  std::mutex mu_;
  std::deque<std::string> pending_;
  bool scheduled_ = false;
};

}  // namespace qm::app
