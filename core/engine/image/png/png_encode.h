// The PNG writer of decoded pixels (libpng, its standard compression and filtering, no
// ancillary chunks): full images in the smallest colour type that holds them, and indexed images
// from a palette quantiser.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "engine/image/png/quantise/palette_quantiser.h"
#include "imagesource/raster/rgba_image.h"

namespace qm {

// Grey (0 or 4) when every pixel has red = green = blue, alpha (4 or 6) when some pixel is not
// opaque; 8 or 16 bits by the sample kind. Errors: "engine_failed", "png: {libpng's text}";
// "cancelled" when `cancel` answered true (asked between slices of a few MB of rows).
Expected<std::string> encode_png(const RgbaImage& image, const std::function<bool()>& cancel = {});

// Colour type 3, 8-bit indices, the palette in its order and a tRNS up to the last entry below
// full alpha (none when every entry is opaque).
Expected<std::string> encode_indexed_png(const IndexedImage& image);

}  // namespace qm
