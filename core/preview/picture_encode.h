// Writing display pictures: 8-bit PNG and baseline JPEG from RGBA pixels, through the image
// engine's encoders.
#pragma once

#include <string>

#include "base/error.h"
#include "imagesource/raster/rgba_image.h"

namespace qm {

// RGBA, or RGB when `keep_alpha` is false; 16-bit samples are narrowed first.
// Errors: "engine_failed".
Expected<std::string> encode_png_picture(const RgbaImage& image, bool keep_alpha);

// Baseline JPEG with 4:2:0 chroma at `quality` (1 to 100); alpha is dropped.
// Errors: "engine_failed".
Expected<std::string> encode_jpeg_picture(const RgbaImage& image, int quality);

}  // namespace qm
