// What an engine receives for one compress call, and the job's progress reporter.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "fs/allowed_roots.h"
#include "base/cancel_token.h"
#include "model/item.h"
#include "model/events.h"
#include "model/plan.h"
#include "model/recipe.h"
#include "tools/tool_context.h"

namespace qm {

struct JobQueue;

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

// A job's progress reporter: the phase and the share of the whole job done, 0.0 to 1.0.
class JobProgress {
 public:
  virtual ~JobProgress() = default;
  virtual void report(Phase phase, double fraction) = 0;
};

// Turns an engine's (phase, fraction) reports into "job-progress" events, at most one per job
// every 100 ms (the first is always sent), and into report-driven "queue-state" events, at most
// one per queue every 100 ms. May be called from any thread; emits with no lock held.
class ProgressReporter : public JobProgress {
 public:
  // `clock` defaults to the steady clock; tests inject their own.
  ProgressReporter(std::shared_ptr<JobQueue> queue, std::string item_id,
                   std::chrono::steady_clock::time_point started, SteadyClock clock = {});

  void report(Phase phase, double fraction) override;

 private:
  std::chrono::steady_clock::time_point now() const;

  const std::shared_ptr<JobQueue> queue_;
  const std::string item_id_;
  const std::chrono::steady_clock::time_point started_;
  const SteadyClock clock_;

  std::mutex throttle_mu_;  // never held with the queue lock
  std::optional<std::chrono::steady_clock::time_point> last_sent_;
};

// The whole's fraction when a step that fills `span` of it from `start` is `fraction` of the way
// through: start + span × fraction, fraction clamped to 0 to 1 (NaN as 0).
inline double span_progress(double start, double span, double fraction) {
  const double f = std::isnan(fraction) ? 0.0 : std::clamp(fraction, 0.0, 1.0);
  return start + span * f;
}

// Folds a nested job's reports into its outer job's: whatever the nested phase, each report
// becomes `phase` with fraction span_progress(start, span, f).
class MappedProgress : public JobProgress {
 public:
  MappedProgress(JobProgress& outer, Phase phase, double start, double span)
      : outer_(outer), phase_(phase), start_(start), span_(span) {}
  void report(Phase phase, double fraction) override;

 private:
  JobProgress& outer_;
  const Phase phase_;
  const double start_;
  const double span_;
};

// Keeps a job in view while it has nothing new to say: reports passing through it go on and
// set where it stands; `tick`, called often (a tool's tick, a cancel test), reports (phase, f)
// once `every` has passed since the last report, the step's start or the pulse's making. f moves
// an eighth of the way from where it stands towards the end of a step begun since the last
// report, so it rises but never arrives; with no such step it stays. Ticks and reports may come
// from several threads.
class ProgressPulse : public JobProgress {
 public:
  explicit ProgressPulse(JobProgress& progress, SteadyClock clock = {},
                         std::chrono::milliseconds every = std::chrono::seconds(1));

  // A new step in `phase` from `start` towards `end`; reports nothing.
  void begin(Phase phase, double start, double end);
  void report(Phase phase, double fraction) override;
  void tick();

 private:
  std::chrono::steady_clock::time_point now() const;

  JobProgress& progress_;
  const SteadyClock clock_;
  const std::chrono::milliseconds every_;
  std::mutex mu_;  // held while reporting, so reports leave in the order they were made
  Phase phase_ = Phase::analyze;
  double at_ = 0, end_ = 0;
  std::chrono::steady_clock::time_point last_{};
};

// etaMs of a job-progress event: present from fraction 0.05 on, (1 − f) × elapsed / f rounded
// half away from zero, never negative.
std::optional<std::uint64_t> job_eta_ms(double fraction, std::int64_t elapsed_ms);

// Everything by reference, valid for the duration of one compress call.
struct JobContext {
  const Item& item;
  const Plan& plan;
  const Recipe& recipe;       // effective recipe
  const std::filesystem::path& tmp;      // does not exist yet; the engine writes its output here
  const std::filesystem::path& scratch;  // does not exist yet; the engine may make it a folder
  const CancelToken& cancel;
  JobProgress& progress;
  const AllowedRoots& roots;
  const ToolContext& tools;
};

}  // namespace qm
