// Whether a picture is drawn graphics (few colours or many sharp colour steps) rather than a
// photo: graphics keep full chroma in JPEG and get no dithering in the palette quantiser.
#pragma once

#include "imagesource/raster/rgba_image.h"

namespace qm {

// Samples at most about 200,000 pixels whatever the image size; alpha is ignored.
bool looks_like_graphics(const RgbaImage& image);

}  // namespace qm
