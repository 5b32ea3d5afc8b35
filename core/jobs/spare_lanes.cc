#include "jobs/spare_lanes.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>

#include "jobs/processor_share.h"
#include "platform/background_priority.h"

namespace qm {

namespace {

// One call's shared state: the next index to run, how many have ended, the first failure.
struct Spread {
  size_t count = 0;
  const std::function<void(size_t, unsigned)>* body = nullptr;
  std::atomic<size_t> next{0};
  std::mutex mutex;
  std::condition_variable done;
  size_t ended = 0;  // indices run, under `mutex`
  std::exception_ptr failure;

  // Runs indices until none is left.
  void work(unsigned slot) {
    for (;;) {
      const size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= count) return;
      std::exception_ptr failed;
      try {
        (*body)(i, slot);
      } catch (...) {
        failed = std::current_exception();
      }
      std::lock_guard lock(mutex);
      if (failed && !failure) failure = failed;
      if (++ended == count) done.notify_all();
    }
  }
};

// Threads that run lent lanes' shares, started as first needed and kept (idle ones wait). There
// are two: background work's, whose threads are lowered, and the page's answers', whose threads
// keep the normal priority (a lowered thread cannot be raised again without privilege).
class SidePool {
 public:
  explicit SidePool(bool background) : background_(background) {}

  void post(std::shared_ptr<Spread> spread, unsigned slot) {
    std::unique_lock lock(mutex_);
    tasks_.push_back({std::move(spread), slot});
    // Every waiting thread takes one task at most; a task more than they are starts a thread.
    if (waiting_ >= tasks_.size()) {
      wake_.notify_one();
      return;
    }
    lock.unlock();
    start_thread();
  }

  size_t started() {
    std::lock_guard lock(mutex_);
    return started_;
  }

 private:
  void start_thread() {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return;
    pthread_attr_setstacksize(&attr, size_t{2} << 20);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int rc = pthread_create(
        &thread, &attr,
        [](void* self) -> void* {
          auto* pool = static_cast<SidePool*>(self);
          pthread_setname_np(pthread_self(), pool->background_ ? "quillmark-side" : "quillmark-front");
          if (pool->background_) lower_to_background();
          pool->serve();
          return nullptr;
        },
        this);
    pthread_attr_destroy(&attr);
    std::lock_guard lock(mutex_);
    // A thread that could not start leaves its task to the caller, which runs every index left.
    if (rc == 0) ++started_;
    else if (!tasks_.empty()) tasks_.pop_back();
  }

  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++waiting_;
      wake_.wait(lock, [&] { return !tasks_.empty(); });
      --waiting_;
      Task task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task.spread->work(task.slot);
      task.spread.reset();
      give_back_share();  // what a body borrowed for its threads
      lock.lock();
    }
  }

  const bool background_;
  std::mutex mutex_;
  std::condition_variable wake_;
  struct Task {
    std::shared_ptr<Spread> spread;
    unsigned slot;
  };
  std::deque<Task> tasks_;
  size_t waiting_ = 0;
  size_t started_ = 0;
};

SidePool& pool(bool background) {
  // Their threads live to the end.
  static SidePool* lowered = new SidePool(true);
  static SidePool* normal = new SidePool(false);
  return background ? *lowered : *normal;
}

std::atomic<int> lendable{0};  // lanes spare minus lanes lent; below 0 after the spare count fell
std::atomic<unsigned> spare_total{0};

}  // namespace

unsigned borrow_lanes(unsigned want) {
  int have = lendable.load(std::memory_order_relaxed);
  for (;;) {
    const int take = std::min(have, int(std::min(want, 1024u)));
    if (take <= 0) return 0;
    if (lendable.compare_exchange_weak(have, have - take, std::memory_order_relaxed)) return unsigned(take);
  }
}

void return_lanes(unsigned count) {
  if (count > 0) lendable.fetch_add(int(count), std::memory_order_relaxed);
}

void set_spare_lanes(unsigned count) {
  const unsigned before = spare_total.exchange(count, std::memory_order_relaxed);
  lendable.fetch_add(int(count) - int(before), std::memory_order_relaxed);
}

unsigned spare_lanes() { return unsigned(std::max(0, lendable.load(std::memory_order_relaxed))); }

SideBySide::SideBySide(size_t count, bool lend)
    : count_(count), lent_(lend && count > 1 ? borrow_lanes(unsigned(std::min<size_t>(count - 1, 64))) : 0) {}

SideBySide::~SideBySide() { return_lanes(lent_); }

void SideBySide::run(const std::function<void(size_t, unsigned)>& body) {
  if (lent_ == 0) {
    for (size_t i = 0; i < count_; ++i) body(i, 0);
    return;
  }
  auto spread = std::make_shared<Spread>();
  spread->count = count_;
  spread->body = &body;
  SidePool& lanes = pool(in_background());
  for (unsigned k = 1; k <= lent_; ++k) lanes.post(spread, k);
  spread->work(0);
  std::unique_lock lock(spread->mutex);
  spread->done.wait(lock, [&] { return spread->ended == spread->count; });
  if (spread->failure) std::rethrow_exception(spread->failure);
}

void run_side_by_side(size_t count, const std::function<void(size_t)>& body) {
  SideBySide side(count);
  side.run([&](size_t i, unsigned) { body(i); });
}

size_t side_threads_started() { return pool(true).started() + pool(false).started(); }

}  // namespace qm
