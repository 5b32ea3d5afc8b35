/*
 * Checks image sizes and converts, crops and compares samples of either kind. The helpers choose
 * their path from the variant: a null bits8() means bits16() is set, and the reverse. Conversions
 * and crops return new buffers and leave the input untouched. crop_region relies on width and
 * height describing the buffer exactly.
 */
#include "imagesource/raster/rgba_image.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <string>

namespace qm {

Status check_dimensions(uint32_t width, uint32_t height) {
  if (width == 0 || height == 0) return core_error(ErrorCode::engine_failed, "image has no pixels");
  // Widened to 64 bits first; in 32 bits 65536 × 65536 would wrap to 0 and pass.
  if (uint64_t{width} * height > kMaxImagePixels)
    return core_error(ErrorCode::engine_failed, "image too large (" + std::to_string(width) + "\u00d7" +
                                           std::to_string(height) + ")");
  return {};
}

std::vector<uint8_t> pixels_to_8bit(const RgbaImage& image) {
  if (const auto* p = image.bits8()) return *p;
  const auto& src = *image.bits16();
  std::vector<uint8_t> out(src.size());
  // Adding 32767 rounds to nearest: 128 gives 65407 / 65535 = 0, while 129 gives 65662 / 65535 =
  // 1. The largest sum, 16744192, fits in 32 bits.
  for (size_t i = 0; i < src.size(); ++i)
    out[i] = static_cast<uint8_t>((uint32_t{src[i]} * 255 + 32767) / 65535);
  return out;
}

std::vector<uint16_t> to_rgba16(const RgbaImage& image) {
  if (const auto* p = image.bits16()) return *p;
  const auto& src = *image.bits8();
  std::vector<uint16_t> out(src.size());
  // 257 is 65535 / 255, so 255 becomes exactly 65535, and pixels_to_8bit turns each widened value
  // back into the one it came from.
  for (size_t i = 0; i < src.size(); ++i) out[i] = static_cast<uint16_t>(src[i] * 257u);
  return out;
}

namespace {

template <class T>
std::vector<T> crop_samples(const std::vector<T>& src, uint32_t stride_px, uint32_t x, uint32_t y,
                            uint32_t w, uint32_t h) {
  std::vector<T> out(size_t{w} * h * 4);
  for (uint32_t row = 0; row < h; ++row) {
    const T* from = src.data() + ((size_t{y} + row) * stride_px + x) * 4;
    std::copy(from, from + size_t{w} * 4, out.data() + size_t{row} * w * 4);
  }
  return out;
}

}  // namespace

RgbaImage crop_region(const RgbaImage& image, uint32_t x, uint32_t y, uint32_t width,
                      uint32_t height) {
  RgbaImage out;
  // Testing x first keeps image.width - x from wrapping, and comparing lengths avoids the sum x +
  // width, which could overflow. With image.width 100, x 90 and width 20 the result is 10 wide.
  out.width = x < image.width ? std::min(width, image.width - x) : 0;
  out.height = y < image.height ? std::min(height, image.height - y) : 0;
  out.grey = image.grey;
  if (const auto* p = image.bits8())
    out.pixels = crop_samples(*p, image.width, x, y, out.width, out.height);
  else
    out.pixels = crop_samples(*image.bits16(), image.width, x, y, out.width, out.height);
  return out;
}

bool pixels_identical(const RgbaImage& a, const RgbaImage& b) {
  if (a.width != b.width || a.height != b.height) return false;
  if (a.bits8() && b.bits8()) return *a.bits8() == *b.bits8();
  if (a.bits16() && b.bits16()) return *a.bits16() == *b.bits16();
  return to_rgba16(a) == to_rgba16(b);
}

namespace {

// Whether any pixel of `samples` (RGBA) has alpha under the full value: runs of whole pixels,
// read as words, are ANDed together without a branch (the compiler vectorises that), and a run
// whose alpha is not all full ends the scan. `Word` holds one pixel, alpha in its top sample
// (little-endian).
template <class T, class Word>
bool any_alpha_under(const std::vector<T>& samples) {
  constexpr T full = std::numeric_limits<T>::max();
  constexpr size_t kRun = 256;  // pixels
  constexpr int shift = 3 * 8 * sizeof(T);
  static_assert(sizeof(Word) == 4 * sizeof(T));
  const T* s = samples.data();
  const size_t pixels = samples.size() / 4;
  size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    for (; i + kRun <= pixels; i += kRun) {
      Word all = ~Word{0};
      for (size_t k = 0; k < kRun; ++k) {
        Word w;
        std::memcpy(&w, s + (i + k) * 4, sizeof w);
        all &= w;
      }
      // An alpha below full has at least one zero bit, and AND keeps that zero, so the top sample
      // stays full only if all 256 alphas were.
      if (T(all >> shift) != full) return true;
    }
  }
  // Takes the pixels left over after the last whole run, 232 of 1000, or the entire image on a
  // big-endian machine.
  for (; i < pixels; ++i)
    if (s[i * 4 + 3] != full) return true;
  return false;
}

}  // namespace

bool has_translucent_pixel(const RgbaImage& image) {
  if (const auto* p = image.bits8()) return any_alpha_under<uint8_t, uint32_t>(*p);
  return any_alpha_under<uint16_t, uint64_t>(*image.bits16());
}

}  // namespace qm
