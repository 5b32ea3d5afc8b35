// The motion feature's blur as libvmaf's integer extractor computes it: a 5-tap filter (sum 2^16)
// down the columns, rounded to the sample's bits (8 fractional bits remain), then along the rows,
// rounded by 16 bits; mirrored at the edges without repeating the edge sample.
#include <cstdlib>

#include "quality/fused_math.h"
#include "quality/vmaf/vmaf_features.h"

namespace qm::vmaf {

namespace {

constexpr uint32_t kF[5] = {3571, 16004, 26386, 16004, 3571};

// Mirror without repeating the edge sample: −1 → 1, n → n − 2.
inline int mirror(int k, int n) {
  // One reflection is enough for offsets up to 2 as long as n is at least 3: with n = 10, index 11
  // maps to 7.
  if (k < 0) return -k;
  if (k >= n) return 2 * n - k - 2;
  return k;
}

// Each row is filtered down the columns into tmp and then along itself into out before the next
// row starts. Forced inlining compiles this one body into both blur_fast and blur_plain, so they
// share the arithmetic.
template <class T>
[[gnu::always_inline]] inline void blur_impl(const Luma& ref, uint16_t* tmp, uint16_t* out) {
  const int w = static_cast<int>(ref.width), h = static_cast<int>(ref.height);
  const T* src = static_cast<const T*>(ref.data);
  const uint32_t add = 1u << (ref.bpc - 1);
  // Shifting by the bit depth brings all depths to one 16-bit scale: 8-bit 255 becomes 255 * 256 =
  // 65280, and 10-bit 1023 becomes 1023 * 64 = 65472.
  const int shift = ref.bpc;
  for (int i = 0; i < h; ++i) {
    const T* __restrict r0 = src + mirror(i - 2, h) * ref.stride;
    const T* __restrict r1 = src + mirror(i - 1, h) * ref.stride;
    const T* __restrict r2 = src + static_cast<std::ptrdiff_t>(i) * ref.stride;
    const T* __restrict r3 = src + mirror(i + 1, h) * ref.stride;
    const T* __restrict r4 = src + mirror(i + 2, h) * ref.stride;
    uint16_t* __restrict t = tmp + static_cast<size_t>(i) * w;
    for (int j = 0; j < w; ++j) {
      // The sum fits 32 bits even for 16-bit samples: 65535 * 65536 plus the rounding 32768 is
      // 4294934528, below 2^32.
      const uint32_t a = kF[0] * r0[j] + kF[1] * r1[j] + kF[2] * r2[j] + kF[3] * r3[j] +
                         kF[4] * r4[j];
      t[j] = static_cast<uint16_t>((a + add) >> shift);
    }
    uint16_t* __restrict o = out + static_cast<size_t>(i) * w;
    auto edge = [&](int j) {
      uint32_t a = 0;
      for (int k = 0; k < 5; ++k) a += kF[k] * t[mirror(j - 2 + k, w)];
      o[j] = static_cast<uint16_t>((a + 32768) >> 16);
    };
    // The two columns at either end reach past the row and need mirror; the loop between them
    // doesn't, which keeps it free of branches.
    edge(0);
    edge(1);
    for (int j = 2; j < w - 2; ++j) {
      const uint32_t a = kF[0] * t[j - 2] + kF[1] * t[j - 1] + kF[2] * t[j] + kF[3] * t[j + 1] +
                         kF[4] * t[j + 2];
      o[j] = static_cast<uint16_t>((a + 32768) >> 16);
    }
    edge(w - 2);
    edge(w - 1);
  }
}

QM_FAST_TARGET void blur_fast(const Luma& ref, uint16_t* tmp, uint16_t* out) {
  if (ref.bpc == 8)
    blur_impl<uint8_t>(ref, tmp, out);
  else
    blur_impl<uint16_t>(ref, tmp, out);
}

void blur_plain(const Luma& ref, uint16_t* tmp, uint16_t* out) {
  if (ref.bpc == 8)
    blur_impl<uint8_t>(ref, tmp, out);
  else
    blur_impl<uint16_t>(ref, tmp, out);
}

[[gnu::always_inline]] inline uint64_t sad_impl(const uint16_t* a, const uint16_t* b,
                                                uint32_t w, uint32_t h) {
  uint64_t sad = 0;
  for (uint32_t i = 0; i < h; ++i) {
    // Differences are at most 65535, so a 32-bit sum holds for rows of up to 65537 samples; the
    // 64-bit total takes it over after each row.
    uint32_t row = 0;
    const uint16_t* x = a + static_cast<size_t>(i) * w;
    const uint16_t* y = b + static_cast<size_t>(i) * w;
    for (uint32_t j = 0; j < w; ++j) row += static_cast<uint32_t>(std::abs(x[j] - y[j]));
    sad += row;
  }
  return sad;
}

QM_FAST_TARGET uint64_t sad_fast(const uint16_t* a, const uint16_t* b, uint32_t w, uint32_t h) {
  return sad_impl(a, b, w, h);
}

uint64_t sad_plain(const uint16_t* a, const uint16_t* b, uint32_t w, uint32_t h) {
  return sad_impl(a, b, w, h);
}

}  // namespace

// tmp and out must be different vectors, since out is computed from tmp. Both end up width ×
// height with no padding between rows.
void motion_blur(const Luma& ref, std::vector<uint16_t>& tmp, std::vector<uint16_t>& out) {
  const size_t n = static_cast<size_t>(ref.width) * ref.height;
  tmp.resize(n);
  out.resize(n);
  (fast_target_available() ? blur_fast : blur_plain)(ref, tmp.data(), out.data());
}

double motion_value(const uint16_t* a, const uint16_t* b, uint32_t width, uint32_t height) {
  const uint64_t sad = (fast_target_available() ? sad_fast : sad_plain)(a, b, width, height);
  // Dividing by 256 takes out the blur's scale, so a uniform difference of one 8-bit step gives 1.
  // The sum is narrowed to float before the division, which affects the last digits.
  return static_cast<float>(sad / 256.) / static_cast<float>(width * height);
}

}  // namespace qm::vmaf
