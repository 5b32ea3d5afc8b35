// Turning pixels upright by their EXIF orientation.
#pragma once

#include <cstdint>

#include "imagesource/raster/rgba_image.h"

namespace qm {

// 2 mirror left-right, 3 rotate 180°, 4 mirror top-bottom, 5 transpose, 6 rotate 90° clockwise,
// 7 transverse, 8 rotate 90° counter-clockwise (5 to 8 swap width and height); any other value
// leaves the image as it is. Sample kind and grey are kept.
RgbaImage orient_upright(RgbaImage image, uint16_t orientation);

}  // namespace qm
