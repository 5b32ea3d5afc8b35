#include "jobs/job_queue.h"

namespace qm {

bool queue_is_idle_locked(const JobQueue& q) {
  return q.light.empty() && q.heavy.empty() && q.running.empty() && q.pending == 0;
}

bool queue_is_idle(JobQueue& q) {
  std::lock_guard lock(q.lock);
  return queue_is_idle_locked(q);
}

bool wait_until_idle(JobQueue& q, std::chrono::steady_clock::duration limit) {
  std::unique_lock lock(q.lock);
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (queue_is_idle_locked(q)) return true;
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (elapsed > limit) return false;
    q.idle_condvar.wait_for(lock, limit - elapsed);
  }
}

void job_finished_notify(JobQueue& q) {
  std::lock_guard lock(q.lock);
  if (q.pending > 0) --q.pending;
  if (queue_is_idle_locked(q)) q.idle_condvar.notify_all();
}

std::vector<LaneEntry> take_cancelled_jobs(JobQueue& q, const std::set<std::string>* ids) {
  auto matches = [ids](const std::string& id) { return !ids || ids->count(id) > 0; };
  std::vector<LaneEntry> removed;
  std::lock_guard lock(q.lock);
  for (auto* lane : {&q.light, &q.heavy}) {
    std::deque<LaneEntry> kept;
    for (auto& entry : *lane) {
      if (matches(entry.item_id)) {
        removed.push_back(std::move(entry));
      } else {
        kept.push_back(std::move(entry));
      }
    }
    *lane = std::move(kept);
  }
  for (auto& [id, job] : q.running) {
    if (matches(id) && job.cancel) job.cancel->cancel();
  }
  q.cancelled += static_cast<std::uint32_t>(removed.size());
  ++q.pending;
  return removed;
}

}  // namespace qm
