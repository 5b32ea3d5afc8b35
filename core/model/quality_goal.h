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

// The kinds of output whose smart and smaller aim at scores of their own.
enum class QualityKind : uint8_t {
  image,           // a picture file, on the image metric (0..100)
  embedded_image,  // a picture inside a PDF or an office package, on the same metric
  pdf_net,         // a PDF page rendered after the rewrite against the original's render
  video,           // a video, on VMAF (0..100)
};

// The scores smart and smaller aim at.
struct ModeTargets {
  double smart = 0.0;
  double smaller = 0.0;
};

// What smart and smaller mean for each kind: the one table every engine reads.
constexpr ModeTargets mode_targets(QualityKind kind) {
  switch (kind) {
    case QualityKind::image: return {85.0, 75.0};
    case QualityKind::embedded_image: return {85.0, 75.0};
    case QualityKind::pdf_net: return {85.0, 75.0};
    case QualityKind::video: return {95.0, 91.0};
  }
  return {};
}

// The PDF safety net passes a page whose render scores at most this far under its target.
inline constexpr double kPdfNetAllowance = 5.0;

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
