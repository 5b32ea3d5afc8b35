/*
 * Counts distinct RGBA values and stops as soon as they pass a limit that grows with the picture's
 * area.
 */
#include "engine/image/drawn_source.h"

#include <algorithm>
#include <unordered_set>

namespace qm {

namespace {

bool lossless_source_format(FileFormat f) {
  return f == FileFormat::png || f == FileFormat::gif || f == FileFormat::bmp;
}

// At most `limit` distinct colours among the 8-bit samples.
bool at_most_colours(const std::vector<uint8_t>& rgba8, size_t limit) {
  std::unordered_set<uint32_t> seen;
  seen.reserve(limit + 1);
  for (size_t i = 0; i + 3 < rgba8.size(); i += 4) {
    seen.insert(uint32_t(rgba8[i]) | uint32_t(rgba8[i + 1]) << 8 | uint32_t(rgba8[i + 2]) << 16 |
                uint32_t(rgba8[i + 3]) << 24);
    if (seen.size() > limit) return false;
  }
  return true;
}

}  // namespace

bool drawn_with_few_colours(const RgbaImage& image, FileFormat source_format) {
  if (!lossless_source_format(source_format)) return false;
  // A 100 × 80 picture may hold 8,000 / 8 = 1,000 colours; from 32,768 pixels up the cap of 4,096
  // applies. Widening the width first keeps the product from wrapping at 32 bits.
  const size_t limit =
      std::min(kDrawnMaxColours, size_t{image.width} * image.height / kDrawnPixelsPerColour);
  if (const Bits8* px = image.bits8()) return at_most_colours(*px, limit);
  return at_most_colours(pixels_to_8bit(image), limit);
}

}  // namespace qm
