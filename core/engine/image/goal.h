// The quality goal of an image from the recipe's quality section, with the bonus that lossy
// sources get (their artefacts already cost score points).
#pragma once

#include <string_view>

#include "model/item.h"
#include "model/recipe.h"
#include "quality/encode_options.h"

namespace qm {

inline constexpr double kLossyBonus = 2.0;

// JPEG, AVIF, HEIC, and still WebP whose bitstream is lossy or mixed.
bool is_lossy_source(FileFormat format, std::string_view bytes);

// File jobs: targetBytes gives the Bytes goal. `bytes_goal` false (embedded images) scores a
// size target as "smart".
QualityGoal quality_goal(const Quality& quality, double lossy_bonus, double smart_target,
                         double smaller_target, bool bytes_goal = true);

// Rounded to one decimal, halves away from zero: 84.96 → 85.0, 84.45 → 84.5.
double round_score(double score);

}  // namespace qm
