// GIF files for the GIF path's tests, written through giflib: a global palette, images placed
// anywhere on the screen with their own delay, disposal and transparent index, and an optional
// looping extension.
#pragma once

#include <gif_lib.h>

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

inline std::string make_test_gif(int width, int height, const std::vector<GifImageSpec>& images,
                                 std::optional<int> loop_repeats = std::nullopt) {
  std::string out;
  int error = 0;
  GifFileType* gif = EGifOpen(&out, [](GifFileType* g, const GifByteType* data, int n) {
    static_cast<std::string*>(g->UserData)->append(reinterpret_cast<const char*>(data), n);
    return n;
  }, &error);
  if (!gif) throw std::runtime_error("gif open");
  GifColorType colours[4];
  for (int i = 0; i < 4; ++i) colours[i] = {kGifPalette[i][0], kGifPalette[i][1], kGifPalette[i][2]};
  ColorMapObject* map = GifMakeMapObject(4, colours);
  EGifSetGifVersion(gif, true);
  EGifPutScreenDesc(gif, width, height, 2, 0, map);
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

// A screen of w × h with `frames` images of a grainy ramp (a smooth palette of 64 colours) and a
// block that moves, 10 cs each: frames gifsicle can crop, and grain its lossy mode can smooth.
inline std::string make_banded_gif(int w, int h, int frames) {
  std::string out;
  int error = 0;
  GifFileType* gif = EGifOpen(&out, [](GifFileType* g, const GifByteType* data, int n) {
    static_cast<std::string*>(g->UserData)->append(reinterpret_cast<const char*>(data), n);
    return n;
  }, &error);
  if (!gif) throw std::runtime_error("gif open");
  GifColorType colours[64];
  for (int i = 0; i < 64; ++i)
    colours[i] = {GifByteType(i * 4), GifByteType(255 - i * 3), GifByteType(96 + i)};
  ColorMapObject* map = GifMakeMapObject(64, colours);
  EGifSetGifVersion(gif, true);
  EGifPutScreenDesc(gif, w, h, 6, 0, map);
  for (int f = 0; f < frames; ++f) {
    uint32_t seed = 7;  // the same grain on every frame
    GraphicsControlBlock gcb{};
    gcb.DelayTime = 10;
    gcb.TransparentColor = NO_TRANSPARENT_COLOR;
    GifByteType ext[4];
    EGifGCBToExtension(&gcb, ext);
    EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, ext);
    EGifPutImageDesc(gif, 0, 0, w, h, false, nullptr);
    std::vector<GifPixelType> row(static_cast<size_t>(w));
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        seed = seed * 1103515245u + 12345u;
        // A smooth ramp with slight grain; a block that moves from frame to frame.
        const bool block = x / 16 == f % (w / 16) && y < h / 3;
        row[x] = GifPixelType(block ? 63 : (x * 48 / w + y * 8 / h + (seed >> 16) % 3) % 64);
      }
      EGifPutLine(gif, row.data(), w);
    }
  }
  GifFreeMapObject(map);
  EGifCloseFile(gif, &error);
  return out;
}

}  // namespace qm::test
