/*
 * Queues tasks and runs them on detached threads that are started on demand and end after sitting
 * idle. The queue, counters and stop flag live in a shared block under one mutex; each worker
 * holds a reference to it, so the block can outlast the pool object.
 */
#include "lib/blocking_pool.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace qm::app {

struct BlockingPool::Shared {
  std::mutex mu;
  std::condition_variable cv, done_cv;
  std::deque<std::pair<uint64_t, std::function<void(uint64_t)>>> queue;
  size_t threads = 0, idle = 0;
  size_t max_threads;
  int idle_seconds;
  uint64_t next_id = 1;
  bool stopping = false;
};

namespace {

void worker(std::shared_ptr<BlockingPool::Shared> s);

}  // namespace

BlockingPool::BlockingPool(size_t max_threads, int idle_seconds) : s_(std::make_shared<Shared>()) {
  s_->max_threads = max_threads ? max_threads : 1;
  s_->idle_seconds = idle_seconds;
}

// Must not run on one of the pool's own threads, which would then wait for its own end.
BlockingPool::~BlockingPool() {
  std::unique_lock lk(s_->mu);
  s_->stopping = true;
  s_->cv.notify_all();
  s_->done_cv.wait(lk, [&] { return s_->threads == 0; });
}

bool BlockingPool::submit(std::function<void(uint64_t)> task) {
  std::unique_lock lk(s_->mu);
  if (s_->stopping) return false;
  s_->queue.emplace_back(s_->next_id++, std::move(task));
  // A notified thread counts as idle until it gets the lock, so idle is compared with the whole
  // queue: with 1 idle and 2 queued, another thread is wanted.
  if (s_->idle >= s_->queue.size()) {
    s_->cv.notify_one();
    return true;
  }
  if (s_->threads < s_->max_threads) {
    try {
      std::thread(worker, s_).detach();
      ++s_->threads;
      return true;
    } catch (const std::system_error&) {
    }
  }
  if (s_->threads > 0) return true;  // a running thread takes it later
  // The lock has been held since the push, so the last element is still this task.
  s_->queue.pop_back();
  return false;
}

namespace {

void worker(std::shared_ptr<BlockingPool::Shared> s) {
  std::unique_lock lk(s->mu);
  for (;;) {
    if (s->queue.empty()) {
      if (s->stopping) break;
      ++s->idle;
      bool woke = s->cv.wait_for(lk, std::chrono::seconds(s->idle_seconds),
                                 [&] { return !s->queue.empty() || s->stopping; });
      --s->idle;
      // The condition was checked under the lock, so the queue is empty here and no task is left
      // behind.
      if (!woke) break;  // idle too long
      continue;
    }
    auto [id, task] = std::move(s->queue.front());
    s->queue.pop_front();
    lk.unlock();
    // A task must not throw: an exception leaving the thread function ends the process.
    task(id);
    task = nullptr;  // release what it captured outside the lock
    lk.lock();
  }
  if (--s->threads == 0) s->done_cv.notify_all();
}

}  // namespace

}  // namespace qm::app
