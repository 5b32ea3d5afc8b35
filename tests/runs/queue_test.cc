#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>
#include <pthread.h>

#include <set>

#include "jobs/job_memory.h"
#include "jobs/spare_lanes.h"
#include "platform/processors.h"
#include "support/runs_fixture.h"

namespace qm {
namespace {

using json = nlohmann::json;
using test::QueueFixture;
using test::ScriptedEngine;
using test::eventually;

// Holds every engine call until the test lets it go; records which jobs entered.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> entered;
  int active = 0;
  int max_active = 0;
  int permits = 0;

  EngineOutcome pass(const JobContext& ctx) {
    std::unique_lock lock(mu);
    entered.push_back(ctx.item.id);
    max_active = std::max(max_active, ++active);
    cv.wait(lock, [&] { return permits > 0; });
    --permits;
    --active;
    return EngineSkipped{"alreadyMinimal", std::nullopt};
  }
  void release(int n = 1) {
    std::lock_guard lock(mu);
    permits += n;
    cv.notify_all();
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return entered.size();
  }
};

// Queues `n` image jobs, i0 to i<n - 1>, whose engine holds each call at `gate`.
void enqueue_gated(QueueFixture& f, Gate& gate, int n) {
  auto engine = std::make_shared<ScriptedEngine>(
      "image", [&gate](const JobContext& ctx) { return gate.pass(ctx); });
  std::vector<Job> jobs;
  for (int i = 0; i < n; ++i)
    jobs.push_back(f.job("i" + std::to_string(i), "f" + std::to_string(i) + ".jpg", "x", engine));
  enqueue_jobs(*f.queue, {}, std::move(jobs));
}

TEST(JobQueue, LightLimitTwoRunsTwoOfFiveAndEachCompletionStartsOneMore) {
  QueueFixture f(2);
  Gate gate;
  enqueue_gated(f, gate, 5);
  ASSERT_TRUE(eventually([&] { return gate.count() == 2; }));
  QueueState s = f.snapshot();
  EXPECT_EQ(s.running, 2u);
  EXPECT_EQ(s.queued, 3u);
  EXPECT_EQ(s.total, 5u);

  for (std::size_t finished = 1; finished <= 3; ++finished) {
    gate.release();
    ASSERT_TRUE(eventually([&] { return f.snapshot().done == finished; }));
    ASSERT_TRUE(eventually([&] { return gate.count() == 2 + finished; }));
    s = f.snapshot();
    EXPECT_EQ(s.running, 2u);
    EXPECT_EQ(s.queued, 3u - finished);
  }
  gate.release(2);
  ASSERT_TRUE(wait_until_idle(*f.queue, std::chrono::seconds(300)));
  EXPECT_EQ(gate.max_active, 2);
  std::sort(gate.entered.begin(), gate.entered.begin() + 2);  // the first two run side by side
  EXPECT_EQ(gate.entered, (std::vector<std::string>{"i0", "i1", "i2", "i3", "i4"}));
  s = f.snapshot();
  EXPECT_EQ(s.done, 5u);
  EXPECT_EQ(s.fraction, 1.0);
  EXPECT_EQ(f.result("i3").reason, "alreadyMinimal");
}

// The idle hook runs once the last job of a run has ended, never while one still runs.
// Once no job waits, the light lanes left idle are lent to the running jobs, within the
// processors the process may use; while one waits, none.
TEST(JobQueue, IdleLanesAreLentOnceNothingWaits) {
  const struct {
    long processors;
    unsigned spare_at[5];  // with 5, 4 (none waiting), 3, 1 and 0 jobs left
  } cases[] = {{8, {0, 0, 1, 3, 4}}, {2, {0, 0, 0, 1, 2}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.processors) + " processors");
    const ScopedProcessorCount processors(c.processors);
    QueueFixture f(4);
    Gate gate;
    enqueue_gated(f, gate, 5);
    ASSERT_TRUE(eventually([&] { return gate.count() == 4; }));
    EXPECT_EQ(spare_lanes(), c.spare_at[0]);
    const unsigned finished_at[] = {1, 2, 4, 5};
    for (int step = 0; step < 4; ++step) {
      gate.release(step == 2 ? 2 : 1);
      ASSERT_TRUE(eventually([&] { return f.snapshot().done == finished_at[step]; }));
      EXPECT_EQ(spare_lanes(), c.spare_at[step + 1]) << "after " << finished_at[step] << " ended";
    }
    ASSERT_TRUE(wait_until_idle(*f.queue, std::chrono::seconds(300)));
  }
  set_spare_lanes(0);
}

TEST(JobQueue, IdleHookRunsWhenTheRunEnds) {
  QueueFixture f(2);
  Gate gate;
  std::atomic<int> idle_calls{0};
  std::atomic<bool> busy_at_idle{false};
  f.queue->idle_hook = [&] {
    if (gate.count() < 3 || !queue_is_idle(*f.queue)) busy_at_idle = true;
    ++idle_calls;
  };
  enqueue_gated(f, gate, 3);
  ASSERT_TRUE(eventually([&] { return gate.count() == 2; }));
  gate.release(2);
  ASSERT_TRUE(eventually([&] { return gate.count() == 3; }));
  EXPECT_EQ(idle_calls.load(), 0);
  gate.release();
  ASSERT_TRUE(wait_until_idle(*f.queue, std::chrono::seconds(300)));
  ASSERT_TRUE(eventually([&] { return idle_calls.load() == 1; }));
  EXPECT_FALSE(busy_at_idle.load());
}

TEST(JobQueue, RaisingTheLightLimitStartsWaitingJobsAtOnce) {
  QueueFixture f(1);
  Gate gate;
  enqueue_gated(f, gate, 3);
  ASSERT_TRUE(eventually([&] { return gate.count() == 1; }));
  set_queue_light_limit(*f.queue, 3);
  ASSERT_TRUE(eventually([&] { return gate.count() == 3; }));
  set_queue_light_limit(*f.queue, 1);  // running jobs are never stopped by a lower limit
  EXPECT_EQ(f.snapshot().running, 3u);
  gate.release(3);
  ASSERT_TRUE(wait_until_idle(*f.queue, std::chrono::seconds(300)));
  EXPECT_EQ(f.snapshot().done, 3u);
}

TEST(JobQueue, HeavyJobsRunOneAtATimeEvenWithLightCapacityFree) {
  QueueFixture f(4);
  Gate gate;
  auto heavy = std::make_shared<ScriptedEngine>(
      "video", [&](const JobContext& ctx) { return gate.pass(ctx); }, true);
  auto light = std::make_shared<ScriptedEngine>(
      "audio", [&](const JobContext& ctx) { return gate.pass(ctx); }, false);
  std::vector<Job> jobs;
  jobs.push_back(f.job("h1", "a.mp4", "x", heavy));
  jobs.push_back(f.job("h2", "b.mp4", "x", heavy));
  jobs.push_back(f.job("l1", "c.m4a", "x", light));
  enqueue_jobs(*f.queue, {}, std::move(jobs));
  ASSERT_TRUE(eventually([&] { return gate.count() == 2; }));
  EXPECT_EQ(f.snapshot().queued, 1u);  // h2 waits
  {
    std::lock_guard lock(f.queue->lock);
    EXPECT_EQ(f.queue->heavy_running, 1u);
    ASSERT_EQ(f.queue->heavy.size(), 1u);
    EXPECT_EQ(f.queue->heavy.front().item_id, "h2");
  }
  gate.release();  // one of h1 / l1 ends
  ASSERT_TRUE(eventually([&] { return f.snapshot().done == 1; }));
  gate.release(2);
  ASSERT_TRUE(wait_until_idle(*f.queue, std::chrono::seconds(300)));
  EXPECT_EQ(gate.entered.size(), 3u);
  EXPECT_EQ(gate.entered.back(), "h2");
  EXPECT_LE(gate.max_active, 2);
}

// The memory budget admits jobs while their estimates fit beside the running ones'; a job larger
// than the whole budget runs alone; the estimates are given back as jobs end.
TEST(JobQueue, MemoryBudgetAdmitsJobsWhileTheirEstimatesFit) {
  QueueFixture f(4);
  f.queue->memory_budget = [] { return std::uint64_t{100}; };
  Gate gate;
  auto small = std::make_shared<ScriptedEngine>(
      "image", [&](const JobContext& ctx) { return gate.pass(ctx); });
  small->memory = 40;
  auto large = std::make_shared<ScriptedEngine>(
      "pdf", [&](const JobContext& ctx) { return gate.pass(ctx); });
  large->memory = 150;
  std::vector<Job> jobs;
  for (const char* id : {"s1", "s2", "s3"}) jobs.push_back(f.job(id, std::string(id) + ".jpg", "x", small));
  jobs.push_back(f.job("big", "big.pdf", "x", large));
  jobs.push_back(f.job("s4", "s4.jpg", "x", small));
  enqueue_jobs(*f.queue, {}, std::move(jobs));
  const auto state = [&] {
    std::lock_guard lock(f.queue->lock);
    return std::pair(f.queue->running.size(), f.queue->memory_in_use);
  };
  EXPECT_EQ(state(), std::pair(std::size_t{2}, std::uint64_t{80}));  // s3 would make 120
  gate.release();
  ASSERT_TRUE(eventually([&] { return f.snapshot().done == 1; }));
  EXPECT_EQ(state(), std::pair(std::size_t{2}, std::uint64_t{80}));  // s3 took the room
  gate.release(2);
  ASSERT_TRUE(eventually([&] { return f.snapshot().done == 3; }));
  EXPECT_EQ(state(), std::pair(std::size_t{1}, std::uint64_t{150}));  // alone; s4 waits behind it
  gate.release();
  ASSERT_TRUE(eventually([&] { return f.snapshot().done == 4; }));
  EXPECT_EQ(state(), std::pair(std::size_t{1}, std::uint64_t{40}));
  gate.release();
  ASSERT_TRUE(wait_until_idle(*f.queue, std::chrono::seconds(300)));
  EXPECT_EQ(state(), std::pair(std::size_t{0}, std::uint64_t{0}));
  EXPECT_EQ(gate.entered.back(), "s4");
}

// The machine's available memory as the queue's budget reads it (job_memory_budget over it),
// changed by the test at will; nullopt: the figure cannot be read.
struct FakeAvailableMemory {
  std::mutex mu;
  std::optional<std::uint64_t> bytes;
  int reads = 0;

  explicit FakeAvailableMemory(std::optional<std::uint64_t> b) : bytes(b) {}
  void set(std::optional<std::uint64_t> b) {
    std::lock_guard lock(mu);
    bytes = b;
  }
  std::function<std::uint64_t()> budget() {
    return [this] {
      std::lock_guard lock(mu);
      ++reads;
      return job_memory_budget(bytes);
    };
  }
};

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// Jobs of the given estimates (MiB) enqueued together, all held at the gate.
std::vector<Job> estimated_jobs(QueueFixture& f, Gate& gate, const std::vector<std::uint64_t>& mib,
                                const std::string& prefix = "j") {
  std::vector<Job> jobs;
  for (std::size_t i = 0; i < mib.size(); ++i) {
    auto engine = std::make_shared<ScriptedEngine>(
        "image", [&gate](const JobContext& ctx) { return gate.pass(ctx); });
    engine->memory = mib[i] * kMiB;
    const std::string id = prefix + std::to_string(i);
    jobs.push_back(f.job(id, id + ".jpg", "x", engine));
  }
  return jobs;
}

std::size_t running_jobs(QueueFixture& f) {
  std::lock_guard lock(f.queue->lock);
  return f.queue->running.size();
}

// The budget is the machine's available memory less the application's reserve, read as the jobs
// are admitted; a job alone always runs.
TEST(JobQueue, MemoryBudgetComesFromTheAvailableMemory) {
  constexpr std::uint64_t kReserve = kAppMemoryReserve / kMiB;
  struct Case {
    const char* name;
    std::optional<std::uint64_t> available_mib;
    std::vector<std::uint64_t> estimates_mib;
    std::size_t running;
  };
  const Case cases[] = {
      {"two jobs fit", kReserve + 1000, {400, 400}, 2},
      {"the second does not fit", kReserve + 700, {400, 400}, 1},
      {"exactly the budget", kReserve + 800, {400, 400, 1}, 2},
      {"a lone job larger than the budget", kReserve + 100, {5000, 10}, 1},
      {"nothing beyond the reserve", kReserve / 2, {10, 10}, 1},
      {"an unreadable figure: the fallback", std::nullopt, {600, 600}, 1},
      {"the fallback fits two", std::nullopt, {400, 400}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QueueFixture f(8);
    FakeAvailableMemory machine(c.available_mib ? std::optional(*c.available_mib * kMiB)
                                                : std::nullopt);
    f.queue->memory_budget = machine.budget();
    Gate gate;
    enqueue_jobs(*f.queue, {}, estimated_jobs(f, gate, c.estimates_mib));
    EXPECT_EQ(running_jobs(f), c.running);
    gate.release(static_cast<int>(c.estimates_mib.size()));
    ASSERT_TRUE(wait_until_idle(*f.queue, std::chrono::seconds(300)));
    EXPECT_EQ(f.snapshot().done, c.estimates_mib.size());
  }
}

// The figure is read again each time jobs are admitted: less memory on the machine holds jobs
// back that would have fitted at the start, more lets more run.
TEST(JobQueue, MemoryBudgetFollowsTheAvailableFigure) {
  QueueFixture f(4);
  FakeAvailableMemory machine(kAppMemoryReserve + 900 * kMiB);
  f.queue->memory_budget = machine.budget();
  Gate gate;
  enqueue_jobs(*f.queue, {}, estimated_jobs(f, gate, {400, 400, 400, 400}));
  EXPECT_EQ(running_jobs(f), 2u);  // 800 of 900
  machine.set(kAppMemoryReserve + 500 * kMiB);
  gate.release();
  ASSERT_TRUE(eventually([&] { return f.snapshot().done == 1; }));
  EXPECT_EQ(running_jobs(f), 1u);  // the third would make 800 of 500
  machine.set(kAppMemoryReserve + 2000 * kMiB);
  enqueue_jobs(*f.queue, {}, estimated_jobs(f, gate, {400}, "late"));
  EXPECT_EQ(running_jobs(f), 4u);  // 1,600 of 2,000, at the light limit
  {
    std::lock_guard lock(machine.mu);
    EXPECT_GE(machine.reads, 3);
  }
  gate.release(4);
  ASSERT_TRUE(wait_until_idle(*f.queue, std::chrono::seconds(300)));
  EXPECT_EQ(f.snapshot().done, 5u);
}

// A heavy job that does not fit holds the light lane back until it does, so that light jobs
// ending one by one cannot keep it waiting.
TEST(JobQueue, HeavyJobWaitingForMemoryHoldsTheLightLaneBack) {
  QueueFixture f(4);
  f.queue->memory_budget = [] { return std::uint64_t{100}; };
  Gate gate;
  auto light = std::make_shared<ScriptedEngine>(
      "image", [&](const JobContext& ctx) { return gate.pass(ctx); });
  light->memory = 40;
  auto heavy = std::make_shared<ScriptedEngine>(
      "video", [&](const JobContext& ctx) { return gate.pass(ctx); }, true);
  heavy->memory = 80;
  std::vector<Job> first;
  first.push_back(f.job("l1", "l1.jpg", "x", light));
  first.push_back(f.job("l2", "l2.jpg", "x", light));
  enqueue_jobs(*f.queue, {}, std::move(first));
  std::vector<Job> second;
  second.push_back(f.job("h1", "h1.mp4", "x", heavy));
  second.push_back(f.job("l3", "l3.jpg", "x", light));
  enqueue_jobs(*f.queue, {}, std::move(second));
  const auto running = [&] {
    std::lock_guard lock(f.queue->lock);
    std::set<std::string> ids;
    for (const auto& [id, job] : f.queue->running) ids.insert(id);
    return ids;
  };
  EXPECT_EQ(running(), (std::set<std::string>{"l1", "l2"}));
  gate.release();
  ASSERT_TRUE(eventually([&] { return f.snapshot().done == 1; }));
  EXPECT_EQ(running().size(), 1u);  // l3 would fit, but h1 is waiting
  gate.release();
  ASSERT_TRUE(eventually([&] { return f.snapshot().done == 2; }));
  EXPECT_EQ(running(), (std::set<std::string>{"h1"}));
  gate.release();
  ASSERT_TRUE(eventually([&] { return f.snapshot().done == 3; }));
  EXPECT_EQ(running(), (std::set<std::string>{"l3"}));
  gate.release();
  ASSERT_TRUE(wait_until_idle(*f.queue, std::chrono::seconds(300)));
  EXPECT_EQ(f.snapshot().done, 4u);
}

TEST(JobQueue, DuplicateIdsAndRacingStartsNeverGiveTwoJobs) {
  QueueFixture f(4);
  Gate gate;
  auto engine = std::make_shared<ScriptedEngine>(
      "image", [&](const JobContext& ctx) { return gate.pass(ctx); });
  std::vector<Job> jobs;
  jobs.push_back(f.job("i1", "a.jpg", "x", engine));
  jobs.push_back(f.job("i1", "a.jpg", "x", engine));
  enqueue_jobs(*f.queue, {}, std::move(jobs));
  std::vector<Job> again;
  again.push_back(f.job("i1", "a.jpg", "x", engine));
  enqueue_jobs(*f.queue, {}, std::move(again));
  ASSERT_TRUE(eventually([&] { return gate.count() == 1; }));
  QueueState s = f.snapshot();
  EXPECT_EQ(s.total, 1u);
  EXPECT_EQ(s.running + s.queued, 1u);
  gate.release(3);
  ASSERT_TRUE(wait_until_idle(*f.queue, std::chrono::seconds(300)));
  EXPECT_EQ(gate.count(), 1u);
}

TEST(JobQueue, ResultIsStoredWhileTheJobStillCountsAsRunning) {
  QueueFixture f(2);
  bool was_running = false;
  f.queue->result_hook = [&](const Result& r) {
    was_running = active_job_ids(*f.queue).count(r.id) == 1;
  };
  auto engine = std::make_shared<ScriptedEngine>(
      "image", [](const JobContext&) { return EngineSkipped{"alreadyMinimal", {}}; });
  std::vector<Job> jobs;
  jobs.push_back(f.job("i1", "a.jpg", "x", engine));
  enqueue_jobs(*f.queue, {}, std::move(jobs));
  ASSERT_TRUE(wait_until_idle(*f.queue, std::chrono::seconds(300)));
  EXPECT_TRUE(was_running);
}

TEST(JobQueue, RefusedThreadEndsTheJobFailedAndTheQueueBecomesIdle) {
  QueueFixture f(2);
  f.queue->thread_starter = [](const std::string&, std::function<void()>) { return EAGAIN; };
  auto engine = std::make_shared<ScriptedEngine>(
      "image", [](const JobContext&) { return EngineSkipped{"alreadyMinimal", {}}; });
  std::vector<Job> jobs;
  jobs.push_back(f.job("i1", "a.jpg", "abc", engine));
  jobs.push_back(f.job("i2", "b.jpg", "abc", engine));
  enqueue_jobs(*f.queue, {}, std::move(jobs));
  ASSERT_TRUE(wait_until_idle(*f.queue, std::chrono::seconds(300)));
  QueueState s = f.snapshot();
  EXPECT_EQ(s.failed, 2u);
  EXPECT_EQ(s.running, 0u);
  EXPECT_EQ(f.queue->light_running, 0u);
  EXPECT_EQ(f.result("i1").state, JobState::failed);
  EXPECT_EQ(f.result("i1").reason, "internal");
  auto done = f.sink->of("job-done");
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[1]["id"], "i2");
  EXPECT_EQ(f.sink->names().back(), "queue-state");
}

TEST(JobQueue, ThreadNameKeepsTheLongestPrefixThatFits) {
  EXPECT_EQ(job_thread_name("i1"), "quillmark-job-i");
  EXPECT_EQ(job_thread_name(""), "quillmark-job-");
  EXPECT_EQ(job_thread_name("i1").size(), 15u);

  // The job thread itself carries that name and a 2 MiB stack.
  QueueFixture f(1);
  std::string name;
  std::size_t stack = 0;
  auto engine = std::make_shared<ScriptedEngine>("image", [&](const JobContext&) {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    name = buf;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &stack);
      pthread_attr_destroy(&attr);
    }
    return EngineSkipped{"alreadyMinimal", {}};
  });
  std::vector<Job> jobs;
  jobs.push_back(f.job("i12", "a.jpg", "x", engine));
  enqueue_jobs(*f.queue, {}, std::move(jobs));
  ASSERT_TRUE(wait_until_idle(*f.queue, std::chrono::seconds(300)));
  EXPECT_EQ(name, "quillmark-job-i");
  EXPECT_GE(stack, 2u * 1024 * 1024);
}

// Snapshot table: counters and running fractions -> fraction and etaMs.
TEST(QueueSnapshot, FractionAndEta) {
  struct Case {
    std::uint32_t total, done;
    std::vector<double> running;
    std::size_t queued;
    std::int64_t elapsed_ms;
    double fraction;
    std::optional<std::uint64_t> eta;
  };
  const std::vector<Case> cases{
      {0, 0, {}, 0, 1000, 0.0, std::nullopt},            // nothing to do
      {3, 1, {0.5}, 1, 1000, 0.5, 1000},                  // one done, one halfway
      {3, 0, {1.7, -0.3}, 1, 1000, 0.3333, 2000},         // clamped to 1 and 0
      {2, 2, {}, 0, 1000, 1.0, std::nullopt},             // nothing left: no eta
      {3, 1, {0.5}, 1, 0, 0.5, std::nullopt},             // same millisecond
      {1000, 0, {0.009}, 999, 1000, 0.0, std::nullopt},   // below 1 %
      {3, 0, {0.03}, 2, 1000, 0.01, 99000},               // exactly 1 % after rounding
      {7, 1, {}, 6, 3000, 0.1429, 17994},                 // rounded to four decimals
  };
  for (const Case& c : cases) {
    JobQueue q(JobEnvironment{}, 4);
    q.total = c.total;
    q.done = c.done;
    for (std::size_t i = 0; i < c.running.size(); ++i) {
      q.running["r" + std::to_string(i)] = RunningJob{make_cancel_token(), c.running[i]};
    }
    for (std::size_t i = 0; i < c.queued; ++i) q.light.push_back(LaneEntry{"q", nullptr, false, {}, {}});
    q.run_started = std::chrono::steady_clock::time_point(std::chrono::hours(1));
    QueueState s = queue_snapshot(q, q.run_started + std::chrono::milliseconds(c.elapsed_ms));
    EXPECT_DOUBLE_EQ(s.fraction, c.fraction) << c.total << "/" << c.done;
    EXPECT_EQ(s.eta_ms, c.eta) << c.total << "/" << c.done;
  }
}

TEST(QueueSnapshot, WireForm) {
  QueueState s;
  s.total = 2;
  s.fraction = 0.5;
  s.eta_ms = 10;
  EXPECT_EQ(serialize_queue_state(s),
            json::parse(R"({"running":0,"queued":0,"total":2,"done":0,"failed":0,"skipped":0,
              "cancelled":0,"bytesBefore":0,"bytesAfter":0,"fraction":0.5,"etaMs":10})"));
  s.eta_ms.reset();
  s.fraction = std::numeric_limits<double>::infinity();
  json j = serialize_queue_state(s);
  EXPECT_FALSE(j.contains("etaMs"));
  EXPECT_EQ(j["fraction"], 0.0);
}

// Replies and events carry snapshots taken under the lock but sent after it: their stamps tell
// the page which is newer whatever order they arrive in.
TEST(QueueSnapshot, StampsRiseAndReachTheWire) {
  JobQueue q(JobEnvironment{}, 4);
  const QueueState first = queue_state_snapshot(q);
  const QueueState second = queue_state_snapshot(q);
  EXPECT_GT(first.seq, 0u);
  EXPECT_GT(second.seq, first.seq);
  EXPECT_EQ(serialize_queue_state(second)["seq"], second.seq);
}

TEST(ProgressReporter, ThrottlesJobProgressAndQueueStateIndependently) {
  QueueFixture f;
  using namespace std::chrono;
  auto t = steady_clock::time_point(hours(1));
  const auto started = t;
  {
    std::lock_guard lock(f.queue->lock);
    f.queue->running["i1"] = RunningJob{make_cancel_token(), 0.0};
    f.queue->total = 1;
    f.queue->run_started = t;
    f.queue->last_queue_state = t - milliseconds(50);  // a queue-state went out 50 ms ago
  }
  ProgressReporter p(f.queue, "i1", started, [&t] { return t; });
  p.report(Phase::analyze, 0.0);  // first report: sent; queue-state not due yet
  t += milliseconds(30);
  p.report(Phase::encode, 0.04);  // 30 ms later: no job-progress; queue-state due (80 ms)? no
  t += milliseconds(30);
  p.report(Phase::encode, 0.05);  // 60 ms: queue-state due (110 ms since the last)
  t += milliseconds(40);
  p.report(Phase::encode, 0.5);   // 100 ms after the first: job-progress sent
  t += milliseconds(10);
  p.report(Phase::write, 1.7);    // stored unchanged, clamped in the snapshot

  EXPECT_EQ(f.sink->names(),
            (std::vector<std::string>{"job-progress", "queue-state", "job-progress"}));
  auto progress = f.sink->of("job-progress");
  EXPECT_EQ(progress[0], json::parse(R"({"id":"i1","phase":"analyze","fraction":0.0})"));
  EXPECT_EQ(progress[1], json::parse(R"({"id":"i1","phase":"encode","fraction":0.5,"etaMs":100})"));
  EXPECT_EQ(f.sink->of("queue-state")[0]["fraction"], 0.05);
  std::lock_guard lock(f.queue->lock);
  EXPECT_EQ(f.queue->running["i1"].fraction, 1.7);
  f.queue->running.clear();
}

TEST(ProgressReporter, EtaFromFivePercentOn) {
  EXPECT_EQ(job_eta_ms(0.049, 1000), std::nullopt);
  EXPECT_EQ(job_eta_ms(0.05, 1000), 19000u);
  EXPECT_EQ(job_eta_ms(0.5, -5), 0u);
  EXPECT_EQ(job_eta_ms(1.5, 1000), 0u);  // negative becomes 0
  EXPECT_EQ(job_eta_ms(0.3, 1), 2u);     // 2.333 rounds to 2
}

}  // namespace
}  // namespace qm
