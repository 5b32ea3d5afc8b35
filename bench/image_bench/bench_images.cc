/*
 * Draws the benchmark pictures in memory, so the image sections have input without any files.
 * generated_images gives two photos and one flat-coloured graphic, each with a flag that tells the
 * graphic apart, while screenshot_pixels returns bare bytes. The pixels drawn here are RGBA, four
 * bytes each, row by row and opaque, and depend only on the position and the picture size.
 */
#include <cmath>
#include <cstdint>

#include "support/png_images.h"
#include "sections.h"

namespace qm::bench {

namespace {

RgbaImage photo(uint32_t w, uint32_t h, uint32_t seed) {
  return RgbaImage{test::grainy_photo(w, h, seed), w, h, false};
}

RgbaImage graphic(uint32_t w, uint32_t h) {
  Bits8 px(size_t{w} * h * 4);
  const uint8_t palette[6][3] = {{250, 250, 250}, {30, 60, 200}, {220, 40, 40},
                                 {40, 160, 70},   {20, 20, 20},  {250, 200, 30}};
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      // Later tests paint over earlier ones: the strokes cover bar, blocks and disc, and the rules
      // cover the strokes.
      int c = 0;
      if (y < h / 8) c = 1;                                            // title bar
      else if ((x / 40 + y / 40) % 7 == 0) c = 2;                      // blocks
      else if (std::hypot(double(x) - w * 0.7, double(y) - h * 0.6) < h * 0.2) c = 3;  // disc
      if ((y % 24) < 2 && x > w / 10 && x < w / 2) c = 4;              // text-like strokes
      if (x % 97 < 3 && y > h / 8) c = 5;                              // rules
      uint8_t* p = &px[(size_t{y} * w + x) * 4];
      p[0] = palette[c][0], p[1] = palette[c][1], p[2] = palette[c][2], p[3] = 255;
    }
  return RgbaImage{std::move(px), w, h, false};
}

}  // namespace

std::vector<BenchImage> generated_images() {
  std::vector<BenchImage> out;
  out.push_back({"photo-a 1024x768", photo(1024, 768, 1), false});
  out.push_back({"photo-b 800x1200", photo(800, 1200, 2), false});
  out.push_back({"graphic 1024x768", graphic(1024, 768), true});
  return out;
}

// A desktop screenshot: window chrome, text-like glyph rows, a gradient header and an icon grid.
std::vector<uint8_t> screenshot_pixels(uint32_t w, uint32_t h) {
  std::vector<uint8_t> px(size_t{w} * h * 4);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = &px[(size_t{y} * w + x) * 4];
      int r = 246, g = 246, b = 248;
      // Runs from (40, 44, 52) in row 0 to (94, 98, 133) in row 27.
      if (y < 28) r = 40 + y * 2, g = 44 + y * 2, b = 52 + y * 3;                      // title bar
      else if (x < 180) r = 232, g = 234, b = 238;                                      // side bar
      // These wrap around above row 40 and left of column 200; the text test below checks both
      // bounds before using them.
      const uint32_t line = (y - 40) % 18, col = (x - 200) % 7;
      // One value per cell of 7 by 18 pixels. Its bits switch the pixels of the cell on or off,
      // and a cell whose value fails the modulo 5 test stays blank.
      const uint32_t glyph = ((x - 200) / 7 * 2654435761u) ^ ((y - 40) / 18 * 40503u);
      if (y > 40 && x > 200 && x < w - 40 && line < 11 && col < 5 && (glyph >> 7) % 5 != 0 &&
          ((glyph >> (line + col)) & 1))
        r = g = b = 30 + int(line) * 3;                                                  // text
      if (x < 180 && y > 40 && (y - 40) % 36 < 24 && x > 16 && x < 40) {                  // icons
        // The remainder keeps the colours within a byte: k = 4 gives (220, 80, 190).
        const int k = int((y - 40) / 36) % 5;
        r = 60 + k * 40, g = 200 - k * 30, b = 90 + k * 25;
      }
      p[0] = uint8_t(r), p[1] = uint8_t(g), p[2] = uint8_t(b), p[3] = 255;
    }
  return px;
}

}  // namespace qm::bench
