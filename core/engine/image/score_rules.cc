/*
 * Sorts sources into lossy or not by format, looking inside the bytes only for WebP, and rounds
 * scores to one decimal.
 */
#include "engine/image/score_rules.h"

#include <webp/decode.h>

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
      // A header libwebp cannot read counts as not lossy rather than as an error.
      if (WebPGetFeatures(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &f) !=
          VP8_STATUS_OK)
        return false;
      return !f.has_animation && f.format != 2;  // 0 mixed, 1 lossy, 2 lossless
    }
    default:
      return false;
  }
}

double round_score(double score) { return std::round(score * 10.0) / 10.0; }

}  // namespace qm
