// A pool for blocking work that grows when every thread is busy and shrinks when idle.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace qm::app {

class BlockingPool {
 public:
  explicit BlockingPool(size_t max_threads = 512, int idle_seconds = 10);
  ~BlockingPool();  // runs what is queued, then waits for every thread to end
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs `task(id)` on a pool thread; `id` numbers the tasks from 1. Answers false when the
  // pool is shutting down, or no thread exists and none can be started; the task then never runs.
  bool submit(std::function<void(uint64_t id)> task);

 struct Shared;  // outlives the pool while a thread still unwinds

 private:
  std::shared_ptr<Shared> s_;
};

}  // namespace qm::app
