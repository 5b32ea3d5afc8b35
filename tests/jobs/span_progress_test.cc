/*
 * Checks that a nested progress fraction lands inside its parent's span, both through
 * span_progress itself and through a MappedProgress that forwards to a recording reporter.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <vector>

#include "jobs/job_context.h"

namespace qm {
namespace {

struct Recorder : JobProgress {
  std::vector<std::pair<Phase, double>> seen;
  void report(Phase phase, double fraction) override { seen.emplace_back(phase, fraction); }
};

TEST(SpanProgress, MapsAClampedFractionIntoItsSpan) {
  struct Case {
    double fraction, want;
  };
  // The span is a start and a width, so 0.5 gives 0.2 + 0.4 * 0.5 = 0.4; NAN counts as zero.
  const Case cases[] = {{0.0, 0.2}, {0.5, 0.4}, {1.0, 0.6}, {-3.0, 0.2}, {7.0, 0.6}, {NAN, 0.2}};
  Recorder outer;
  MappedProgress nested(outer, Phase::encode, 0.2, 0.4);
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(span_progress(0.2, 0.4, c.fraction), c.want) << c.fraction;
    nested.report(Phase::verify, c.fraction);
    ASSERT_FALSE(outer.seen.empty());
    EXPECT_EQ(outer.seen.back().first, Phase::encode);  // the nested phase is replaced
    EXPECT_DOUBLE_EQ(outer.seen.back().second, c.want) << c.fraction;
  }
}

}  // namespace
}  // namespace qm
