// The rules an image job's score follows: the bonus that lossy sources get on their quality
// goal (their artefacts already cost score points), and the rounding of the score a job reports.
#pragma once

#include <string_view>

#include "model/item.h"

namespace qm {

inline constexpr double kLossyBonus = 2.0;

// JPEG, AVIF, HEIC, and still WebP whose bitstream is lossy or mixed.
bool is_lossy_source(FileFormat format, std::string_view bytes);

// Rounded to one decimal, halves away from zero: 84.96 → 85.0, 84.45 → 84.5.
double round_score(double score);

}  // namespace qm
