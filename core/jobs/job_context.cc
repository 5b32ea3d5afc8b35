/*
 * Carries job progress to the queue's state and the event sink. ProgressPulse and MappedProgress
 * rework a report and pass it to another progress object; ProgressReporter stores the fraction on
 * the running job and emits events. It takes the queue lock and its throttle lock in turn, not
 * nested, and emits with neither held.
 */
#include "jobs/job_context.h"

#include <algorithm>
#include <cmath>

#include "jobs/job_queue.h"

namespace qm {

namespace {

constexpr auto kThrottle = std::chrono::milliseconds(100);

}  // namespace

ProgressReporter::ProgressReporter(std::shared_ptr<JobQueue> queue, std::string item_id,
                                   std::chrono::steady_clock::time_point started,
                                   SteadyClock clock)
    : queue_(std::move(queue)),
      item_id_(std::move(item_id)),
      started_(started),
      clock_(std::move(clock)) {}

std::chrono::steady_clock::time_point ProgressReporter::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

std::optional<std::uint64_t> job_eta_ms(double fraction, std::int64_t elapsed_ms) {
  // Written as a negation so that NaN is refused too. At 0.25 after 2000 ms the result is 0.75 ×
  // 2000 / 0.25 = 6000 ms.
  if (!(fraction >= 0.05)) return std::nullopt;
  const double e = elapsed_ms > 0 ? static_cast<double>(elapsed_ms) : 0.0;
  const double eta = round_half_away((1.0 - fraction) * e / fraction);
  if (!(eta > 0)) return std::uint64_t{0};
  return static_cast<std::uint64_t>(eta);
}

ProgressPulse::ProgressPulse(JobProgress& progress, SteadyClock clock,
                             std::chrono::milliseconds every)
    : progress_(progress), clock_(std::move(clock)), every_(every), last_(now()) {}

std::chrono::steady_clock::time_point ProgressPulse::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

void ProgressPulse::begin(Phase phase, double start, double end) {
  const auto t = now();
  std::lock_guard lock(mu_);
  phase_ = phase;
  at_ = start;
  end_ = std::max(start, end);
  last_ = t;
}

void ProgressPulse::report(Phase phase, double fraction) {
  const auto t = now();
  std::lock_guard lock(mu_);
  phase_ = phase;
  // With no distance left to the end, later ticks repeat this fraction until the next begin.
  at_ = end_ = fraction;
  last_ = t;
  progress_.report(phase, fraction);
}

void ProgressPulse::tick() {
  const auto t = now();
  std::lock_guard lock(mu_);
  if (t - last_ < every_) return;
  last_ = t;
  // Each tick covers an eighth of what is left, so it nears the end without passing it: from 0
  // towards 0.8 it gives 0.1, then 0.1875.
  at_ += (end_ - at_) / 8;
  progress_.report(phase_, at_);
}

void MappedProgress::report(Phase, double fraction) {
  outer_.report(phase_, span_progress(start_, span_, fraction));
}

void ProgressReporter::report(Phase phase, double fraction) {
  const auto t = now();
  std::optional<QueueState> snapshot;
  {
    std::lock_guard lock(queue_->lock);
    if (auto it = queue_->running.find(item_id_); it != queue_->running.end()) {
      it->second.fraction = fraction;
    }
    // This time is shared by all jobs of the queue, so together they cause at most one snapshot
    // per interval.
    if (t - queue_->last_queue_state >= kThrottle) {
      queue_->last_queue_state = t;
      snapshot = queue_snapshot(*queue_, t);
    }
  }
  bool send = false;
  {
    std::lock_guard lock(throttle_mu_);
    // The first report passes at once; one inside the interval still updates the running entry but
    // sends no progress event.
    if (!last_sent_ || t - *last_sent_ >= kThrottle) {
      last_sent_ = t;
      send = true;
    }
  }
  const SharedEventSink& sink = queue_->env.sink;
  if (!sink) return;
  if (send) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(t - started_);
    sink->emit(JobProgressEvent{item_id_, phase, fraction, job_eta_ms(fraction, elapsed.count())});
  }
  if (snapshot) sink->emit(QueueStateEvent{serialize_queue_state(*snapshot)});
}

}  // namespace qm
