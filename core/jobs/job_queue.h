// The job queue's shared home: the job environment, the two lanes, the running jobs, the run
// counters and the idle condition. Every queue-state field is guarded by `lock`, which is never
// held together with the core state lock; no event is emitted and no result hook is called
// while it is held.
//
// A job goes: lane (queued) -> `running` and its own thread -> its result stored, counted and
// announced by the job worker. Jobs removed by cancellation while queued never get a thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "fs/allowed_roots.h"
#include "jobs/backup_store.h"
#include "base/cancel_token.h"
#include "model/job_result.h"
#include "jobs/journal.h"
#include "model/item.h"
#include "jobs/engine.h"
#include "model/events.h"
#include "model/plan.h"
#include "model/recipe.h"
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

// One item's work, as start builds it.
struct Job {
  Item item;           // snapshot
  Recipe recipe;       // effective: the list recipe with the item's override
  Plan plan;           // action compress or convert
  std::string batch_id;  // this run's backup batch
  SharedEngine engine;
};

// A job waiting in a lane (and, once started, the thread's own copy).
struct LaneEntry {
  std::string item_id;
  SharedCancelToken cancel;
  bool heavy = false;
  std::uint64_t memory = 0;  // the engine's estimate of the job's peak, in bytes
  Job job;
};

struct RunningJob {
  SharedCancelToken cancel;
  double fraction = 0.0;  // as last reported, unclamped
};

// Stores a finished job's result on its item (installed by the core). Called with no queue lock.
using ResultHook = std::function<void(const Result&)>;

// Starts a detached thread named `name` running `body`; 0 or errno. Tests replace it.
using ThreadStarter = std::function<int(const std::string& name, std::function<void()> body)>;

struct JobQueue : std::enable_shared_from_this<JobQueue> {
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
  // The memory the running jobs' estimates add up to. A job starts only when its estimate fits
  // beside theirs within the memory budget, or when nothing runs.
  std::uint64_t memory_in_use = 0;
  // What the running jobs' estimates may add up to now (job_memory_budget over the machine's
  // available memory). Called under `lock` once each time jobs are admitted, so the bound follows
  // the machine as the run goes on. Empty: no bound. Set once by the core; tests fake it.
  std::function<std::uint64_t()> memory_budget;
  std::chrono::steady_clock::time_point run_started{};
  std::chrono::steady_clock::time_point last_queue_state{};
  mutable std::uint64_t snapshot_seq = 0;  // the last snapshot's stamp
  std::uint32_t total = 0, done = 0, failed = 0, skipped = 0, cancelled = 0;
  std::uint64_t bytes_before = 0, bytes_after = 0;
  std::uint64_t pending = 0;  // event batches still being sent

  ResultHook result_hook;        // set once by the core; read under `lock`, called outside it
  ThreadStarter thread_starter;  // empty: a pthread with a 2 MiB stack
  // Called with no lock held each time an event batch ends with the queue idle (a run's end, a
  // cancellation, a start that only skipped). Set once by the core; read under `lock`.
  std::function<void()> idle_hook;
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

// Ends one event batch: pending - 1, and when the queue is now idle wakes the idle waiters and
// then, unlocked, calls the idle hook. Takes the lock itself.
void job_finished_notify(JobQueue& queue);

// Cancels the jobs of `ids` (every job when null): under the lock, removes the matching lane
// entries (the others keep their order), sets the tokens of matching running jobs, counts the
// removed entries as cancelled and raises `pending` by one; then for each removed job (light
// lane first, each front to back) a "cancelled" result handed to the result hook and sent as
// "job-done", then one "queue-state", then job_finished_notify. Running jobs end later through
// their worker.
void cancel_jobs(JobQueue& queue, const std::set<std::string>* ids);

// The queue counters as the wire shows them, with `now` for etaMs, stamped with the next
// sequence number. Caller holds the lock.
QueueState queue_snapshot(const JobQueue& queue, std::chrono::steady_clock::time_point now);
QueueState queue_snapshot(const JobQueue& queue);
// Takes the lock for the snapshot.
QueueState queue_state_snapshot(JobQueue& queue);

// Ids of the items with a job queued in either lane or running. Takes the lock.
std::set<std::string> active_job_ids(JobQueue& queue);

// Starts what may start now: at most one heavy job, then light jobs up to the light limit, each
// in its lane's order and only while its memory estimate fits the budget, read once per call (a
// job that does not fit waits at the head of its lane; a heavy job waiting holds the light lane
// back too; a job alone always starts).
// Caller holds the lock. A job whose thread cannot be created ends "failed" at once (its
// counters undone and counted as failed); its result is appended to `failed_to_start` for the
// caller to hand to the result hook and announce after unlocking. Then sets the lanes lent to the
// running jobs (set_spare_lanes): none while a job waits, else the light lanes left idle.
void schedule_jobs(JobQueue& queue, std::vector<Result>& failed_to_start);

// Takes a finished (or unstarted) job's estimate off the memory in use. Caller holds the lock.
void release_job_memory(JobQueue& queue, std::uint64_t memory);

// The queue half of a start: under the lock, a new run begins when the queue is idle and the
// call brings results or jobs (counters,
// byte totals and start time reset); the immediate results (all skipped) and the new jobs are
// added to the total; each job is asked is_heavy and memory_estimate and appended to its lane
// with a new token; jobs
// start. A job whose item already has a job queued or running (or twice in `jobs`) is dropped
// and not counted. Then, with no lock held: one "job-done" per immediate result in order, one
// "queue-state", job_finished_notify. The immediate results are expected stored already.
void enqueue_jobs(JobQueue& queue, const std::vector<Result>& immediate, std::vector<Job> jobs);

// Hands each result to the result hook and sends "job-done" for each. No lock may be held.
void deliver_results(JobQueue& queue, const std::vector<Result>& results);

// Sets the light limit (at least 1) and starts waiting light jobs it now allows; spawn failures
// are delivered in their own event batch.
void set_queue_light_limit(JobQueue& queue, std::uint32_t limit);

// "quillmark-job-<id>" cut to the 15 bytes a Linux thread name may hold.
std::string job_thread_name(const std::string& item_id);

}  // namespace qm
