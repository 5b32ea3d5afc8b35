// Generated WebP files for the WebP path's tests: stills and animations of the pictures in
// png_images.h, made with our own encoders; and a lossy AVIF sequence of an animation.
#pragma once

#include <avif/avif.h>

#include <algorithm>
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

// `frames` canvases of a camera-like picture panning a few pixels a frame.
inline Animation panning_photo(uint32_t w, uint32_t h, int frames) {
  Animation a;
  a.width = w;
  a.height = h;
  const uint32_t wide = w + 3 * uint32_t(frames);
  const std::vector<uint8_t> base = natural_photo(wide, h, 3);
  for (int f = 0; f < frames; ++f) {
    AnimationFrame frame{std::vector<uint8_t>(size_t{w} * h * 4), 100};
    for (uint32_t y = 0; y < h; ++y)
      std::copy_n(&base[(size_t{y} * wide + 3 * f) * 4], size_t{w} * 4, &frame.pixels[size_t{y} * w * 4]);
    a.frames.push_back(std::move(frame));
  }
  return a;
}

// A lossy AVIF sequence (4:2:0) of the frames through libavif; empty without an AV1 encoder.
inline std::string avif_sequence(const Animation& a, int quantizer) {
  if (!avifCodecName(AVIF_CODEC_CHOICE_AUTO, AVIF_CODEC_FLAG_CAN_ENCODE)) return {};
  avifEncoder* enc = avifEncoderCreate();
  enc->speed = AVIF_SPEED_FASTEST;
  // Constant quality: libaom's default rate control for sequences can trip an assertion of its own.
  const std::string level = std::to_string(quantizer);
  avifEncoderSetCodecSpecificOption(enc, "end-usage", "q");
  avifEncoderSetCodecSpecificOption(enc, "cq-level", level.c_str());
  enc->timescale = 1000;
  bool ok = true;
  for (const AnimationFrame& f : a.frames) {
    avifImage* image = avifImageCreate(a.width, a.height, 8, AVIF_PIXEL_FORMAT_YUV420);
    avifRGBImage rgb;
    avifRGBImageSetDefaults(&rgb, image);
    rgb.format = AVIF_RGB_FORMAT_RGBA;
    rgb.pixels = const_cast<uint8_t*>(f.pixels.data());
    rgb.rowBytes = a.width * 4;
    ok = ok && avifImageRGBToYUV(image, &rgb) == AVIF_RESULT_OK &&
         avifEncoderAddImage(enc, image, f.delay_ms, AVIF_ADD_IMAGE_FLAG_NONE) == AVIF_RESULT_OK;
    avifImageDestroy(image);
  }
  avifRWData data = AVIF_DATA_EMPTY;
  std::string out;
  if (ok && avifEncoderFinish(enc, &data) == AVIF_RESULT_OK)
    out.assign(reinterpret_cast<const char*>(data.data), data.size);
  avifRWDataFree(&data);
  avifEncoderDestroy(enc);
  return out;
}

}  // namespace qm::test
