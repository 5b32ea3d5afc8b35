// Downscaling to a maximum long edge: our own separable Lanczos3 convolution over premultiplied
// alpha, for 8- and 16-bit RGBA. (libvips has one, but it brings a large stack for one call.)
#pragma once

#include <cstdint>
#include <optional>

#include "base/error.h"
#include "imagesource/raster/rgba_image.h"

namespace qm {

// The size an image of width × height takes within `max_edge`: unchanged when max_edge is
// absent, 0 or not smaller than the long side; else each side × max_edge / long side, rounded
// half away from zero, at least 1.
struct FittedSize {
  uint32_t width = 0;
  uint32_t height = 0;
  bool changed = false;
};
FittedSize fit_size(uint32_t width, uint32_t height, std::optional<uint32_t> max_edge);

// A new image of the fitted size with the same sample kind and grey flag, or none ("unchanged")
// when the size stays. Errors: "engine_failed", "resize: ...".
Expected<std::optional<RgbaImage>> resize_pixels(const RgbaImage& image,
                                                 std::optional<uint32_t> max_edge);

// Resamples to exactly width × height (both ≥ 1) with the same filter.
Expected<RgbaImage> resize_to(const RgbaImage& image, uint32_t width, uint32_t height);

}  // namespace qm
