#include "engine/image/jpeg/looks_like_graphics.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <unordered_set>

namespace qm {

namespace {

constexpr uint64_t kSampleBudget = 200'000;
constexpr float kSharpStep = 60.0f;
constexpr double kSharpShare = 0.02;

float chroma_b(const uint8_t* p) {
  return -0.1687f * float(p[0]) - 0.3313f * float(p[1]) + 0.5f * float(p[2]);
}
float chroma_r(const uint8_t* p) {
  return 0.5f * float(p[0]) - 0.4187f * float(p[1]) - 0.0813f * float(p[2]);
}

}  // namespace

bool looks_like_graphics(const RgbaImage& image) {
  if (image.width < 4 || image.height < 4) return true;
  Bits8 converted;
  const Bits8* samples = image.bits8();
  if (!samples) {
    converted = pixels_to_8bit(image);
    samples = &converted;
  }
  const uint64_t n = uint64_t{image.width} * image.height;
  if (samples->size() < n * 4) return true;  // malformed record: nothing to judge
  const uint64_t step = std::max<uint64_t>(1, n / kSampleBudget);

  std::unordered_set<uint32_t> colours;
  uint64_t pairs = 0, sharp = 0;
  const uint8_t* data = samples->data();
  for (uint64_t i = 0; i + 2 <= n; i += step) {
    const uint8_t* p = data + i * 4;
    colours.insert(uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2]);
    if (i % image.width == image.width - 1) continue;  // last column: no right neighbour
    const uint8_t* q = p + 4;
    const float d = std::fabs(chroma_b(q) - chroma_b(p)) + std::fabs(chroma_r(q) - chroma_r(p));
    ++pairs;
    if (d > kSharpStep) ++sharp;
  }

  const uint64_t threshold = std::min<uint64_t>(256, std::max<uint64_t>(16, (n / step) / 4));
  if (colours.size() < threshold) return true;
  return pairs > 0 && double(sharp) / double(pairs) > kSharpShare;
}

bool looks_like_flat_drawing(const RgbaImage& image) {
  const uint64_t n = uint64_t{image.width} * image.height;
  if (image.width < 2 || n == 0) return false;
  Bits8 converted;
  const Bits8* samples = image.bits8();
  if (!samples) {
    converted = pixels_to_8bit(image);
    samples = &converted;
  }
  if (samples->size() < n * 4) return false;
  const uint64_t step = std::max<uint64_t>(1, n / kSampleBudget);
  uint64_t pairs = 0, flat = 0;
  const uint8_t* data = samples->data();
  for (uint64_t i = 0; i + 2 <= n; i += step) {
    if (i % image.width == image.width - 1) continue;
    const uint8_t* p = data + i * 4;
    ++pairs;
    flat += p[0] == p[4] && p[1] == p[5] && p[2] == p[6];
  }
  return pairs > 0 && double(flat) >= kFlatDrawingShare * double(pairs);
}

}  // namespace qm
