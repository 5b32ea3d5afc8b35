// Generated WebP files for the WebP path's tests: stills and animations of the pictures in
// png_images.h, made with our own encoders.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/image/webp/webp_codec.h"
#include "support/png_images.h"

namespace qm::test {

inline std::string webp_still(uint32_t w, uint32_t h, const std::vector<uint8_t>& px, bool lossless,
                              float quality = 80.0f) {
  const RgbaImage image = rgba8_image(w, h, px);
  auto bytes = encode_webp_still(image,
                                 lossless ? WebPEncodeSettings::lossless_level(6)
                                          : WebPEncodeSettings::lossy(quality, 4),
                                 {});
  return bytes.ok() ? *bytes : std::string();
}

// Frames of photo_like shifted by a few pixels each, so no two are equal.
inline Animation moving_photo(uint32_t w, uint32_t h, int frames, uint32_t delay_ms = 80) {
  Animation a;
  a.width = w;
  a.height = h;
  const std::vector<uint8_t> base = photo_like(w + 4 * frames, h);
  for (int f = 0; f < frames; ++f) {
    AnimationFrame frame;
    frame.delay_ms = delay_ms;
    frame.pixels.resize(size_t{w} * h * 4);
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x)
        for (int c = 0; c < 4; ++c)
          frame.pixels[(size_t{y} * w + x) * 4 + c] = base[(size_t{y} * (w + 4 * frames) + x + 4 * f) * 4 + c];
    a.frames.push_back(std::move(frame));
  }
  return a;
}

inline std::string webp_animation(const Animation& a, bool lossless, float quality = 90.0f) {
  auto bytes = encode_webp_animation(
      a, lossless ? WebPEncodeSettings::lossless_level(6) : WebPEncodeSettings::lossy(quality, 4), {});
  return bytes.ok() ? *bytes : std::string();
}

}  // namespace qm::test
