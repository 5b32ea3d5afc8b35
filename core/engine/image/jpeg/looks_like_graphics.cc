/*
 * Judges a picture from evenly spread pixels, each compared with the pixel to its right.
 * visit_samples does the walking; each test passes it a callback that counts, then weighs the
 * counts against its threshold. Nothing is kept between calls, so each test walks the picture
 * anew.
 */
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

// The 128 that JPEG adds to chroma is left out, since only differences are used. The weights sum
// to zero, so a step from black to white counts as no chroma step.
float chroma_b(const uint8_t* p) {
  return -0.1687f * float(p[0]) - 0.3313f * float(p[1]) + 0.5f * float(p[2]);
}
float chroma_r(const uint8_t* p) {
  return 0.5f * float(p[0]) - 0.4187f * float(p[1]) - 0.0813f * float(p[2]);
}

// Hands `visit` about kSampleBudget evenly spaced pixels (8-bit RGBA) with the pixel to the right
// of each, or null at a row's end. False when the samples do not cover the image (a malformed
// record: nothing to judge).
template <class Visit>
bool visit_samples(const RgbaImage& image, Visit&& visit) {
  Bits8 converted;
  const Bits8* samples = image.bits8();
  if (!samples) {
    converted = pixels_to_8bit(image);
    samples = &converted;
  }
  const uint64_t n = uint64_t{image.width} * image.height;
  if (samples->size() < n * 4) return false;
  // Rounds down: 12,000,000 pixels give step 60 and 200,000 samples, but 399,999 give step 1 and
  // nearly twice the budget.
  const uint64_t step = std::max<uint64_t>(1, n / kSampleBudget);
  const uint8_t* data = samples->data();
  // Stops short of the last pixel, which has no right neighbour. With no pixels the body never
  // runs, so a zero width is never a divisor.
  for (uint64_t i = 0; i + 2 <= n; i += step) {
    const uint8_t* p = data + i * 4;
    visit(p, i % image.width == image.width - 1 ? nullptr : p + 4);
  }
  return true;
}

}  // namespace

bool looks_like_graphics(const RgbaImage& image) {
  if (image.width < 4 || image.height < 4) return true;
  std::unordered_set<uint32_t> colours;
  uint64_t pairs = 0, sharp = 0;
  const bool read = visit_samples(image, [&](const uint8_t* p, const uint8_t* q) {
    colours.insert(uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2]);
    if (!q) return;
    const float d = std::fabs(chroma_b(q) - chroma_b(p)) + std::fabs(chroma_r(q) - chroma_r(p));
    ++pairs;
    if (d > kSharpStep) ++sharp;
  });
  if (!read) return true;
  const uint64_t n = uint64_t{image.width} * image.height;
  const uint64_t step = std::max<uint64_t>(1, n / kSampleBudget);
  // A quarter of the samples, held between 16 and 256: 20 by 20 pixels need 100 colours. At 4 by 4
  // only 15 pixels are visited, so the answer is always true.
  const uint64_t threshold = std::min<uint64_t>(256, std::max<uint64_t>(16, (n / step) / 4));
  if (colours.size() < threshold) return true;
  return pairs > 0 && double(sharp) / double(pairs) > kSharpShare;
}

bool looks_like_flat_drawing(const RgbaImage& image) {
  if (image.width < 2 || image.height == 0) return false;
  uint64_t pairs = 0, flat = 0;
  const bool read = visit_samples(image, [&](const uint8_t* p, const uint8_t* q) {
    if (!q) return;
    ++pairs;
    flat += p[0] == q[0] && p[1] == q[1] && p[2] == q[2];
  });
  return read && pairs > 0 && double(flat) >= kFlatDrawingShare * double(pairs);
}

bool has_colour_marks(const RgbaImage& image) {
  uint64_t pairs = 0, marks = 0;
  const bool read = visit_samples(image, [&](const uint8_t* p, const uint8_t* q) {
    if (!q) return;
    ++pairs;
    marks += std::fabs(chroma_b(q) - chroma_b(p)) + std::fabs(chroma_r(q) - chroma_r(p)) > kColourMarkStep;
  });
  // In a picture one pixel wide no sample has a neighbour; without the test on pairs, 0 >= 0 would
  // answer true.
  return read && pairs > 0 && double(marks) >= kColourMarkShare * double(pairs);
}

}  // namespace qm
