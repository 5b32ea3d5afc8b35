// How much of a source the metric scores: the whole canvas up to 4,000,000 pixels or when a side
// is below one tile; else tiles of 512 × 512, the six most detailed and one picked by the size.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qm {

inline constexpr std::uint32_t kMetricTile = 512;
inline constexpr std::uint64_t kMetricWholeLimit = 4'000'000;
inline constexpr std::size_t kMetricDetailedTiles = 6;

// True when a source of this size is scored whole.
bool metric_scores_whole(std::uint32_t width, std::uint32_t height);
// The pixels scored on a source of this size, without reading it.
std::uint64_t metric_scored_pixels(std::uint32_t width, std::uint32_t height);

}  // namespace qm
