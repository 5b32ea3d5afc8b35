// What a quality setting asks of an output: a score to reach (within a tolerance), an exact copy
// of the pixels (lossless), or a size ceiling. The one place that turns a recipe's quality section
// into a goal and says whether a score reaches it.
#pragma once

#include <cstdint>

#include "model/recipe.h"

namespace qm {

// A custom quality value is held between these; the top one means lossless.
inline constexpr double kLowestQualityValue = 30.0;
inline constexpr double kLosslessQualityValue = 100.0;

// How far under a score target a score may fall and still reach it.
inline constexpr double kScoreTolerance = 0.5;

// A custom quality value held within kLowestQualityValue..kLosslessQualityValue.
double clamp_quality_value(double value);

struct QualityGoal {
  enum class Mode : uint8_t { lossless, score, bytes };
  Mode mode = Mode::score;
  double score = 0.0;  // Score: the target on the metric's scale, at most 100
  uint64_t bytes = 0;  // Bytes: the size ceiling

  static QualityGoal lossless() { return {Mode::lossless, 0.0, 0}; }
  static QualityGoal target_score(double t) { return {Mode::score, t, 0}; }
  static QualityGoal max_bytes(uint64_t b) { return {Mode::bytes, 0.0, b}; }

  // Whether a candidate's score reaches the goal. Score T: at least T − kScoreTolerance;
  // Lossless: 100 (pixel-identical), a NaN score reaching neither; Bytes: always (its size
  // decides).
  bool passes(double candidate_score) const;
};

// smart and smaller aim at their targets plus `lossy_bonus` (capped at 100); lossless is
// lossless; custom: targetBytes is the Bytes goal (scored as smart when `bytes_goal` is false),
// else the value clamped to 30..100 plus the bonus, 100 being lossless, else smart.
QualityGoal quality_goal(const Quality& quality, double lossy_bonus, double smart_target,
                         double smaller_target, bool bytes_goal = true);

// The score the setting aims at with no bonus, lossless counting as 100 and a size target as
// smart.
double quality_target_score(const Quality& quality, double smart_target, double smaller_target);

}  // namespace qm
