// GIF files for the GIF path's tests, written through giflib: a global palette, images placed
// anywhere on the screen with their own delay, disposal and transparent index, and an optional
// looping extension.
#pragma once

#include <gif_lib.h>

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qm::test {

// Palette of the test GIFs: 0 black, 1 red, 2 green, 3 blue.
inline constexpr uint8_t kGifPalette[4][3] = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};

struct GifImageSpec {
  int left = 0, top = 0, width = 1, height = 1;
  std::vector<uint8_t> indices;  // width × height; empty = all `fill`
  uint8_t fill = 1;
  int delay_cs = 10;
  int disposal = 0;
  int transparent = NO_TRANSPARENT_COLOR;
  bool control = true;  // write a graphic control extension
};

inline GifImageSpec gif_rect(int left, int top, int width, int height, uint8_t fill = 1, int disposal = 0) {
  GifImageSpec s;
  s.left = left, s.top = top, s.width = width, s.height = height, s.fill = fill, s.disposal = disposal;
  return s;
}

// A GIF of a w × h screen with `palette` (2, 4, … 256 colours) as its global colour table.
inline std::string write_gif(int width, int height, const std::vector<std::array<uint8_t, 3>>& palette,
                             const std::vector<GifImageSpec>& images,
                             std::optional<int> loop_repeats = std::nullopt) {
  std::string out;
  int error = 0;
  GifFileType* gif = EGifOpen(&out, [](GifFileType* g, const GifByteType* data, int n) {
    static_cast<std::string*>(g->UserData)->append(reinterpret_cast<const char*>(data), n);
    return n;
  }, &error);
  if (!gif) throw std::runtime_error("gif open");
  std::vector<GifColorType> colours;
  for (const auto& c : palette) colours.push_back({c[0], c[1], c[2]});
  ColorMapObject* map = GifMakeMapObject(int(colours.size()), colours.data());
  int bits = 1;
  while ((size_t{1} << bits) < colours.size()) ++bits;
  EGifSetGifVersion(gif, true);
  EGifPutScreenDesc(gif, width, height, bits, 0, map);
  if (loop_repeats) {
    const GifByteType app[] = {'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0'};
    const GifByteType sub[] = {1, GifByteType(*loop_repeats & 0xff), GifByteType(*loop_repeats >> 8)};
    EGifPutExtensionLeader(gif, APPLICATION_EXT_FUNC_CODE);
    EGifPutExtensionBlock(gif, sizeof app, app);
    EGifPutExtensionBlock(gif, sizeof sub, sub);
    EGifPutExtensionTrailer(gif);
  }
  for (const GifImageSpec& s : images) {
    if (s.control) {
      GraphicsControlBlock gcb{};
      gcb.DelayTime = s.delay_cs;
      gcb.DisposalMode = s.disposal;
      gcb.TransparentColor = s.transparent;
      GifByteType ext[4];
      EGifGCBToExtension(&gcb, ext);
      EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, ext);
    }
    EGifPutImageDesc(gif, s.left, s.top, s.width, s.height, false, nullptr);
    std::vector<GifPixelType> row(static_cast<size_t>(s.width));
    for (int y = 0; y < s.height; ++y) {
      for (int x = 0; x < s.width; ++x)
        row[x] = s.indices.empty() ? s.fill : s.indices[static_cast<size_t>(y) * s.width + x];
      EGifPutLine(gif, row.data(), s.width);
    }
  }
  GifFreeMapObject(map);
  EGifCloseFile(gif, &error);
  return out;
}

// A GIF of the four-colour test palette.
inline std::string make_test_gif(int width, int height, const std::vector<GifImageSpec>& images,
                                 std::optional<int> loop_repeats = std::nullopt) {
  std::vector<std::array<uint8_t, 3>> palette;
  for (const auto& c : kGifPalette) palette.push_back({c[0], c[1], c[2]});
  return write_gif(width, height, palette, images, loop_repeats);
}

// A screen of w × h with `frames` images of a grainy ramp (a smooth palette of 64 colours) and a
// block that moves, 10 cs each: frames gifsicle can crop, and grain its lossy mode can smooth.
inline std::string make_banded_gif(int w, int h, int frames) {
  std::vector<std::array<uint8_t, 3>> palette;
  for (int i = 0; i < 64; ++i)
    palette.push_back({uint8_t(i * 4), uint8_t(255 - i * 3), uint8_t(96 + i)});
  std::vector<GifImageSpec> images;
  for (int f = 0; f < frames; ++f) {
    GifImageSpec s = gif_rect(0, 0, w, h);
    s.indices.resize(size_t(w) * h);
    uint32_t seed = 7;  // the same grain on every frame
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        seed = seed * 1103515245u + 12345u;
        // A smooth ramp with slight grain; a block that moves from frame to frame.
        const bool block = x / 16 == f % (w / 16) && y < h / 3;
        s.indices[size_t(y) * w + x] = uint8_t(block ? 63 : (x * 48 / w + y * 8 / h + (seed >> 16) % 3) % 64);
      }
    images.push_back(std::move(s));
  }
  return write_gif(w, h, palette, images);
}

}  // namespace qm::test
