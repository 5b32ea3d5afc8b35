/*
 * Moves jobs from two waiting lanes onto threads of their own, within lane limits and a memory
 * budget, and keeps the counters a run is reported by. enqueue_jobs, cancel_jobs and, when a start
 * fails, set_queue_light_limit share one pattern: under the lock they change the state, raise
 * `pending` and take a snapshot; after unlocking they deliver results, emit the queue state and
 * call job_finished_notify, which lowers `pending` again. Until that call the queue does not count
 * as idle, so idle waiters wake only after the batch's events have gone out.
 */
#include "jobs/job_queue.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>

#include "jobs/job_worker.h"
#include "jobs/spare_lanes.h"
#include "platform/processors.h"

namespace qm {

namespace {

constexpr std::size_t kJobStackBytes = 2 * 1024 * 1024;
constexpr std::size_t kThreadNameBytes = 15;  // Linux limit without the NUL

struct ThreadStart {
  std::string name;
  std::function<void()> body;
};

void* thread_main(void* arg) {
  // Takes ownership of the block start_detached_thread allocated, so it is freed once the body
  // returns.
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  pthread_setname_np(pthread_self(), start->name.c_str());
  start->body();
  return nullptr;
}

// A detached pthread with an explicit 2 MiB stack.
int start_detached_thread(const std::string& name, std::function<void()> body) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return rc;
  int rc = pthread_attr_setstacksize(&attr, kJobStackBytes);
  if (rc == 0) rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (rc == 0) {
    // A created thread owns this block; when pthread_create fails nobody else would free it, hence
    // the delete below.
    auto* start = new ThreadStart{name, std::move(body)};
    pthread_t thread;
    rc = pthread_create(&thread, &attr, thread_main, start);
    if (rc != 0) delete start;
  }
  pthread_attr_destroy(&attr);
  return rc;
}

// Registers the job as running and starts its thread. On failure the registration and the lane
// count are undone, the job is counted failed and its result returned.
std::optional<Result> start_job_thread(JobQueue& q, LaneEntry entry) {
  // Copied out first: the entry is moved into the thread body, and the failure path still needs
  // these values.
  const std::string id = entry.item_id;
  const bool heavy = entry.heavy;
  const std::uint64_t original_size = entry.job.item.size;
  const std::uint64_t memory = entry.memory;
  // Counted in before the thread starts, so the next memory test of the same pass already includes
  // this job.
  q.running[id] = RunningJob{entry.cancel, 0.0};
  q.memory_in_use += memory;

  // Stays EAGAIN when no shared_ptr owns the queue, which makes the job end as failed. Otherwise
  // the body holds `self`, keeping the queue alive as long as the job's thread needs it.
  int rc = EAGAIN;
  if (SharedJobQueue self = q.weak_from_this().lock()) {
    auto body = [entry = std::move(entry), self]() mutable { run_job(std::move(entry), self); };
    rc = q.thread_starter ? q.thread_starter(job_thread_name(id), std::move(body))
                          : start_detached_thread(job_thread_name(id), std::move(body));
  }
  if (rc == 0) return std::nullopt;

  q.running.erase(id);
  release_job_memory(q, memory);
  if (heavy) {
    if (q.heavy_running > 0) --q.heavy_running;
  } else if (q.light_running > 0) {
    --q.light_running;
  }
  ++q.failed;
  Result r = job_result_new(id, JobState::failed, original_size, "internal");
  r.message = std::string("could not start a job thread: ") + std::strerror(rc);
  return r;
}

// Whether a job may start beside the running ones within the memory budget. The budget is read
// once, when first needed: the jobs started in the same pass have not taken their memory yet.
class MemoryAdmission {
 public:
  explicit MemoryAdmission(const JobQueue& q) : q_(q) {}

  bool fits(const LaneEntry& entry) {
    // With nothing running, the job is admitted whatever its estimate; one larger than the whole
    // budget would otherwise wait for ever.
    if (!q_.memory_budget || q_.running.empty()) return true;
    if (!read_) {
      budget_ = q_.memory_budget();
      read_ = true;
    }
    // Written as a subtraction because adding the two estimates could overflow, and the first test
    // keeps the subtraction from wrapping. With a budget of 100 and 70 in use, an entry of 30 fits
    // (70 <= 70) and one of 31 does not (70 > 69).
    return entry.memory <= budget_ && q_.memory_in_use <= budget_ - entry.memory;
  }

 private:
  const JobQueue& q_;
  bool read_ = false;
  std::uint64_t budget_ = 0;
};

// The caller holds the lock and must call job_finished_notify once afterwards, even when nothing
// was removed, to balance the raised `pending`. Running jobs stay registered and are not counted
// as cancelled here.
std::vector<LaneEntry> take_cancelled_locked(JobQueue& q, const std::set<std::string>* ids) {
  auto matches = [ids](const std::string& id) { return !ids || ids->count(id) > 0; };
  std::vector<LaneEntry> removed;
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

}  // namespace

// The prefix takes 14 of the 15 bytes, so one byte of the id survives: "42" gives
// "quillmark-job-4". Names are therefore not unique.
std::string job_thread_name(const std::string& item_id) {
  std::string name = "quillmark-job-" + item_id;
  if (name.size() > kThreadNameBytes) name.resize(kThreadNameBytes);
  return name;
}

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
    // Tested before the time limit, so a queue found idle on the last wake-up still returns true.
    // A wake-up that finds it busy waits only for the remainder: woken 2 s into a 5 s limit, it
    // waits at most 3 s more.
    if (queue_is_idle_locked(q)) return true;
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (elapsed > limit) return false;
    q.idle_condvar.wait_for(lock, limit - elapsed);
  }
}

void job_finished_notify(JobQueue& q) {
  std::function<void()> idle;
  {
    std::lock_guard lock(q.lock);
    if (q.pending > 0) --q.pending;
    // With two batches in flight the first to end leaves `pending` at 1 and returns here; the last
    // one does the waking.
    if (!queue_is_idle_locked(q)) return;
    q.idle_condvar.notify_all();
    idle = q.idle_hook;
  }
  if (idle) idle();
}

void cancel_jobs(JobQueue& q, const std::set<std::string>* ids) {
  std::vector<Result> results;
  QueueState snapshot;
  {
    std::lock_guard lock(q.lock);
    for (const LaneEntry& entry : take_cancelled_locked(q, ids)) {
      results.push_back(
          job_result_new(entry.item_id, JobState::cancelled, entry.job.item.size, "cancelled"));
    }
    snapshot = queue_snapshot(q);
  }
  deliver_results(q, results);
  if (q.env.sink) q.env.sink->emit(QueueStateEvent{serialize_queue_state(snapshot)});
  job_finished_notify(q);
}

QueueState queue_snapshot(const JobQueue& q, std::chrono::steady_clock::time_point now) {
  QueueState s;
  s.running = q.running.size();
  s.queued = q.light.size() + q.heavy.size();
  double sum = 0.0;
  for (const auto& [id, job] : q.running) {
    if (job.fraction > 0) sum += std::min(job.fraction, 1.0);  // NaN and negatives count as 0
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - q.run_started);
  const double e = elapsed.count() > 0 ? static_cast<double>(elapsed.count()) : 0.0;
  // Each finished job counts as 1 and each running one as its own fraction: 1 done and 1 running
  // at 0.5 out of 4 give 1.5 / 4 = 0.375. An empty run keeps the default fraction.
  if (q.total > 0) {
    const double counted = static_cast<double>(q.done) + q.failed + q.skipped + q.cancelled;
    const double f = std::clamp((sum + counted) / q.total, 0.0, 1.0);
    s.fraction = round_half_away(f * 10000.0) / 10000.0;
  }
  // The 0.01 floor avoids dividing by zero and wild early guesses. At 0.375 after 6000 ms the
  // estimate is 0.625 × 6000 / 0.375 = 10000 ms.
  if (e > 0 && (s.running > 0 || s.queued > 0) && s.fraction >= 0.01) {
    s.eta_ms = static_cast<std::uint64_t>(round_half_away((1.0 - s.fraction) * e / s.fraction));
  }
  s.total = q.total;
  s.done = q.done;
  s.failed = q.failed;
  s.skipped = q.skipped;
  s.cancelled = q.cancelled;
  s.bytes_before = q.bytes_before;
  s.bytes_after = q.bytes_after;
  // Snapshots are emitted after unlocking and may overtake one another; the stamp, taken under the
  // lock, gives their true order.
  s.seq = ++q.snapshot_seq;
  return s;
}

QueueState queue_snapshot(const JobQueue& q) {
  return queue_snapshot(q, std::chrono::steady_clock::now());
}

QueueState queue_state_snapshot(JobQueue& q) {
  std::lock_guard lock(q.lock);
  return queue_snapshot(q);
}

std::set<std::string> active_job_ids(JobQueue& q) {
  std::set<std::string> ids;
  std::lock_guard lock(q.lock);
  for (const auto* lane : {&q.light, &q.heavy}) {
    for (const LaneEntry& e : *lane) ids.insert(e.item_id);
  }
  for (const auto& [id, job] : q.running) ids.insert(id);
  return ids;
}

void release_job_memory(JobQueue& q, std::uint64_t memory) {
  // Subtracts at most what is in use, so the unsigned total cannot wrap.
  q.memory_in_use -= std::min(q.memory_in_use, memory);
}

void schedule_jobs(JobQueue& q, std::vector<Result>& failed_to_start) {
  MemoryAdmission memory(q);
  // Nothing is lent while jobs start: a new job's first share (processor_share.h) must not count
  // the lanes the jobs starting with it are about to fill. The spare ones are set again below.
  bool lending_stopped = false;
  auto start = [&](LaneEntry entry) {
    if (!lending_stopped) set_spare_lanes(0);
    lending_stopped = true;
    if (auto failed = start_job_thread(q, std::move(entry))) {
      failed_to_start.push_back(std::move(*failed));
    }
  };
  // A successful start leaves heavy_running at 1 and ends the loop. A failed one is undone by
  // start_job_thread, so the loop goes on to the next heavy job; the light loop below moves on in
  // the same way.
  while (q.heavy_running == 0 && !q.heavy.empty() && memory.fits(q.heavy.front())) {
    LaneEntry entry = std::move(q.heavy.front());
    q.heavy.pop_front();
    q.heavy_running = 1;
    start(std::move(entry));
  }
  // A heavy job waiting for room holds the light jobs back: ending one by one, they would
  // otherwise never leave it room.
  const bool heavy_waits = q.heavy_running == 0 && !q.heavy.empty();
  while (!heavy_waits && q.light_running < q.light_limit && !q.light.empty() &&
         memory.fits(q.light.front())) {
    LaneEntry entry = std::move(q.light.front());
    q.light.pop_front();
    ++q.light_running;
    start(std::move(entry));
  }
  // Once nothing waits, the light lanes left idle (within the processors the process may use)
  // are lent to the running jobs.
  const bool waiting = !q.light.empty() || !q.heavy.empty();
  // With a light limit of 8, 4 usable processors and 3 jobs running, 4 - 3 = 1 lane is lent. Heavy
  // jobs count among the running ones.
  const std::uint64_t lanes = std::min<std::uint64_t>(q.light_limit, std::uint64_t(usable_processors()));
  set_spare_lanes(waiting || q.running.size() >= lanes ? 0u : unsigned(lanes - q.running.size()));
}

void enqueue_jobs(JobQueue& q, const std::vector<Result>& immediate, std::vector<Job> jobs) {
  std::vector<Result> failed;
  QueueState snapshot;
  {
    std::lock_guard lock(q.lock);
    // A start that adds nothing leaves the finished run's counters as they are.
    if (queue_is_idle_locked(q) && (!immediate.empty() || !jobs.empty())) {
      q.total = q.done = q.failed = q.skipped = q.cancelled = 0;
      q.bytes_before = q.bytes_after = 0;
      q.run_started = std::chrono::steady_clock::now();
    }
    // Gathered by hand because active_job_ids would take the lock already held here.
    std::set<std::string> active;
    for (const auto* lane : {&q.light, &q.heavy}) {
      for (const LaneEntry& e : *lane) active.insert(e.item_id);
    }
    for (const auto& [id, job] : q.running) active.insert(id);

    // Skipped items count as finished work: 2 skipped beside 2 new jobs start the run at a
    // fraction of 0.5.
    q.total += static_cast<std::uint32_t>(immediate.size());
    q.skipped += static_cast<std::uint32_t>(immediate.size());
    for (Job& job : jobs) {
      // One item never has two jobs: a duplicate id, or a start racing another, is dropped.
      if (!active.insert(job.item.id).second) continue;
      ++q.total;
      // A job without an engine goes to the light lane with an estimate of 0.
      const bool heavy = job.engine && job.engine->is_heavy(job.item, job.plan);
      const std::uint64_t memory = job.engine ? job.engine->memory_estimate(job.item, job.plan) : 0;
      std::string id = job.item.id;
      LaneEntry entry{std::move(id), make_cancel_token(), heavy, memory, std::move(job)};
      (heavy ? q.heavy : q.light).push_back(std::move(entry));
    }
    schedule_jobs(q, failed);
    // Raised under the same lock as the starts, so a job that ends at once cannot make the queue
    // idle before this batch is sent.
    ++q.pending;
    snapshot = queue_snapshot(q);
  }
  if (q.env.sink) {
    // These bypass the result hook, unlike the failed starts, which go through deliver_results.
    for (const Result& r : immediate) q.env.sink->emit(JobDoneEvent{serialize_result(r)});
  }
  deliver_results(q, failed);
  if (q.env.sink) q.env.sink->emit(QueueStateEvent{serialize_queue_state(snapshot)});
  job_finished_notify(q);
}

void deliver_results(JobQueue& q, const std::vector<Result>& results) {
  if (results.empty()) return;
  ResultHook hook;
  {
    std::lock_guard lock(q.lock);
    hook = q.result_hook;
  }
  for (const Result& r : results) {
    // The hook runs before the event, so its work on a result is finished when listeners hear of
    // that result.
    if (hook) hook(r);
    if (q.env.sink) q.env.sink->emit(JobDoneEvent{serialize_result(r)});
  }
}

void set_queue_light_limit(JobQueue& q, std::uint32_t limit) {
  std::vector<Result> failed;
  QueueState snapshot;
  {
    std::lock_guard lock(q.lock);
    // A limit of 0 would keep the light lane from ever starting a job. Lowering the limit stops no
    // running job; new ones wait until light_running falls below it.
    q.light_limit = std::max<std::uint32_t>(limit, 1);
    schedule_jobs(q, failed);
    // Without a failed start there is no event batch, so `pending` stays untouched and nothing is
    // emitted.
    if (failed.empty()) return;
    ++q.pending;
    snapshot = queue_snapshot(q);
  }
  deliver_results(q, failed);
  if (q.env.sink) q.env.sink->emit(QueueStateEvent{serialize_queue_state(snapshot)});
  job_finished_notify(q);
}

}  // namespace qm
