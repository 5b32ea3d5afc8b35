/*
 * Works from width and height alone: metric_scored_pixels returns the full area or, failing that,
 * counts the whole tiles that fit.
 */
#include "quality/metric_coverage.h"

#include <algorithm>

namespace qm {

namespace {

// A thin tile's long side is a multiple of this (the largest JPEG block).
constexpr std::uint32_t kTileAlign = 16;

}  // namespace

bool metric_scores_whole(std::uint32_t width, std::uint32_t height) {
  // Widened before multiplying, since 65536 × 65536 would wrap to 0 in 32 bits and pass as small.
  return std::uint64_t{width} * height <= kMetricWholeLimit || std::min(width, height) < kMetricMinSide;
}

MetricTileSize metric_tile_size(std::uint32_t width, std::uint32_t height) {
  const std::uint32_t short_side = std::min(width, height);
  if (short_side >= kMetricTile) return {kMetricTile, kMetricTile};
  // The lower bound also keeps a zero side from dividing by zero below.
  const std::uint32_t across = std::max(short_side, kMetricMinSide);
  // Rounds down: 100 across gives 2621, then 2608 along.
  const std::uint32_t along = std::max(kMetricTile * kMetricTile / across / kTileAlign * kTileAlign, kTileAlign);
  return width <= height ? MetricTileSize{across, along} : MetricTileSize{along, across};
}

std::uint64_t metric_scored_pixels(std::uint32_t width, std::uint32_t height) {
  if (metric_scores_whole(width, height)) return std::uint64_t{width} * height;
  const MetricTileSize tile = metric_tile_size(width, height);
  // Partial tiles are dropped: 3000 × 2000 holds 5 × 3, capped at 7, so 1,835,008 pixels.
  const std::uint64_t tiles = std::uint64_t{width / tile.width} * (height / tile.height);
  return std::min<std::uint64_t>(tiles, kMetricDetailedTiles + 1) * tile.width * tile.height;
}

}  // namespace qm
