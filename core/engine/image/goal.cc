/*
 * Turns the recipe's quality section into a score, byte or lossless goal, and tells which sources
 * count as lossy.
 */
#include "engine/image/goal.h"

#include <webp/decode.h>

#include <algorithm>
#include <cmath>

namespace qm {

bool is_lossy_source(FileFormat format, std::string_view bytes) {
  switch (format) {
    case FileFormat::jpeg:
    case FileFormat::avif:
    case FileFormat::heic:
      return true;
    case FileFormat::webp: {
      WebPBitstreamFeatures f;
      if (WebPGetFeatures(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &f) !=
          VP8_STATUS_OK)
        return false;
      // An animated WebP counts as not lossy, whatever its frames use.
      return !f.has_animation && f.format != 2;  // 0 mixed, 1 lossy, 2 lossless
    }
    default:
      return false;
  }
}

QualityGoal quality_goal(const Quality& q, double bonus, double smart, double smaller,
                         bool bytes_goal) {
  auto score = [&](double base) { return QualityGoal::target_score(std::fmin(bonus + base, 100.0)); };
  switch (q.mode) {
    case QualityMode::smart: return score(smart);
    case QualityMode::smaller: return score(smaller);
    case QualityMode::lossless: return QualityGoal::lossless();
    case QualityMode::custom:
      // A size target wins over a value, even where it can only be scored as smart.
      if (q.target_bytes) return bytes_goal ? QualityGoal::max_bytes(*q.target_bytes) : score(smart);
      if (q.value) {
        const double v = std::clamp(*q.value, 30.0, 100.0);
        // Tested before the bonus: 100 means lossless, while 99 with a bonus of 2 is capped to a
        // target score of 100.
        if (v >= 100.0) return QualityGoal::lossless();
        return score(v);
      }
      return score(smart);
  }
  return score(smart);
}

double round_score(double score) { return std::round(score * 10.0) / 10.0; }

}  // namespace qm
