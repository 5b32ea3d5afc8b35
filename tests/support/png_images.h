// Generated pictures for the PNG path's tests: flat graphics, noisy photo-like pictures and
// PNG files of them.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "support/png_bytes.h"
#include "imagesource/raster/rgba_image.h"

namespace qm::test {

// Four flat colour blocks.
inline std::vector<uint8_t> flat_graphic(uint32_t w, uint32_t h) {
  std::vector<uint8_t> px(size_t{w} * h * 4);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = &px[(size_t{y} * w + x) * 4];
      const int block = (x * 2 / w) + 2 * (y * 2 / h);
      static const uint8_t colours[4][3] = {{230, 40, 40}, {40, 200, 60}, {30, 60, 220}, {250, 250, 250}};
      p[0] = colours[block][0], p[1] = colours[block][1], p[2] = colours[block][2], p[3] = 255;
    }
  return px;
}

// Blocks of 4 × 4 pixels in eight colours, placed at random: a detailed drawing of few colours.
inline std::vector<uint8_t> blocky_graphic(uint32_t w, uint32_t h) {
  static const uint8_t colours[8][3] = {{230, 40, 40}, {40, 200, 60}, {30, 60, 220}, {250, 250, 250},
                                        {0, 0, 0}, {250, 200, 0}, {120, 0, 160}, {0, 160, 160}};
  std::vector<uint8_t> px(size_t{w} * h * 4);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint32_t k = (x / 4) * 0x9E3779B9u ^ (y / 4) * 0x85EBCA6Bu;
      k = (k ^ (k >> 15)) * 0x2C1B3C6Du;
      const uint8_t* c = colours[(k >> 20) % 8];
      uint8_t* p = &px[(size_t{y} * w + x) * 4];
      p[0] = c[0], p[1] = c[1], p[2] = c[2], p[3] = 255;
    }
  return px;
}

// Smooth gradients with deterministic noise: many colours, photo-like.
inline std::vector<uint8_t> photo_like(uint32_t w, uint32_t h, bool alpha = false) {
  std::vector<uint8_t> px(size_t{w} * h * 4);
  uint32_t seed = 12345;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      seed = seed * 1103515245u + 12345u;
      const int n = int((seed >> 16) % 9) - 4;
      uint8_t* p = &px[(size_t{y} * w + x) * 4];
      p[0] = uint8_t(std::clamp(int(x * 255 / w) + n, 0, 255));
      p[1] = uint8_t(std::clamp(int(y * 255 / h) + n, 0, 255));
      p[2] = uint8_t(std::clamp(int((x + y) * 127 / (w + h)) + 60 + n, 0, 255));
      p[3] = alpha ? uint8_t(std::clamp(int(x * 255 / w), 0, 255)) : 255;
    }
  return px;
}

// A grainy photo, like a high-ISO shot: sky-to-ground light, a soft round object, fine texture
// and strong per-pixel grain (±8) shared by the channels. Opaque RGBA.
inline std::vector<uint8_t> grainy_photo(uint32_t w, uint32_t h, uint32_t seed = 1) {
  std::vector<uint8_t> px(size_t{w} * h * 4);
  auto clamp8 = [](double v) { return uint8_t(std::clamp(v, 0.0, 255.0)); };
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint32_t n = (x * 2654435761u) ^ (y * 2246822519u) ^ (seed * 3266489917u);
      n ^= n >> 15;
      n *= 2246822519u;
      n ^= n >> 13;
      const double grain = double(int(n % 17) - 8);
      const double fx = double(x) / w, fy = double(y) / h;
      const double d = std::hypot(fx - 0.6, fy - 0.45);
      const double object = d < 0.22 ? 60 * (1 - d / 0.22) : 0;
      const double texture = 12 * std::sin(x * 0.31 + std::sin(y * 0.07) * 3) * fy;
      uint8_t* p = &px[(size_t{y} * w + x) * 4];
      p[0] = clamp8(70 + 120 * fy + object + texture + grain);
      p[1] = clamp8(110 + 60 * std::sin(fx * 3 + seed) + object * 0.5 + texture + grain);
      p[2] = clamp8(200 - 150 * fy + 20 * std::cos(fx * 7) + grain);
      p[3] = 255;
    }
  return px;
}

// A camera-like picture: light falling across the frame, fractal (1/f) texture at several scales,
// a sharp-edged object, and sensor noise of its own in each channel. RGBA, opaque unless
// `alpha`, where a soft vignette of coverage is added.
inline std::vector<uint8_t> natural_photo(uint32_t w, uint32_t h, uint32_t seed = 1,
                                          bool alpha = false) {
  auto hash = [seed](uint32_t x, uint32_t y, uint32_t k) {
    uint32_t n = x * 0x9E3779B1u ^ y * 0x85EBCA77u ^ (k + seed * 7919u) * 0xC2B2AE3Du;
    n = (n ^ (n >> 15)) * 0x2C1B3C6Du;
    n = (n ^ (n >> 12)) * 0x297A2D39u;
    return double((n ^ (n >> 15)) & 0xFFFF) / 65535.0;
  };
  // Smoothly interpolated lattice noise of cell size `cell`, in 0..1.
  auto value = [&](double x, double y, double cell, uint32_t k) {
    const double fx = x / cell, fy = y / cell;
    const auto x0 = uint32_t(fx), y0 = uint32_t(fy);
    double tx = fx - x0, ty = fy - y0;
    tx = tx * tx * (3 - 2 * tx);
    ty = ty * ty * (3 - 2 * ty);
    const double a = hash(x0, y0, k), b = hash(x0 + 1, y0, k);
    const double c = hash(x0, y0 + 1, k), d = hash(x0 + 1, y0 + 1, k);
    return (a + (b - a) * tx) * (1 - ty) + (c + (d - c) * tx) * ty;
  };
  std::vector<uint8_t> px(size_t{w} * h * 4);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      double texture = 0, amp = 1, cell = 64;
      for (int o = 0; o < 5; ++o, amp *= 0.55, cell /= 2) texture += amp * (value(x, y, cell, o) - 0.5);
      const double fx = double(x) / w, fy = double(y) / h;
      const double light = 60 + 120 * (1 - fy) * (0.6 + 0.4 * value(x, y, 160, 9));
      const bool object = std::hypot(fx - 0.62, fy - 0.55) < 0.18 + 0.03 * value(x, y, 24, 11);
      double rgb[3] = {light * 0.9 + 70 * texture, light + 60 * texture, light * 0.7 + 45 * texture};
      if (object) rgb[0] += 70, rgb[1] -= 20, rgb[2] -= 30;
      uint8_t* p = &px[(size_t{y} * w + x) * 4];
      for (int c = 0; c < 3; ++c) {
        // Sensor noise: a part every channel shares and a smaller part of its own.
        const double noise = 2.5 * (hash(x, y, 100) + hash(y, x, 200) - 1.0) +
                             1.5 * (hash(x, y, 300 + c) - 0.5);
        p[c] = uint8_t(std::clamp(rgb[c] + noise, 0.0, 255.0));
      }
      const double edge = std::min({fx, fy, 1 - fx, 1 - fy});
      p[3] = alpha ? uint8_t(std::clamp(edge * 8 * 255, 0.0, 255.0)) : 255;
    }
  return px;
}

// A scatter chart: light grid lines and black axes on white, and one small round mark per 1,000
// pixels in five colours, edges smoothed, some overlapping. Many colours from the marks' edges,
// most pixels equal to their neighbours.
inline std::vector<uint8_t> scatter_chart(uint32_t w, uint32_t h, uint32_t seed = 1) {
  std::vector<uint8_t> px(size_t{w} * h * 4, 255);
  auto blend = [&](int x, int y, const double rgb[3], double a) {
    if (x < 0 || y < 0 || x >= int(w) || y >= int(h) || a <= 0) return;
    uint8_t* p = &px[(size_t(y) * w + size_t(x)) * 4];
    for (int c = 0; c < 3; ++c) p[c] = uint8_t(std::lround(p[c] * (1 - a) + rgb[c] * a));
  };
  const double grid[3] = {225, 225, 225}, axis[3] = {20, 20, 20};
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      if (x % 40 == 20 || y % 40 == 20) blend(int(x), int(y), grid, 1.0);
      if (x == 12 || y == h - 12) blend(int(x), int(y), axis, 1.0);
    }
  static const double colours[5][3] = {{31, 119, 180}, {255, 127, 14}, {44, 160, 44}, {214, 39, 40}, {148, 103, 189}};
  uint32_t state = seed * 2654435761u + 1;
  auto next = [&state]() {
    state = state * 1664525u + 1013904223u;
    return double(state >> 8) / double(1u << 24);
  };
  const uint32_t marks = w * h / 1000;
  for (uint32_t i = 0; i < marks; ++i) {
    const double cx = 20 + next() * (w - 30), cy = 10 + next() * (h - 30);
    const double* rgb = colours[i % 5];
    for (int y = int(cy) - 5; y <= int(cy) + 5; ++y)
      for (int x = int(cx) - 5; x <= int(cx) + 5; ++x) {
        const double coverage = std::clamp(3.0 - std::hypot(x + 0.5 - cx, y + 0.5 - cy), 0.0, 1.0);
        blend(x, y, rgb, coverage);
      }
  }
  return px;
}

// A low-poly drawing: a jittered 6 × 4 grid of cells, each cut into two triangles filled with a
// slow linear gradient between two pastel colours. Most pixels equal their right neighbour.
inline std::vector<uint8_t> low_poly_drawing(uint32_t w, uint32_t h, uint32_t seed = 1) {
  auto hash = [seed](uint32_t x, uint32_t y, uint32_t k) {
    uint32_t n = x * 0x9E3779B1u ^ y * 0x85EBCA77u ^ (k + seed) * 0xC2B2AE3Du;
    n = (n ^ (n >> 15)) * 0x2C1B3C6Du;
    n = (n ^ (n >> 12)) * 0x297A2D39u;
    return double((n ^ (n >> 15)) & 0xFFFF) / 65535.0;
  };
  constexpr int nx = 6, ny = 4;
  double vx[ny + 1][nx + 1], vy[ny + 1][nx + 1];
  for (int j = 0; j <= ny; ++j)
    for (int i = 0; i <= nx; ++i) {
      const bool inner_x = i > 0 && i < nx, inner_y = j > 0 && j < ny;
      vx[j][i] = double(w) * i / nx + (inner_x ? (hash(i, j, 0) - 0.5) * 0.7 * w / nx : 0);
      vy[j][i] = double(h) * j / ny + (inner_y ? (hash(i, j, 9) - 0.5) * 0.7 * h / ny : 0);
    }
  auto side = [](double px, double py, double ax, double ay, double bx, double by) {
    return (bx - ax) * (py - ay) - (by - ay) * (px - ax);
  };
  std::vector<uint8_t> px(size_t{w} * h * 4, 255);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const double fx = x + 0.5, fy = y + 0.5;
      bool found = false;
      for (int j = 0; j < ny && !found; ++j)
        for (int i = 0; i < nx && !found; ++i)
          for (int k = 0; k < 2 && !found; ++k) {
            const double ax = vx[j][i], ay = vy[j][i], bx = k ? vx[j + 1][i + 1] : vx[j][i + 1],
                         by = k ? vy[j + 1][i + 1] : vy[j][i + 1], cx = k ? vx[j + 1][i] : vx[j + 1][i + 1],
                         cy = k ? vy[j + 1][i] : vy[j + 1][i + 1];
            const double e0 = side(fx, fy, ax, ay, bx, by), e1 = side(fx, fy, bx, by, cx, cy),
                         e2 = side(fx, fy, cx, cy, ax, ay);
            if (!((e0 >= 0 && e1 >= 0 && e2 >= 0) || (e0 <= 0 && e1 <= 0 && e2 <= 0))) continue;
            found = true;
            const uint32_t id = uint32_t((j * nx + i) * 2 + k);
            const double angle = 6.283 * hash(id, 7, 5);
            const double g = std::clamp(0.5 + ((fx - w / 2.0) * std::cos(angle) + (fy - h / 2.0) * std::sin(angle)) / w,
                                        0.0, 1.0);
            for (int c = 0; c < 3; ++c) {
              const double from = 130 + 120 * hash(id, uint32_t(c), 3), to = 130 + 120 * hash(id, uint32_t(c), 4);
              px[(size_t{y} * w + x) * 4 + c] = uint8_t(std::lround(from * (1 - g) + to * g));
            }
          }
    }
  return px;
}

// low_poly_drawing's triangles in pale colours (190 to 240) with gentle gradients, like pastel
// wallpapers: their blocks' means step by less than a grey level.
inline std::vector<uint8_t> pastel_low_poly(uint32_t w, uint32_t h, uint32_t seed = 1) {
  std::vector<uint8_t> px = low_poly_drawing(w, h, seed);
  for (size_t i = 0; i < px.size(); ++i)
    if (i % 4 != 3) px[i] = uint8_t(190 + (px[i] - 130) * 50 / 120);
  return px;
}

inline RgbaImage rgba8_image(uint32_t w, uint32_t h, std::vector<uint8_t> px) {
  RgbaImage img;
  img.pixels = std::move(px);
  img.width = w;
  img.height = h;
  return img;
}

// A 64 × 64 photo (smooth gradient with grain) holding a saturated red 16 × 16 patch on odd
// edges, which 4:2:0 chroma blurs at any quality.
inline RgbaImage photo_with_saturated_patch() {
  RgbaImage image{Bits8(64 * 64 * 4, 255), 64, 64, false};
  Bits8& px = std::get<Bits8>(image.pixels);
  uint32_t state = 7;
  for (uint32_t y = 0; y < 64; ++y)
    for (uint32_t x = 0; x < 64; ++x) {
      state = state * 1664525u + 1013904223u;
      const int grain = static_cast<int>(state >> 31);
      uint8_t* p = &px[(size_t{y} * 64 + x) * 4];
      p[0] = static_cast<uint8_t>(std::clamp(60 + int(x) * 2 + grain, 0, 255));
      p[1] = static_cast<uint8_t>(std::clamp(90 + int(y) + grain, 0, 255));
      p[2] = static_cast<uint8_t>(std::clamp(120 + int(x + y) / 2 + grain, 0, 255));
      if (x >= 21 && x < 37 && y >= 21 && y < 37) p[0] = 230, p[1] = 10, p[2] = 20;
    }
  return image;
}

// A 16-bit RGB PNG of photo_like's colours; `exact` keeps every sample a multiple of 257.
inline std::string rgb16_png(uint32_t w, uint32_t h, bool exact) {
  PngSpec s;
  s.width = w;
  s.height = h;
  s.colour_type = PNG_COLOR_TYPE_RGB;
  s.bit_depth = 16;
  const std::vector<uint8_t> px = photo_like(w, h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) {
        uint16_t v = uint16_t(px[(size_t{y} * w + x) * 4 + c] * 257);
        if (!exact && (x + c) % 3 == 0) v = uint16_t(v + 1);
        s.rows.push_back(uint8_t(v >> 8));
        s.rows.push_back(uint8_t(v));
      }
  return write_png(s);
}

}  // namespace qm::test
