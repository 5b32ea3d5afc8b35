// How much of a source the metric scores: the whole canvas up to 4,000,000 pixels or when a side
// is below 8; else tiles, the six most detailed and one picked by the size. A tile is 512 × 512,
// or across a thin picture (a side below 512) its short side by as many pixels along the long
// side as 512 × 512 holds, so a thin picture's scoring costs what a square one's does.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qm {

inline constexpr std::uint32_t kMetricTile = 512;
inline constexpr std::uint64_t kMetricWholeLimit = 4'000'000;
inline constexpr std::size_t kMetricDetailedTiles = 6;
// The short side under which a picture is scored whole whatever its size: the metric measures
// nothing smaller (such a picture is compared pixel for pixel).
inline constexpr std::uint32_t kMetricMinSide = 8;

struct MetricTileSize {
  std::uint32_t width = 0, height = 0;
};

// True when a source of this size is scored whole.
bool metric_scores_whole(std::uint32_t width, std::uint32_t height);
// The tile of a source scored on tiles: 512 × 512, or for a thin one its short side across and
// about 512 × 512 pixels (a multiple of 16 along its long side).
MetricTileSize metric_tile_size(std::uint32_t width, std::uint32_t height);
// The pixels scored on a source of this size, without reading it.
std::uint64_t metric_scored_pixels(std::uint32_t width, std::uint32_t height);

}  // namespace qm
