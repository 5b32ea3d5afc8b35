// A job queue over a temporary folder (allowed root, journal, backup store, scratch), with a
// sink that records every event and a result hook that records every result.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "jobs/job_context.h"
#include "jobs/job_queue.h"
#include "support/temp_dir.h"

namespace qm::test {

class RecordingSink : public EventSink {
 public:
  void emit(CoreEvent event) override {
    std::lock_guard lock(mu_);
    names_.emplace_back(event_name(event));
    payloads_.push_back(event_payload(event));
  }
  std::vector<std::string> names() const {
    std::lock_guard lock(mu_);
    return names_;
  }
  std::vector<nlohmann::json> payloads() const {
    std::lock_guard lock(mu_);
    return payloads_;
  }
  // Payloads of the events named `name`, in order.
  std::vector<nlohmann::json> of(const std::string& name) const {
    std::lock_guard lock(mu_);
    std::vector<nlohmann::json> out;
    for (std::size_t i = 0; i < names_.size(); ++i) {
      if (names_[i] == name) out.push_back(payloads_[i]);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> names_;
  std::vector<nlohmann::json> payloads_;
};

// An engine whose compress runs the test's function.
class ScriptedEngine : public Engine {
 public:
  using Body = std::function<EngineOutcome(const JobContext&)>;
  ScriptedEngine(std::string name, Body body, bool heavy = false)
      : name_(std::move(name)), body_(std::move(body)), heavy_(heavy) {}
  std::string name() const override { return name_; }
  bool is_heavy(const Item&, const Plan&) const override { return heavy_; }
  std::uint64_t memory_estimate(const Item& item, const Plan& plan) const override {
    return memory ? *memory : Engine::memory_estimate(item, plan);
  }
  EngineOutcome compress(const JobContext& ctx) const override { return body_(ctx); }

  std::optional<std::uint64_t> memory;  // every job's estimate; unset: the default

 private:
  std::string name_;
  Body body_;
  bool heavy_;
};

struct QueueFixture {
  TempDir dir;
  SharedRoots roots = std::make_shared<AllowedRoots>();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  SharedJobQueue queue;
  std::mutex results_mu;
  std::map<std::string, Result> results;

  explicit QueueFixture(std::uint32_t light_limit = 4) {
    (void)add_allowed_root(*roots, dir.str());
    const fs::path data = dir / "data";
    fs::create_directories(data);
    JobEnvironment env{tool_context_new(EngineLocator{}, roots),
                       backup_store_new(data / "backups", roots),
                       dir / "cache" / "scratch",
                       roots,
                       sink,
                       open_journal(data, roots)};
    queue = std::make_shared<JobQueue>(std::move(env), light_limit);
    queue->result_hook = [this](const Result& r) {
      std::lock_guard lock(results_mu);
      results[r.id] = r;
    };
  }

  ~QueueFixture() { EXPECT_TRUE(wait_until_idle(*queue, std::chrono::seconds(300))); }

  Result result(const std::string& id) {
    std::lock_guard lock(results_mu);
    return results.at(id);
  }

  // Runs the one job to its end and returns its result.
  Result run_one(Job job) {
    const std::string id = job.item.id;
    std::vector<Job> jobs;
    jobs.push_back(std::move(job));
    enqueue_jobs(*queue, {}, std::move(jobs));
    EXPECT_TRUE(wait_until_idle(*queue, std::chrono::seconds(300)));
    return result(id);
  }

  // A jpeg item of `bytes` at dir/name, planned to be compressed in place.
  Job job(const std::string& id, const std::string& name, const std::string& bytes,
          std::shared_ptr<Engine> engine) {
    const fs::path path = dir / name;
    write_file(path, bytes);
    Job j;
    j.item.id = id;
    j.item.path = path.string();
    j.item.name = name;
    j.item.dir = dir.str();
    j.item.ext = extension_of(name);
    j.item.kind = FileKind::image;
    j.item.format = FileFormat::jpeg;
    j.item.size = bytes.size();
    j.plan.id = id;
    j.plan.action = PlanAction::compress;
    j.plan.engine = engine->name();
    j.plan.target_format = FileFormat::jpeg;
    j.plan.target_ext = j.item.ext;
    j.plan.output_path = path.string();
    j.batch_id = "20260101-000000-abcd";
    j.engine = std::move(engine);
    return j;
  }

  QueueState snapshot() { return queue_state_snapshot(*queue); }
};

// Writes the first half of the input as the output, the way the harness's fake engines do.
inline EngineOutcome write_half(const JobContext& ctx, FileFormat format = FileFormat::jpeg) {
  std::string bytes = read_file(ctx.item.path);
  bytes.resize(bytes.size() / 2);
  write_file(ctx.tmp, bytes);
  return EngineDone{ctx.tmp, ctx.plan.target_ext, {}, std::nullopt, false, format};
}

// Waits (bounded) until `pred` holds.
inline bool eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::seconds(300)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

}  // namespace qm::test
