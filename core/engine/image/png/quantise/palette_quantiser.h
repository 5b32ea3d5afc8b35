// Our two palette quantisers for 8-bit RGBA pixels. Both start from a median cut of the colour
// histogram and refine it with k-means; both map pixels to the palette by the nearest colour,
// with Floyd–Steinberg error diffusion (7/16, 3/16, 5/16, 1/16) when asked.
//  - opaque images: RGB, mini-batch k-means over samples of the pixels;
//  - images with alpha: premultiplied RGBA, full k-means passes.
// An image with no more distinct colours than asked gets exactly its own colours.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qm {

struct IndexedImage {
  std::vector<std::array<uint8_t, 4>> palette;  // RGBA
  std::vector<uint8_t> indices;                 // one per pixel, rows from the top
  uint32_t width = 0;
  uint32_t height = 0;
};

// Opaque quantiser: samples = sampling factor × pixel count, taken in batches.
inline constexpr double kOpaqueSamplingFactor = 1.0;
inline constexpr size_t kOpaqueBatchPixels = 4096;
inline constexpr float kOpaqueDitherStrength = 0.875f;
// Alpha-aware quantiser.
inline constexpr int kAlphaKmeansIterations = 8;
inline constexpr float kAlphaDitherStrength = 0.8f;

// `rgba`: width × height × 4 bytes; `colours`: 2 to 256. Alpha is ignored (every entry 255).
IndexedImage quantise_opaque(const std::vector<uint8_t>& rgba, uint32_t width, uint32_t height,
                             int colours, bool dither);
IndexedImage quantise_with_alpha(const std::vector<uint8_t>& rgba, uint32_t width,
                                 uint32_t height, int colours, bool dither);

// The palette's colours per pixel (width × height × 4 bytes).
std::vector<uint8_t> expand_indexed(const IndexedImage& image);

}  // namespace qm
