/*
 * Matches frames by the time they are on screen, not by index, so a decoded animation with a
 * different number of frames can still be scored.
 */
#include "quality/animation_score.h"

#include <algorithm>
#include <cmath>

namespace qm {

std::optional<double> compare_animation_frames(const AnimationReference& reference,
                                               const Animation& decoded, uint32_t width,
                                               uint32_t height, const CancelTest& cancel) {
  if (decoded.width != width || decoded.height != height) return 0.0;
  const size_t n = std::min(reference.frame_times.size(), reference.references.size());
  // With both sides empty the result is 100. Returning here also keeps `size() - 1` below from
  // wrapping.
  if (n == 0 || decoded.frames.empty()) return n == 0 ? std::optional(100.0) : std::optional(0.0);
  double score = 100.0;
  for (size_t i = 0; i < n; ++i) {
    const uint64_t t = reference.frame_times[i];
    size_t shown = decoded.frames.size() - 1;  // at or past the end: the last frame
    uint64_t end = 0;
    for (size_t k = 0; k < decoded.frames.size(); ++k) {
      end += decoded.frames[k].delay_ms;
      // Strict, so a frame ends just before its end time: with delays 100 and 100, t = 100 picks
      // frame 1.
      if (end > t) {
        shown = k;
        break;
      }
    }
    const RgbaImage frame{Bits8(decoded.frames[shown].pixels), width, height, false};
    const auto s = compare_images(reference.references[i], frame, cancel);
    if (!s) return std::nullopt;
    // A NaN score is skipped; if all are NaN, the result stays 100.
    if (!std::isnan(*s)) score = std::min(score, *s);
  }
  return score;
}

}  // namespace qm
