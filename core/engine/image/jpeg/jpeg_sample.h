// The small picture a huge picture's JPEG quality search probes instead of the picture itself:
// the tiles its metric scores, each with a margin of its neighbours, side by side, and a
// reference that scores the same tiles there. JPEG codes each block on its own, so a probe of
// the sample decodes to nearly the pixels the same encode of the whole picture has on its tiles.
#pragma once

#include <optional>

#include "imagesource/raster/rgba_image.h"
#include "quality/metric.h"

namespace qm {

struct JpegSample {
  RgbaImage image;            // 8-bit, every tile at a multiple of 16 pixels
  MetricReference reference;  // the whole picture's, its regions moved onto `image`
};

// Pixels of neighbours kept around each tile: one 4:2:0 block of chroma, so the decoder's
// chroma upsampling at a tile's edge reads what it reads in the whole picture.
inline constexpr uint32_t kSampleMargin = 16;

// None when `reference` scores the whole canvas (the picture is its own sample). `image8` is the
// 8-bit picture `reference` was prepared from; outside its edges a cell repeats its edge pixels,
// as the encoder pads them.
std::optional<JpegSample> jpeg_sample(const RgbaImage& image8, const MetricReference& reference);
// The same, the sample's reference taken from `reference` (left as it is when there is no
// sample): a search that probes the sample has no use for the tiles' planes at the picture's
// positions.
std::optional<JpegSample> jpeg_sample(const RgbaImage& image8, MetricReference&& reference);

// Bands of kBandRows whole rows, one every kBandStep rows from the top (the last may be cut by
// the picture's bottom), stacked: a small picture whose encodes take about the bytes per pixel
// the whole picture's take, in any profile, where the tiles hold only its most detailed parts.
// None for a picture of at most two steps' rows or not 8-bit.
inline constexpr uint32_t kBandRows = 64;
inline constexpr uint32_t kBandStep = 512;
std::optional<RgbaImage> jpeg_bands(const RgbaImage& image8);
// The bytes of a picture's bands (jpeg_bands) of that size, 8-bit; 0 when it has none.
size_t jpeg_bands_bytes(uint32_t width, uint32_t height);

}  // namespace qm
