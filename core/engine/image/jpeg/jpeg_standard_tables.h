// The standard tables' candidate of the JPEG quality search: with the standard tables, no trellis
// and no deringing, an encode decodes to its sequential probe's pixels, so a quick sequential
// probe scores what the written encode shows, where mozjpeg's tables may need more bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "engine/image/jpeg/jpeg_steps.h"

namespace qm {

// The lowest quality of mozjpeg's tables at which the standard tables get a try in 4:2:0 before
// the best-profile encode is scored (in 4:4:4, graphics, at every quality; after a settle step,
// at every quality). On eight photos and screenshots at 75 and 85 the first try won at 83 and 89
// in 4:4:4 and at 95 in 4:2:0, never at a 4:2:0 quality below 90 (a try after a settle step won
// once there, on a chart); a try costs about a best-profile encode and a half.
inline constexpr uint32_t kStandardTryQuality = 90;

// The standard tables' encodes of one chroma by quality, kept from one budget to the next:
// sequential probes, their scores and standard-profile encodes.
struct JpegStandardTables {
  JpegChroma chroma = JpegChroma::half;
  std::map<uint32_t, std::string> sequential, written;
  std::map<uint32_t, double> scores;
  // When set, the score the quick probes foretell at a sequential probe's bytes
  // (jpeg_score_at_bytes): one foretold more than kStandardReach under the passing line is not
  // scored.
  std::function<std::optional<double>(size_t bytes)> foretell;

  // The highest quality under `quality` whose score missed the goal, and that score.
  std::optional<std::pair<uint32_t, double>> miss_under(const QualityGoal& goal, uint32_t quality) const {
    std::optional<std::pair<uint32_t, double>> out;
    for (const auto& [q, score] : scores)
      if (q < quality && !goal.passes(score)) out = std::pair{q, score};
    return out;
  }
};

// The highest quality whose estimated size stays under `budget` (the best-profile encode's bytes)
// is written in the standard profile and, when that fits, its probe is scored; when it passes, that
// encode is the candidate. The estimate is the sequential size times kStandardShrink; when the
// probe fails, the shrink the written encode shows (flat graphics shrink far more) may allow a
// higher quality, tried once more, and when a 4:4:4 written encode does not fit (it shrinks less
// than 4:2:0), the highest lower quality fitting at its shrink is tried instead. Where mozjpeg's
// tables need more bytes than the standard ones (high qualities, some graphics, 4:4:4 of saturated
// edges) it is the smaller candidate. No quality is encoded or scored twice across budgets.
// kStandardShrink: the standard candidate's bytes ÷ its sequential probe's (optimised Huffman
// tables and searched progressive scans against the standard tables in one scan), a little high.
inline constexpr double kStandardShrink = 0.92;
StopOr<std::optional<Candidate>> jpeg_standard_candidate(const JpegSearchClosure& closure,
                                                         ImageEncodeOptions& options, JpegStandardTables& tables,
                                                         size_t budget);

// The score quick probes (`scores` and `bytes_by_quality`, by quality) foretell at `bytes`:
// straight between the two probes around it in log bytes, the end pair's line past them. None
// with fewer than two probes of known bytes.
// The standard tables' sequential probe of a sample scored at most half a point over that line
// at its bytes (on 11 wallpaper photos, 5.2 under to 0.5 over), so one foretold more than
// kStandardReach under the passing line is not scored.
inline constexpr double kStandardReach = 1.0;
std::optional<double> jpeg_score_at_bytes(const std::map<uint32_t, double>& scores,
                                          const std::map<uint32_t, size_t>& bytes_by_quality, double bytes);

}  // namespace qm
