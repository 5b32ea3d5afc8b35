/*
 * Checks how a Quality setting becomes a QualityGoal and when a measured score meets that goal. A
 * custom value is clamped to 30 to 100, and 100 turns into the lossless mode instead of a score
 * target.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "model/quality_goal.h"

namespace qm {
namespace {

TEST(QualityGoal, CustomValueIsClampedAndTopIsLossless) {
  struct Case {
    double value;
    QualityGoal::Mode mode;
    double score;
  };
  using M = QualityGoal::Mode;
  const Case cases[] = {
      {-5.0, M::score, 30.0}, {29.9, M::score, 30.0},    {30.0, M::score, 30.0},
      {72.5, M::score, 72.5}, {99.9, M::score, 99.9},    {100.0, M::lossless, 0.0},
      {250.0, M::lossless, 0.0},
  };
  for (const Case& c : cases) {
    Quality q;
    q.mode = QualityMode::custom;
    q.value = c.value;
    const QualityGoal g = quality_goal(q, 0.0, 85.0, 75.0);
    EXPECT_EQ(g.mode, c.mode) << c.value;
    EXPECT_DOUBLE_EQ(g.score, c.score) << c.value;
    // The two functions report lossless differently: the goal carries score 0 with its mode, the
    // target score is 100.
    EXPECT_DOUBLE_EQ(quality_target_score(q, 85.0, 75.0), c.mode == M::lossless ? 100.0 : c.score)
        << c.value;
  }
  EXPECT_DOUBLE_EQ(clamp_quality_value(12.0), kLowestQualityValue);
  EXPECT_DOUBLE_EQ(clamp_quality_value(101.0), kLosslessQualityValue);
}

TEST(QualityGoal, PassesAtTheToleranceBoundary) {
  struct Case {
    QualityGoal goal;
    double score;
    bool passes;
  };
  const QualityGoal t80 = QualityGoal::target_score(80.0);
  // The tolerance boundary itself passes and the next double below it fails. NaN meets neither a
  // score nor a lossless goal, while a byte limit ignores the score, even -50.
  const Case cases[] = {
      {t80, 80.0 - kScoreTolerance, true},
      {t80, std::nextafter(80.0 - kScoreTolerance, 0.0), false},
      {t80, 79.0, false},
      {t80, 95.0, true},
      {t80, NAN, false},
      {QualityGoal::lossless(), 100.0, true},
      {QualityGoal::lossless(), 99.99, false},
      {QualityGoal::lossless(), NAN, false},
      {QualityGoal::max_bytes(1000), -50.0, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.goal.passes(c.score), c.passes) << int(c.goal.mode) << " " << c.score;
}

}  // namespace
}  // namespace qm
