// The job queue's shared home: the job environment, the two lanes, the running jobs, the run
// counters and the idle condition. Every queue-state field is guarded by `lock`, which is never
// held together with the core state lock; no event is emitted while it is held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "fs/allowed_roots.h"
#include "jobs/backup_store.h"
#include "jobs/cancel_token.h"
#include "jobs/journal.h"
#include "quillmark/events.h"
#include "tools/tool_context.h"

namespace qm {

// What every job thread needs besides its own job.
struct JobEnvironment {
  ToolContext tools;
  BackupStore backups;
  std::filesystem::path scratch_root;
  SharedRoots roots;
  SharedEventSink sink;
  SharedJournal journal;
};

// A job waiting in a lane.
struct LaneEntry {
  std::string item_id;
  SharedCancelToken cancel;
  bool heavy = false;
};

struct RunningJob {
  SharedCancelToken cancel;
  double fraction = 0.0;  // as last reported, unclamped
};

struct JobQueue {
  explicit JobQueue(JobEnvironment environment, std::uint32_t initial_light_limit)
      : env(std::move(environment)), light_limit(initial_light_limit) {}

  const JobEnvironment env;

  std::mutex lock;
  std::condition_variable idle_condvar;  // signalled with `lock` when the queue becomes idle

  std::deque<LaneEntry> light;
  std::deque<LaneEntry> heavy;
  std::map<std::string, RunningJob> running;
  std::uint64_t light_running = 0;
  std::uint32_t heavy_running = 0;
  std::uint32_t light_limit;  // 1..64 once set by the caller; the default may exceed 64
  std::chrono::steady_clock::time_point run_started{};
  std::chrono::steady_clock::time_point last_queue_state{};
  std::uint32_t total = 0, done = 0, failed = 0, skipped = 0, cancelled = 0;
  std::uint64_t bytes_before = 0, bytes_after = 0;
  std::uint64_t pending = 0;  // event batches still being sent
};

using SharedJobQueue = std::shared_ptr<JobQueue>;

// Both lanes empty, nothing running, no events pending. Caller holds `queue.lock`.
bool queue_is_idle_locked(const JobQueue& queue);

// Takes the lock, evaluates idleness, releases it.
bool queue_is_idle(JobQueue& queue);

// True once the queue is idle; false when it is still busy `limit` after the call (the limit
// counts from the call, not from the last wake-up). Measured on a steady clock.
bool wait_until_idle(JobQueue& queue,
                     std::chrono::steady_clock::duration limit = std::chrono::seconds(5));

// Ends one event batch: pending - 1, and wakes the idle waiters when the queue is now idle.
// Takes the lock itself.
void job_finished_notify(JobQueue& queue);

// Queue side of cancelling the jobs of `ids` (every job when null): under the lock, removes the
// matching lane entries (the others keep their order), sets the tokens of matching running jobs,
// counts the removed entries as cancelled and raises `pending` by one. Returns the removed
// entries; the caller sends their results and events and then calls job_finished_notify.
std::vector<LaneEntry> take_cancelled_jobs(JobQueue& queue, const std::set<std::string>* ids);

}  // namespace qm
