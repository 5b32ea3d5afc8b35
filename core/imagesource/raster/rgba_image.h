// Decoded pixels shared by the image engine, the metric and the document engines: RGBA with
// straight alpha, rows from the top, 8- or 16-bit samples (16-bit in the machine's byte order,
// full range). A record owns its buffer and is moved between stages, never shared.
#pragma once

#include <cstdint>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/size_caps.h"

namespace qm {

using Bits8 = std::vector<uint8_t>;
using Bits16 = std::vector<uint16_t>;
using RgbaPixels = std::variant<Bits8, Bits16>;

struct RgbaImage {
  RgbaPixels pixels;  // width × height × 4 samples, R G B A
  uint32_t width = 0;
  uint32_t height = 0;
  bool grey = false;  // the source held only grey samples; the samples are full RGBA anyway

  bool sixteen_bit() const { return std::holds_alternative<Bits16>(pixels); }
  const Bits8* bits8() const { return std::get_if<Bits8>(&pixels); }
  const Bits16* bits16() const { return std::get_if<Bits16>(&pixels); }
};

// One full canvas of an animation, 8-bit RGBA.
struct AnimationFrame {
  std::vector<uint8_t> pixels;  // width × height × 4 bytes of the animation's canvas
  uint32_t delay_ms = 0;
};

struct Animation {
  std::vector<AnimationFrame> frames;  // display order
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t loop_count = 0;  // 0 = forever
};

// Every decoder's size check before it allocates: a zero side fails with "image has no pixels",
// more than 400,000,000 pixels with "image too large (W×H)"; both "engine_failed".
Status check_dimensions(uint32_t width, uint32_t height);

// 8-bit samples in the same order: 16-bit v becomes (v × 255 + 32767) / 65535.
std::vector<uint8_t> pixels_to_8bit(const RgbaImage& image);

// 16-bit samples in the same order: 8-bit samples × 257, 16-bit copied.
std::vector<uint16_t> to_rgba16(const RgbaImage& image);

// The rectangle clamped to the image (a start outside gives a side of 0); same kind and grey.
RgbaImage crop_region(const RgbaImage& image, uint32_t x, uint32_t y, uint32_t width,
                      uint32_t height);

// Same size and the same samples once both are widened to 16 bits, alpha included.
bool pixels_identical(const RgbaImage& a, const RgbaImage& b);

// True when some pixel's alpha is below full (255 or 65535); stops at the first.
bool has_translucent_pixel(const RgbaImage& image);

}  // namespace qm
