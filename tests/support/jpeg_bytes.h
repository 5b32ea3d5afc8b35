// JPEG sources for the JPEG path's tests, written straight through libjpeg like a camera's
// (mozjpeg's plain profile: sequential, standard tables): RGB, grey or CMYK, extra marker
// segments after the header, with or without an Adobe marker.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "imagesource/raster/rgba_image.h"
#include "support/plain_jpeg.h"

namespace qm::test {

enum class JpegSpace { rgb, grey, cmyk };

struct JpegSpec {
  uint32_t width = 64, height = 48;
  JpegSpace space = JpegSpace::rgb;
  int quality = 92;
  bool adobe = true;  // CMYK: write the Adobe marker (libjpeg's default)
  std::vector<std::pair<int, std::string>> segments = {};  // marker code, payload
};

// A smooth photo-like picture with mild deterministic texture: thousands of colours, no hard
// chroma edges.
inline void photo_pixel(uint32_t x, uint32_t y, uint8_t* p) {
  const uint32_t h = (x * 2654435761u) ^ (y * 2246822519u);
  const int grain = int((h >> 13) % 9) - 4;
  auto clamp = [](double v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); };
  p[0] = clamp(128 + 90 * std::sin(x * 0.021 + y * 0.004) + grain);
  p[1] = clamp(120 + 80 * std::sin(y * 0.017 + 1.0) + grain);
  p[2] = clamp(100 + 70 * std::cos((x + y) * 0.012) + grain);
}

// A `width` x `height` picture of photo_pixel, as packed RGB.
inline std::vector<uint8_t> photo_rgb(uint32_t width, uint32_t height) {
  std::vector<uint8_t> rgb(size_t{width} * height * 3);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t px[4];
      photo_pixel(x, y, px);
      std::memcpy(&rgb[(size_t{y} * width + x) * 3], px, 3);
    }
  return rgb;
}

inline std::string make_test_jpeg(const JpegSpec& spec) {
  const int components = spec.space == JpegSpace::grey ? 1 : spec.space == JpegSpace::cmyk ? 4 : 3;
  const J_COLOR_SPACE space = spec.space == JpegSpace::grey ? JCS_GRAYSCALE
                              : spec.space == JpegSpace::cmyk ? JCS_CMYK
                                                              : JCS_RGB;
  std::vector<uint8_t> samples(size_t{spec.width} * spec.height * components);
  for (uint32_t y = 0; y < spec.height; ++y)
    for (uint32_t x = 0; x < spec.width; ++x) {
      uint8_t px[4];
      photo_pixel(x, y, px);
      px[3] = uint8_t((x + y) % 256);
      for (int k = 0; k < components; ++k)
        samples[(size_t{y} * spec.width + x) * components + k] = px[k];
    }
  PlainJpegOptions o;
  o.quality = spec.quality;
  o.adobe = spec.adobe;
  o.segments = spec.segments;
  return plain_jpeg(samples.data(), spec.width, spec.height, components, space, o);
}

// Every marker segment before the first scan: (marker byte, payload).
inline std::vector<std::pair<uint8_t, std::string>> jpeg_segments_of(const std::string& jpeg) {
  std::vector<std::pair<uint8_t, std::string>> out;
  size_t off = 2;
  while (off + 4 <= jpeg.size() && uint8_t(jpeg[off]) == 0xFF) {
    const uint8_t marker = uint8_t(jpeg[off + 1]);
    if (marker == 0xDA || marker == 0xD9) break;
    const size_t len = size_t(uint8_t(jpeg[off + 2])) << 8 | uint8_t(jpeg[off + 3]);
    out.emplace_back(marker, jpeg.substr(off + 4, len - 2));
    off += 2 + len;
  }
  return out;
}

}  // namespace qm::test
