#include "quality/metric_coverage.h"

#include <algorithm>

namespace qm {

bool metric_scores_whole(std::uint32_t width, std::uint32_t height) {
  return std::uint64_t{width} * height <= kMetricWholeLimit || width < kMetricTile ||
         height < kMetricTile;
}

std::uint64_t metric_scored_pixels(std::uint32_t width, std::uint32_t height) {
  if (metric_scores_whole(width, height)) return std::uint64_t{width} * height;
  const std::uint64_t tiles = std::uint64_t{width / kMetricTile} * (height / kMetricTile);
  return std::min<std::uint64_t>(tiles, kMetricDetailedTiles + 1) * kMetricTile * kMetricTile;
}

}  // namespace qm
