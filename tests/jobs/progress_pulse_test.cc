#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "jobs/job_context.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

struct PulseHeard : JobProgress {
  std::vector<std::pair<Phase, double>> seen;
  void report(Phase phase, double fraction) override { seen.emplace_back(phase, fraction); }
};

// One script on an injected clock: each step moves the clock, then reports through the pulse,
// begins a step or ticks; what reaches the job's reporter is compared after every step.
TEST(ProgressPulse, RepeatsTheLastReportOrRisesWithinABegunStep) {
  enum class Do { report, begin, tick };
  struct Step {
    std::chrono::milliseconds later;
    Do what;
    Phase phase = Phase::analyze;
    double a = 0, b = 0;                             // report: a; begin: a towards b
    std::optional<std::pair<Phase, double>> heard;  // what reaches the reporter, if anything
  } script[] = {
      {0ms, Do::tick, {}, 0, 0, {}},
      {499ms, Do::tick, {}, 0, 0, {}},
      {1ms, Do::tick, {}, 0, 0, std::pair{Phase::analyze, 0.0}},  // quiet since it was made
      {0ms, Do::report, Phase::search, 0.4, 0, std::pair{Phase::search, 0.4}},
      {499ms, Do::tick, {}, 0, 0, {}},
      {1ms, Do::tick, {}, 0, 0, std::pair{Phase::search, 0.4}},  // the last report again
      {300ms, Do::report, Phase::search, 0.45, 0, std::pair{Phase::search, 0.45}},
      {300ms, Do::tick, {}, 0, 0, {}},  // 600 ms since the tick's report, 300 ms since the report
      {200ms, Do::tick, {}, 0, 0, std::pair{Phase::search, 0.45}},
      {500ms, Do::tick, {}, 0, 0, std::pair{Phase::search, 0.45}},
      {0ms, Do::begin, Phase::encode, 0.5, 0.9, {}},
      {499ms, Do::tick, {}, 0, 0, {}},
      {1ms, Do::tick, {}, 0, 0, std::pair{Phase::encode, 0.55}},  // an eighth towards 0.9
      {500ms, Do::tick, {}, 0, 0, std::pair{Phase::encode, 0.59375}},
      {0ms, Do::report, Phase::encode, 0.6, 0, std::pair{Phase::encode, 0.6}},
      {500ms, Do::tick, {}, 0, 0, std::pair{Phase::encode, 0.6}},  // a report ends the step
  };
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  PulseHeard heard;
  ProgressPulse pulse(heard, [&now] { return now; }, 500ms);
  for (std::size_t i = 0; i < std::size(script); ++i) {
    const Step& s = script[i];
    SCOPED_TRACE(i);
    now += s.later;
    heard.seen.clear();
    switch (s.what) {
      case Do::report: pulse.report(s.phase, s.a); break;
      case Do::begin: pulse.begin(s.phase, s.a, s.b); break;
      case Do::tick: pulse.tick(); break;
    }
    if (!s.heard) {
      EXPECT_TRUE(heard.seen.empty());
      continue;
    }
    ASSERT_EQ(heard.seen.size(), 1u);
    EXPECT_EQ(heard.seen[0].first, s.heard->first);
    EXPECT_DOUBLE_EQ(heard.seen[0].second, s.heard->second);
  }
}

}  // namespace
}  // namespace qm
