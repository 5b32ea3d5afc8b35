// Animated PNG files put together chunk by chunk: each frame's zlib stream is taken from a PNG
// libpng wrote of the frame's region.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/image/metadata/png_chunks.h"
#include "support/png_bytes.h"

namespace qm::test {

struct ApngFrameSpec {
  uint32_t x = 0, y = 0, width = 0, height = 0;
  std::vector<uint8_t> rgba;  // width × height × 4
  uint16_t delay_num = 1, delay_den = 10;
  uint8_t dispose = 0, blend = 0;
};

inline std::string apng_be32(uint32_t v) {
  return {char(v >> 24), char((v >> 16) & 0xFF), char((v >> 8) & 0xFF), char(v & 0xFF)};
}
inline std::string apng_be16(uint16_t v) { return {char(v >> 8), char(v & 0xFF)}; }

// The IDAT data of an RGBA PNG of the region.
inline std::string region_stream(const ApngFrameSpec& f) {
  const auto chunks = read_png_chunks(rgba_png(f.width, f.height, f.rgba));
  std::string data;
  for (const PngChunk& c : *chunks)
    if (c.type == "IDAT") data += c.data;
  return data;
}

// Frame 0 is the default image (its fcTL comes before IDAT) unless `hidden_default` is given,
// which becomes an IDAT image outside the animation.
inline std::string make_apng(uint32_t width, uint32_t height, const std::vector<ApngFrameSpec>& frames,
                             const std::vector<uint8_t>* hidden_default = nullptr) {
  std::vector<PngChunk> out;
  const auto ihdr = read_png_chunks(rgba_png(width, height, std::vector<uint8_t>(size_t{width} * height * 4)));
  out.push_back(PngChunk{"IHDR", ihdr->front().data, {}});
  out.push_back(PngChunk{"acTL", apng_be32(uint32_t(frames.size())) + apng_be32(0), {}});
  uint32_t sequence = 0;
  auto fctl = [&](const ApngFrameSpec& f) {
    return PngChunk{"fcTL",
                    apng_be32(sequence++) + apng_be32(f.width) + apng_be32(f.height) + apng_be32(f.x) +
                        apng_be32(f.y) + apng_be16(f.delay_num) + apng_be16(f.delay_den) +
                        std::string(1, char(f.dispose)) + std::string(1, char(f.blend)),
                    {}};
  };
  size_t first = 0;
  if (hidden_default) {
    ApngFrameSpec d{0, 0, width, height, *hidden_default};
    out.push_back(PngChunk{"IDAT", region_stream(d), {}});
  } else {
    out.push_back(fctl(frames[0]));
    out.push_back(PngChunk{"IDAT", region_stream(frames[0]), {}});
    first = 1;
  }
  for (size_t i = first; i < frames.size(); ++i) {
    out.push_back(fctl(frames[i]));
    out.push_back(PngChunk{"fdAT", apng_be32(sequence++) + region_stream(frames[i]), {}});
  }
  out.push_back(PngChunk{"IEND", {}, {}});
  return write_png_chunks(out);
}

inline std::vector<uint8_t> solid(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  std::vector<uint8_t> px(size_t{w} * h * 4);
  for (size_t i = 0; i < px.size(); i += 4) px[i] = r, px[i + 1] = g, px[i + 2] = b, px[i + 3] = a;
  return px;
}

}  // namespace qm::test
