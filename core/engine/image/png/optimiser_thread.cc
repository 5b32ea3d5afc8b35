/*
 * Runs work on a detached thread while the calling thread waits for it. The two share a channel
 * and a stop flag through shared pointers, so either side may leave first. The thread sends an
 * answer or just closes the channel as it ends; the waiter wakes for both, and after each slice it
 * tests for a cancel and runs the caller's hook. run_png_optimiser adds a copy of the bytes and a
 * progress cell, written by the thread and read by that hook.
 */
#include "engine/image/png/optimiser_thread.h"

#include <pthread.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>

namespace qm {

namespace {

constexpr size_t kThreadNameBytes = 15;

// A one-shot channel: at most one answer; a sender that goes away unanswered closes it.
struct Channel {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Expected<std::string>> answer;
  bool closed = false;
};

class Sender {
 public:
  explicit Sender(std::shared_ptr<Channel> ch) : ch_(std::move(ch)) {}
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  // Closes the channel after a sent answer too, so the waiter has to look at `answer` before
  // `closed`.
  ~Sender() {
    std::lock_guard lock(ch_->mu);
    ch_->closed = true;
    ch_->cv.notify_all();
  }
  // An answer nobody waits for any more is simply dropped with the channel.
  void send(Expected<std::string> answer) {
    std::lock_guard lock(ch_->mu);
    if (!ch_->answer) ch_->answer = std::move(answer);
    ch_->cv.notify_all();
  }

 private:
  std::shared_ptr<Channel> ch_;
};

struct ThreadStart {
  std::string name;
  OptimiserWork work;
  std::shared_ptr<Channel> channel;
  std::shared_ptr<std::atomic<bool>> stop;
};

void* optimiser_main(void* arg) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  pthread_setname_np(pthread_self(), start->name.c_str());
  // Made before the work begins, so that a throw from the work still closes the channel and wakes
  // the waiter.
  Sender sender(start->channel);
  try {
    auto answer = start->work(*start->stop);
    sender.send(std::move(answer));
  } catch (...) {
    // Ends without an answer: the waiting side reports the thread's failure.
  }
  return nullptr;
}

std::string named_error(std::string_view text) {
  return std::string(kPngOptimiserName) + ": " + std::string(text);
}

}  // namespace

std::string optimiser_thread_name() {
  std::string name = "quillmark-" + std::string(kPngOptimiserName);
  if (name.size() > kThreadNameBytes) name.resize(kThreadNameBytes);
  return name;
}

StopOr<std::string> run_on_optimiser_thread(OptimiserWork work, const CancelTest& cancel,
                                            const std::function<void()>& each_slice) {
  if (cancel && cancel()) return Stop::cancel();
  auto channel = std::make_shared<Channel>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto* start = new ThreadStart{optimiser_thread_name(), std::move(work), channel, stop};
  pthread_t thread;
  // The platform's default stack; detached, so it ends on its own.
  const int rc = pthread_create(&thread, nullptr, optimiser_main, start);
  if (rc != 0) {
    // No thread took `start` over, so it is freed here; after a successful start optimiser_main
    // owns it.
    delete start;
    return Stop::fail(core_error(ErrorCode::engine_failed, named_error(std::strerror(rc))));
  }
  pthread_detach(thread);

  std::unique_lock lock(channel->mu);
  for (;;) {
    // The wait gives up the lock, which lets the sender in. The predicate is tested first, so an
    // answer sent before this point is not missed.
    channel->cv.wait_for(lock, kOptimiserWaitSlice,
                         [&] { return channel->answer.has_value() || channel->closed; });
    if (channel->answer) {
      Expected<std::string> answer = std::move(*channel->answer);
      lock.unlock();
      if (each_slice) each_slice();
      if (answer.ok()) return std::move(*answer);
      CoreError e = std::move(answer).error();
      if (e.code == ErrorCode::cancelled) return Stop::cancel();
      // Whatever code the work failed with, the caller sees engine_failed; only a cancel is told
      // apart, above.
      e.code = ErrorCode::engine_failed;
      e.message = named_error(e.message);
      return Stop::fail(std::move(e));
    }
    if (channel->closed)
      return Stop::fail(core_error(ErrorCode::engine_panic,
                                   std::string(kPngOptimiserName) + " stopped unexpectedly"));
    if (cancel && cancel()) {
      stop->store(true, std::memory_order_release);
      return Stop::cancel();
    }
    if (each_slice) {
      // The hook runs without the lock, so the thread can send its answer meanwhile; the next
      // round's predicate finds it.
      lock.unlock();
      each_slice();
      lock.lock();
    }
  }
}

StopOr<std::string> run_png_optimiser(std::string_view png, PngOptimiserMode mode,
                                      const CancelTest& cancel,
                                      const OptimiserProgress& progress) {
  // The thread owns its copy of the bytes and shares the progress cell: the caller may stop
  // waiting and drop its own.
  auto share = std::make_shared<std::atomic<double>>(0.0);
  auto work = [bytes = std::string(png), mode, share](const std::atomic<bool>& stop) {
    return optimise_png(bytes, mode, &stop, [share](double f) {
      // The cell only grows: at 0.4, a late 0.3 changes nothing. A failed exchange puts the
      // current value in `seen`, and the test runs again.
      double seen = share->load(std::memory_order_relaxed);
      while (f > seen && !share->compare_exchange_weak(seen, f, std::memory_order_relaxed)) {
      }
    });
  };
  double reported = 0.0;
  auto each_slice = [&] {
    const double now = share->load(std::memory_order_relaxed);
    if (now > reported) {
      reported = now;
      progress(now);
    }
  };
  // The hook borrows this function's locals, which works because it is called only on this thread,
  // before the call returns.
  return run_on_optimiser_thread(std::move(work), cancel,
                                 progress ? std::function<void()>(each_slice) : nullptr);
}

}  // namespace qm
