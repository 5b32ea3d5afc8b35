// The stock encoders of the peers section, for other sections to set beside their outputs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "imagesource/raster/rgba_image.h"
#include "quality/metric.h"

namespace qm::bench {

struct PeerOutput {
  uint64_t bytes = 0;
  std::string setting;  // the command line with its bisected setting
};

// The smallest output of the stock encoders of `format` ("JPEG": cjpeg 4:2:0 and 4:4:4, "WebP":
// cwebp, "AVIF": avifenc 4:4:4 and 4:2:0) scoring at least `score` against `reference`, each
// bisected over its setting; the inputs are written beside `stem`. None when none reaches it.
std::optional<PeerOutput> smallest_peer_output(const std::string& format, const RgbaImage& image,
                                               const MetricReference& reference, double score,
                                               const std::string& stem);

}  // namespace qm::bench
