// Whether a source stored losslessly holds a drawn picture of few colours (screenshots,
// antialiased text, charts): such pictures are often far smaller lossless than at any lossy
// quality that passes, though they need not look like graphics.
#pragma once

#include "imagesource/raster/rgba_image.h"
#include "model/item.h"

namespace qm {

// Distinct 8-bit colours (alpha included) such a picture may hold: at most `kDrawnMaxColours`, and
// one per `kDrawnPixelsPerColour` pixels. Antialiased text and charts stay far below it, photos
// far above.
inline constexpr size_t kDrawnMaxColours = 4096;
inline constexpr size_t kDrawnPixelsPerColour = 8;

// A PNG, GIF or BMP source whose picture stays within those colours.
bool drawn_with_few_colours(const RgbaImage& image, FileFormat source_format);

}  // namespace qm
