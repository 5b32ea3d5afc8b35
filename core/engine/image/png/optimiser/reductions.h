// Lossless reductions: the smallest pixel format that holds an image's pixels exactly (16 to 8
// bits when exact, opaque alpha dropped, a colour key for on/off alpha, grey, a palette of up to
// 256 colours, grey and palette depths below 8 bits).
#pragma once

#include "engine/image/png/optimiser/png_layout.h"

namespace qm::pngopt {

// The format the optimiser writes. It keeps the source's format when a chunk that depends on it
// (bKGD, sBIT, hIST) is present, and never crosses between grey and colour when an iCCP profile
// is present (a profile is for one colour space).
//
// A palette holds its translucent entries first (a short tRNS), then the others in `order`.
enum class PaletteOrder : uint8_t {
  first_seen,  // as the colours first appear, row by row
  most_used,   // the most frequent first, ties by value
};
PixelFormat reduced_format(const PngLayout& layout, PaletteOrder order = PaletteOrder::first_seen);

}  // namespace qm::pngopt
