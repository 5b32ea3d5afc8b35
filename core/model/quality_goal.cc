/*
 * Turns a recipe's quality setting into a goal and tests scores against it. quality_goal picks a
 * base score by mode, adds the bonus and caps the sum; passes compares a candidate with the stored
 * target. quality_target_score goes through quality_goal too, so both agree on the aim.
 */
#include "model/quality_goal.h"

#include <algorithm>
#include <cmath>

namespace qm {

double clamp_quality_value(double value) {
  return std::clamp(value, kLowestQualityValue, kLosslessQualityValue);
}

bool QualityGoal::passes(double candidate_score) const {
  switch (mode) {
    case Mode::score: return candidate_score >= score - kScoreTolerance;
    case Mode::lossless: return candidate_score >= kLosslessQualityValue;
    case Mode::bytes: return true;
  }
  return true;
}

QualityGoal quality_goal(const Quality& q, double bonus, double smart, double smaller,
                         bool bytes_goal) {
  auto score = [&](double base) {
    // Capping comes after the bonus: value 98 with bonus 5 targets 100 but stays in score mode, so
    // 99.5 passes where lossless demands 100.
    return QualityGoal::target_score(std::fmin(bonus + base, kLosslessQualityValue));
  };
  switch (q.mode) {
    case QualityMode::smart: return score(smart);
    case QualityMode::smaller: return score(smaller);
    case QualityMode::lossless: return QualityGoal::lossless();
    case QualityMode::custom:
      if (q.target_bytes) return bytes_goal ? QualityGoal::max_bytes(*q.target_bytes) : score(smart);
      if (q.value) {
        const double v = clamp_quality_value(*q.value);
        if (v >= kLosslessQualityValue) return QualityGoal::lossless();
        return score(v);
      }
      return score(smart);
  }
  return score(smart);
}

double quality_target_score(const Quality& q, double smart, double smaller) {
  // Passing false rules out a bytes goal, whose score field is 0.
  const QualityGoal goal = quality_goal(q, 0.0, smart, smaller, false);
  return goal.mode == QualityGoal::Mode::lossless ? kLosslessQualityValue : goal.score;
}

}  // namespace qm
