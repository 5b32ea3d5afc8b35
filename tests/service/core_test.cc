/*
 * Checks how a core is put together and how the parts around it behave: engine registry, job
 * queue, preview tokens, events and worker count. The core tests run core_new on a temporary
 * folder and compare the returned object with what is on disk. The queue tests start no workers;
 * they write the queue's fields by hand, with a pending count of 1 standing for a batch still
 * under way. Where a second thread signals the queue, it is joined before the queue goes out of
 * scope.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "quillmark/core.h"
#include "quillmark/events.h"
#include "platform/processors.h"
#include "service/core.h"
#include "service/worker_count.h"
#include "support/temp_dir.h"

namespace qm {
namespace {

using json = nlohmann::json;

// An engine that has only a name to tell instances apart. Its destructor raises the given counter,
// which shows when the last shared pointer has let go; the counter must therefore outlive the
// engine. With the default null pointer nothing is counted.
class NamedEngine : public Engine {
 public:
  NamedEngine(std::string name, std::atomic<int>* released = nullptr)
      : name_(std::move(name)), released_(released) {}
  ~NamedEngine() override {
    if (released_) ++*released_;
  }
  std::string name() const override { return name_; }

 private:
  std::string name_;
  std::atomic<int>* released_;
};

TEST(CoreNew, BuildsFoldersRootsAndRegistersEngines) {
  test::TempDir dir;
  // The parents a and b do not exist either, so core_new has to create the whole chain.
  const std::string data = (dir / "a/b/data").string();
  const std::string cache = (dir / "cache").string();
  CoreEngines engines{std::make_shared<NamedEngine>("video"),
                      std::make_shared<NamedEngine>("audio"),
                      std::make_shared<NamedEngine>("img"),  // registered as "image" all the same
                      std::make_shared<NamedEngine>("pdf"), nullptr};
  auto made = core_new(CoreSetup{data, cache, {}, {}, engines});
  ASSERT_TRUE(made.ok()) << made.error().message;
  Core& core = **made;

  EXPECT_TRUE(fs::is_directory(data));
  EXPECT_TRUE(fs::is_directory(cache));
  EXPECT_EQ(core.data_folder, data);
  // data_folder keeps the path as it was given, while the scratch and backup paths are built on
  // resolved ones. The two forms can differ when the temporary folder is reached through a
  // symbolic link.
  EXPECT_EQ(core.resolved_data_folder, resolve_path(data).value());
  EXPECT_EQ(core.scratch_folder, resolve_path(cache).value() / "scratch");
  EXPECT_EQ(core.backups.root, resolve_path(data).value() / "backups");
  // This process's picture files sit in subfolders named after its journal.
  const std::string stem = core.journal->file_path().stem().string();
  EXPECT_EQ(core.pictures->preview_folder, fs::path(cache) / "preview" / stem);
  EXPECT_EQ(core.pictures->frames_folder, fs::path(cache) / "frames" / stem);
  EXPECT_EQ(core.pictures->preview_sequence.load(), 1u);
  EXPECT_EQ(core.roots->snapshot().size(), 2u);
  // The file x does not exist: a path is allowed by where it lies, not by being there.
  EXPECT_TRUE(check_allowed_path(*core.roots, data + "/x").ok());
  // Both must point to the same object, so that a folder allowed later through core.roots also
  // counts for the tools.
  EXPECT_EQ(core.tools.roots, core.roots);
  EXPECT_EQ(core.queue->env.scratch_root, core.scratch_folder);
  EXPECT_GE(core.queue->light_limit, 1u);
  EXPECT_TRUE(core.queue->result_hook);
  EXPECT_TRUE(queue_is_idle(*core.queue));
  // Nothing else on disk.
  EXPECT_FALSE(fs::exists(core.backups.root));
  // The paths compared above are only names so far; code that uses these folders cannot assume
  // that core_new made them.
  EXPECT_FALSE(fs::exists(core.scratch_folder));
  EXPECT_FALSE(fs::exists(core.pictures->preview_folder));
  EXPECT_FALSE(fs::exists(core.resolved_data_folder / "journal"));

  // The null fifth engine is left out of the registry, which gives four entries and a null lookup
  // for "office".
  EXPECT_EQ(core.engines.size(), 4u);
  EXPECT_EQ(engine_lookup(core, "image")->name(), "img");
  EXPECT_EQ(engine_lookup(core, "video")->name(), "video");
  EXPECT_EQ(engine_lookup(core, "office"), nullptr);
  EXPECT_TRUE(core_exit_work(core));
}

TEST(CoreNew, FolderThatCannotBeMadeFailsWithIo) {
  test::TempDir dir;
  // A regular file stands where a parent folder is needed, so creating file/data fails whatever
  // the user's rights.
  test::write_file(dir / "file", "x");
  const std::string data = (dir / "file/data").string();
  auto made = core_new(CoreSetup{data, (dir / "cache").string(), {}, {}, {}});
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().code, ErrorCode::io);
  // rfind with position 0 tests for a prefix: the message has to start with the path that failed.
  EXPECT_EQ(made.error().message.rfind(data + ": ", 0), 0u) << made.error().message;
  // The data folder comes first, and its failure ends the work before the cache folder is made.
  EXPECT_FALSE(fs::exists(dir / "cache"));

  auto cache_bad = core_new(CoreSetup{(dir / "d").string(), (dir / "file").string(), {}, {}, {}});
  ASSERT_FALSE(cache_bad.ok());
  EXPECT_EQ(cache_bad.error().code, ErrorCode::io);
}

TEST(EngineRegistry, RegisteringANameAgainReleasesTheOldEngine) {
  std::atomic<int> released{0};
  EngineRegistry registry;
  registry.register_engine_named("image", std::make_shared<NamedEngine>("first", &released));
  registry.register_engine_named("image", std::make_shared<NamedEngine>("second", &released));
  // The registry held the only pointer to "first", so replacing it destroys that engine at once,
  // while "second" lives on.
  EXPECT_EQ(released.load(), 1);
  EXPECT_EQ(registry.size(), 1u);
  EXPECT_EQ(registry.lookup("image")->name(), "second");
  // No key is passed here, so the engine's own name() becomes the key.
  registry.register_engine(std::make_shared<NamedEngine>("audio"));
  EXPECT_NE(registry.lookup("audio"), nullptr);
}

// The queue holds a lock and a condition variable; returning it as a temporary builds it in place
// in the caller, without a move.
JobQueue make_queue() { return JobQueue(JobEnvironment{}, 4); }

TEST(WaitUntilIdle, GivesUpAtTheLimitEvenWhenSignalledRepeatedly) {
  JobQueue queue = make_queue();
  {
    std::lock_guard lock(queue.lock);
    queue.pending = 1;  // busy
  }
  std::atomic<bool> stop{false};
  std::thread poker([&] {
    while (!stop.load()) {
      // Wakes the waiter about every 5 ms although pending stays 1. A wait that began its 400 ms
      // anew on each wake would never end, so the limit has to be one fixed deadline.
      queue.idle_condvar.notify_all();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const auto limit = std::chrono::milliseconds(400);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(wait_until_idle(queue, limit));
  EXPECT_GE(std::chrono::steady_clock::now() - start, limit);
  stop = true;
  poker.join();
  EXPECT_FALSE(queue_is_idle(queue));
}

TEST(WaitUntilIdle, ReturnsOnceTheLastBatchEnds) {
  JobQueue queue = make_queue();
  // A limit of zero still succeeds on an idle queue, so the state is checked before the time.
  EXPECT_TRUE(wait_until_idle(queue, std::chrono::milliseconds(0)));
  {
    std::lock_guard lock(queue.lock);
    queue.pending = 1;
  }
  std::thread finisher([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Brings pending from 1 to 0 and wakes the waiter. The wait also succeeds if this happens
    // before it starts, because it looks at the count and not just at the signal.
    job_finished_notify(queue);
  });
  // The long limit only guards against a hang; the wait normally ends after some 20 ms.
  EXPECT_TRUE(wait_until_idle(queue, std::chrono::seconds(300)));
  finisher.join();
}

TEST(CancelJobs, RemovesMatchingQueuedJobsAndSetsRunningTokens) {
  JobQueue queue = make_queue();
  auto running = make_cancel_token();
  auto other = make_cancel_token();
  // No other thread uses this queue, so the fields are filled without taking the lock.
  queue.light = {{"i1", make_cancel_token(), false, {}, {}}, {"i2", make_cancel_token(), false, {}, {}}};
  queue.heavy = {{"i3", make_cancel_token(), true, {}, {}}};
  queue.running["i4"] = {running, 0.5};
  queue.running["i5"] = {other, 0.1};
  std::vector<std::string> delivered;
  queue.result_hook = [&delivered](const Result& r) {
    EXPECT_EQ(r.state, JobState::cancelled);
    delivered.push_back(r.id);
  };
  std::set<std::string> ids{"i2", "i3", "i4"};
  cancel_jobs(queue, &ids);
  // Of the three ids, i2 and i3 were still queued and get a cancelled result at once, light before
  // heavy. The running i4 only has its token set, so it adds neither a result here nor to the
  // count of 2.
  EXPECT_EQ(delivered, (std::vector<std::string>{"i2", "i3"}));
  ASSERT_EQ(queue.light.size(), 1u);
  EXPECT_EQ(queue.light[0].item_id, "i1");
  EXPECT_TRUE(queue.heavy.empty());
  EXPECT_TRUE(running->is_cancelled());
  EXPECT_FALSE(other->is_cancelled());
  EXPECT_EQ(queue.cancelled, 2u);
  EXPECT_EQ(queue.pending, 0u);  // raised for the batch, lowered when it was delivered
}

TEST(PreviewTokens, NewerRequestSupersedesAndSurvivesTheOlderRelease) {
  PreviewTokens tokens;
  auto first = make_cancel_token();
  auto second = make_cancel_token();
  EXPECT_EQ(preview_token_insert(tokens, "i1", 1, first), nullptr);
  // The second insert for i1 hands back the token it replaces, already cancelled.
  EXPECT_EQ(preview_token_insert(tokens, "i1", 2, second), first);
  EXPECT_TRUE(first->is_cancelled());
  EXPECT_FALSE(second->is_cancelled());
  // The entry now belongs to request 2, so the late release of request 1 must leave it alone;
  // otherwise the newer preview could no longer be cancelled through the table.
  preview_token_release(tokens, "i1", 1);
  EXPECT_EQ(tokens.size(), 1u);
  preview_token_release(tokens, "i1", 2);
  EXPECT_EQ(tokens.size(), 0u);
}

TEST(Events, NamesAndPayloads) {
  EXPECT_EQ(event_name(JobDoneEvent{json{{"id", "i1"}}}), "job-done");
  EXPECT_EQ(event_name(QueueStateEvent{json::object()}), "queue-state");
  CoreEvent progress = JobProgressEvent{"i1", Phase::verify, 0.25, std::nullopt};
  EXPECT_EQ(event_name(progress), "job-progress");
  // Object keys are kept sorted, so the text is stable. An absent estimate leaves etaMs out
  // instead of writing null.
  EXPECT_EQ(event_payload(progress).dump(), R"({"fraction":0.25,"id":"i1","phase":"verify"})");
  CoreEvent with_eta = JobProgressEvent{"i2", Phase::write, 0.5, 1200};
  EXPECT_EQ(event_payload(with_eta)["etaMs"], 1200);
  CoreEvent scan = ScanProgressEvent{7};
  EXPECT_EQ(event_name(scan), "scan-progress");
  EXPECT_EQ(event_payload(scan).dump(), R"({"found":7})");
}

TEST(WorkerCount, CountsTheUsableProcessors) {
  EXPECT_GE(worker_count(), 1u);
  ScopedProcessorCount one(1);
  EXPECT_EQ(worker_count(), 1u);
  // Set while the first override is still in force; the newer one counts.
  ScopedProcessorCount twelve(12);
  EXPECT_EQ(worker_count(), 12u);
}

}  // namespace
}  // namespace qm
