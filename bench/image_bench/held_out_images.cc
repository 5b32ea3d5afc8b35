/*
 * Draws the three test pictures from arithmetic alone, so the same size and seed give the same
 * pixels on each run. Randomness comes from one stateless hash, and callers keep their draws apart
 * by giving it different keys or seed offsets. The photo and the gradient are built as
 * floating-point RGB, which a shared last step dithers, rounds and makes opaque. The terminal
 * writes bytes directly, without dither, so its flat areas stay exactly flat.
 */
#include "held_out_images.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace qm::bench {

namespace {

// A hash of (x, y, k) in 0..1.
double held_out_hash(uint32_t x, uint32_t y, uint32_t k) {
  // Unsigned products wrap, which the mixing relies on. The result keeps 16 bits and can be
  // exactly 1.0, so callers that turn it into an index also take a modulo.
  uint32_t n = x * 0x9E3779B1u ^ y * 0x85EBCA77u ^ k * 0xC2B2AE3Du;
  n = (n ^ (n >> 15)) * 0x2C1B3C6Du;
  n = (n ^ (n >> 12)) * 0x297A2D39u;
  return double((n ^ (n >> 15)) & 0xFFFF) / 65535.0;
}

// Smoothly interpolated lattice noise of cell size `cell`, in 0..1.
double lattice(double x, double y, double cell, uint32_t k) {
  // Coordinates must not be negative, since the cast to unsigned serves as floor. Neighbouring
  // cells share corner values, and the smoothstep has zero slope at both ends, so no seam shows: a
  // quarter of the way into a cell, 0.25 becomes 0.156.
  const double fx = x / cell, fy = y / cell;
  const auto x0 = uint32_t(fx), y0 = uint32_t(fy);
  double tx = fx - x0, ty = fy - y0;
  tx = tx * tx * (3 - 2 * tx);
  ty = ty * ty * (3 - 2 * ty);
  const double a = held_out_hash(x0, y0, k), b = held_out_hash(x0 + 1, y0, k);
  const double c = held_out_hash(x0, y0 + 1, k), d = held_out_hash(x0 + 1, y0 + 1, k);
  return (a + (b - a) * tx) * (1 - ty) + (c + (d - c) * tx) * ty;
}

// Clamps before narrowing, as 256 would otherwise wrap to 0.
uint8_t to8(double v) { return uint8_t(std::clamp(std::lround(v), 0L, 255L)); }

RgbaImage opaque(std::vector<double> rgb, uint32_t w, uint32_t h, uint32_t seed, double dither) {
  // The fill sets alpha to 255, and the loop below writes only the three colour bytes.
  Bits8 px(size_t{w} * h * 4, 255);
  for (size_t i = 0; i < size_t{w} * h; ++i)
    for (int c = 0; c < 3; ++c) {
      // The offset spans half of `dither` either way, drawn per channel. At 1.0, a value of 10.3
      // becomes 11 in about 30 % of pixels and 10 in the rest, so the local mean survives
      // rounding.
      const double r = dither * (held_out_hash(uint32_t(i), uint32_t(c), seed + 77) - 0.5);
      px[i * 4 + c] = to8(rgb[i * 3 + c] + r);
    }
  return RgbaImage{std::move(px), w, h, false};
}

}  // namespace

RgbaImage saturated_photo(uint32_t w, uint32_t h, uint32_t seed) {
  static constexpr double kHues[6][3] = {{235, 25, 45}, {30, 70, 235}, {250, 200, 20},
                                         {200, 30, 210}, {20, 190, 80}, {250, 110, 10}};
  std::vector<double> rgb(size_t{w} * h * 3);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const double fx = double(x) / w, fy = double(y) / h;
      const double light = 25 + 70 * (1 - fy) * lattice(x, y, 180, seed + 1);
      // Colour turning faster than the light: a hue wash at a few pixels' scale.
      const double wash = lattice(x, y, 6, seed + 2), tint = lattice(x, y, 40, seed + 3);
      double* p = &rgb[(size_t{y} * w + x) * 3];
      // Wash moves red and blue in opposite directions while their sum, before the fx term, stays
      // at twice the light: hue swings without a matching swing in brightness.
      p[0] = light * (0.6 + 0.8 * wash);
      p[1] = light * (0.7 + 0.4 * tint);
      p[2] = light * (1.4 - 0.8 * wash) + 20 * fx;
    }
  // Flowers: round, 1.5 to 6 pixels across, one per 90 pixels, edges smoothed.
  const uint32_t count = w * h / 90;
  for (uint32_t i = 0; i < count; ++i) {
    const double cx = held_out_hash(i, 1, seed) * w, cy = held_out_hash(i, 2, seed) * h;
    const double radius = 0.75 + 2.25 * held_out_hash(i, 3, seed);
    const double* hue = kHues[uint32_t(held_out_hash(i, 4, seed) * 6) % 6];
    const double strength = 0.6 + 0.4 * held_out_hash(i, 5, seed);
    // The box reaches a pixel past the radius so that the soft rim is not cut off.
    for (int y = int(cy - radius) - 1; y <= int(cy + radius) + 1; ++y)
      for (int x = int(cx - radius) - 1; x <= int(cx + radius) + 1; ++x) {
        if (x < 0 || y < 0 || x >= int(w) || y >= int(h)) continue;
        // Distance is taken from the pixel's centre. For radius 2, coverage is full up to 1.5
        // pixels, half at 2 and zero from 2.5.
        const double a = std::clamp(radius + 0.5 - std::hypot(x + 0.5 - cx, y + 0.5 - cy), 0.0, 1.0) * strength;
        double* p = &rgb[(size_t(y) * w + size_t(x)) * 3];
        for (int c = 0; c < 3; ++c) p[c] = p[c] * (1 - a) + hue[c] * a;
      }
  }
  // Grain shared by the channels.
  for (size_t i = 0; i < size_t{w} * h; ++i) {
    // One offset of at most 2.5 for all three channels, added after the flowers so that it covers
    // them too.
    const double g = 5 * (held_out_hash(uint32_t(i), 9, seed) - 0.5);
    for (int c = 0; c < 3; ++c) rgb[i * 3 + c] += g;
  }
  return opaque(std::move(rgb), w, h, seed, 1.0);
}

RgbaImage dark_gradient(uint32_t w, uint32_t h, uint32_t seed) {
  std::vector<double> rgb(size_t{w} * h * 3);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const double fx = double(x) / w, fy = double(y) / h;
      const double t = 0.6 * fx + 0.4 * fy;
      const double d = std::hypot(fx - 0.7, (fy - 0.3) * 0.8);
      // The floor at 0 comes before squaring, or far corners would brighten again. The glow ends
      // at d = 0.625, and its centre comes to about (52, 25, 87).
      const double glow = std::pow(std::max(0.0, 1 - d * 1.6), 2);
      double* p = &rgb[(size_t{y} * w + x) * 3];
      p[0] = 6 + 22 * t + 34 * glow;
      p[1] = 8 + 9 * t + 12 * glow;
      p[2] = 18 + 38 * t + 48 * glow;
    }
  return opaque(std::move(rgb), w, h, seed, 1.0);
}

RgbaImage terminal_screenshot(uint32_t w, uint32_t h, uint32_t seed) {
  constexpr uint32_t kCellW = 9, kCellH = 18, kGlyphW = 7, kGlyphH = 12, kGlyphs = 64, kTitle = 30;
  static constexpr double kInk[6][3] = {{204, 204, 204}, {80, 250, 123}, {139, 233, 253},
                                        {255, 121, 198}, {241, 250, 140}, {189, 147, 249}};
  const double ground[3] = {30, 30, 36};
  // Each glyph: three strokes, 1.3 pixels wide with soft edges, as coverage.
  std::vector<std::array<double, kGlyphW * kGlyphH>> glyphs(kGlyphs);
  for (uint32_t g = 0; g < kGlyphs; ++g) {
    auto& m = glyphs[g];
    m.fill(0);
    for (uint32_t s = 0; s < 3; ++s) {
      const double x0 = held_out_hash(g, s, seed) * 6, y0 = 1 + held_out_hash(g, s + 10, seed) * 10;
      const double x1 = held_out_hash(g, s + 20, seed) * 6, y1 = 1 + held_out_hash(g, s + 30, seed) * 10;
      for (int t = 0; t < 20; ++t) {
        // The longest stroke is about 11.7 pixels, so 20 samples lie at most 0.62 apart and their
        // discs merge into a line. Taking the maximum, not the sum, keeps overlaps from thickening
        // it.
        const double fx = x0 + (x1 - x0) * t / 19, fy = y0 + (y1 - y0) * t / 19;
        for (uint32_t yy = 0; yy < kGlyphH; ++yy)
          for (uint32_t xx = 0; xx < kGlyphW; ++xx)
            m[yy * kGlyphW + xx] = std::max(m[yy * kGlyphW + xx],
                                            std::clamp(1.3 - std::hypot(xx - fx, yy - fy), 0.0, 1.0));
      }
    }
  }
  Bits8 px(size_t{w} * h * 4, 255);
  // Blends against the fixed ground colour, not the pixel already there, and checks no bounds:
  // callers must stay inside the picture.
  auto put = [&](uint32_t x, uint32_t y, const double* c, double a) {
    uint8_t* p = &px[(size_t{y} * w + x) * 4];
    for (int k = 0; k < 3; ++k) p[k] = to8(ground[k] * (1 - a) + c[k] * a);
  };
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const double bar[3] = {52.0 + y / 3.0, 52.0 + y / 3.0, 58.0 + y / 3.0};
      put(x, y, y < kTitle ? bar : ground, 1.0);
    }
  // One column is held back for the left margin of 4. At w = 1280 this gives 141 columns, and the
  // last glyph ends at x = 1270.
  const uint32_t columns = w / kCellW - 1;
  for (uint32_t line = 0; (line + 1) * kCellH + kTitle <= h; ++line) {
    const bool prompt = held_out_hash(line, 0, seed) < 0.3;
    const auto length = uint32_t(held_out_hash(line, 1, seed) * columns * (prompt ? 0.5 : 1.0));
    uint32_t ink = prompt ? 1 : uint32_t(held_out_hash(line, 2, seed) * 6) % 6;
    for (uint32_t col = 0; col < length; ++col) {
      // The prompt's first 12 columns are green and the rest light grey. On other lines a new
      // colour lasts until the next draw below 0.08, and it can change on a space, as this runs
      // before the skip.
      if (prompt && col == 12) ink = 0;
      else if (!prompt && held_out_hash(line, col + 100, seed) < 0.08) ink = uint32_t(held_out_hash(line, col, seed + 5) * 6) % 6;
      if (held_out_hash(line, col + 5000, seed) < 0.17) continue;  // a space
      const auto& glyph = glyphs[uint32_t(held_out_hash(line, col + 9000, seed) * kGlyphs) % kGlyphs];
      for (uint32_t yy = 0; yy < kGlyphH; ++yy)
        for (uint32_t xx = 0; xx < kGlyphW; ++xx)
          if (const double a = glyph[yy * kGlyphW + xx]; a > 0)
            put(4 + col * kCellW + xx, kTitle + line * kCellH + 3 + yy, kInk[ink], a);
    }
  }
  return RgbaImage{std::move(px), w, h, false};
}

}  // namespace qm::bench
