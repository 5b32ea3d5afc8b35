/*
 * Walks the output in row order and pulls each pixel from its source position, so the values that
 * swap the output sides (5 and up) must be the same ones whose formulas take sx from y.
 */
#include "imagesource/raster/orientation.h"

#include <vector>

namespace qm {

namespace {

// Output pixel (x, y) of a w_out × h_out image comes from source (sx, sy).
template <class T>
std::vector<T> remap(const std::vector<T>& src, uint32_t w, uint32_t h, uint16_t o, uint32_t w_out,
                     uint32_t h_out) {
  std::vector<T> out(src.size());
  for (uint32_t y = 0; y < h_out; ++y)
    for (uint32_t x = 0; x < w_out; ++x) {
      uint32_t sx = x, sy = y;
      switch (o) {
        case 2: sx = w - 1 - x; sy = y; break;
        case 3: sx = w - 1 - x; sy = h - 1 - y; break;
        case 4: sx = x; sy = h - 1 - y; break;
        case 5: sx = y; sy = x; break;
        // For w = 3, h = 2 the output is 2 × 3, and output (0, 0) reads source (0, 1): the
        // bottom-left pixel lands top left.
        case 6: sx = y; sy = h - 1 - x; break;
        case 7: sx = w - 1 - y; sy = h - 1 - x; break;
        case 8: sx = w - 1 - y; sy = x; break;
        default: break;
      }
      const T* p = &src[(size_t{sy} * w + sx) * 4];
      T* q = &out[(size_t{y} * w_out + x) * 4];
      q[0] = p[0], q[1] = p[1], q[2] = p[2], q[3] = p[3];
    }
  return out;
}

}  // namespace

RgbaImage orient_upright(RgbaImage image, uint16_t o) {
  if (o < 2 || o > 8) return image;
  const bool swap = o >= 5;
  const uint32_t w_out = swap ? image.height : image.width;
  const uint32_t h_out = swap ? image.width : image.height;
  if (const auto* p = image.bits8())
    image.pixels = remap(*p, image.width, image.height, o, w_out, h_out);
  else
    image.pixels = remap(*image.bits16(), image.width, image.height, o, w_out, h_out);
  // The sides change only now, because remap needs the stored width for the source stride.
  image.width = w_out;
  image.height = h_out;
  return image;
}

}  // namespace qm
