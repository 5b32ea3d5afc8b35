// Generated pictures of the kinds the bench files lack, each made to stress one path: a saturated
// photo whose fine colour detail 4:2:0 chroma loses, a dark smooth gradient (a wallpaper) and a
// terminal screenshot (antialiased coloured text on a dark ground).
#pragma once

#include <cstdint>

#include "imagesource/raster/rgba_image.h"

namespace qm::bench {

// Light across a dark ground, many small saturated flowers or stars of six hues with soft edges,
// colour that changes faster than its light, and grain. Opaque.
RgbaImage saturated_photo(uint32_t w, uint32_t h, uint32_t seed = 1);
// Navy to violet with a soft glow, every value randomly rounded (the wallpaper's dither). Opaque.
RgbaImage dark_gradient(uint32_t w, uint32_t h, uint32_t seed = 1);
// A terminal window: a title bar, then rows of antialiased glyphs of 9 × 18 cells in six colours
// on a dark ground, ragged line ends, a prompt per few lines. Opaque.
RgbaImage terminal_screenshot(uint32_t w, uint32_t h, uint32_t seed = 1);

}  // namespace qm::bench
