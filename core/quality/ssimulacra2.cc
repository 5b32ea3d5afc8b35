#include "quality/ssimulacra2.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <utility>

#include "jobs/spare_lanes.h"
#include "quality/fused_math.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QM_SSIMULACRA2_X86 1
#endif

namespace qm {

namespace {

constexpr int kNumScales = 6;
constexpr float kC2 = 0.0009f;  // SSIM's stabiliser, as published

// Opsin absorbance of the XYB colour space (libjxl, opsin_params.h) and its bias.
constexpr float kM[9] = {0.30f, 0.622f, 0.078f,
                         0.23f, 0.692f, 0.078f,
                         0.24342268924547819f, 0.20476744424496821f, 0.55180986650955360f};
constexpr float kOpsinBias = 0.0037930732552754493f;

// Weights of SSIMULACRA 2.1 (libjxl tools/ssimulacra2.cc, Msssim::Score): per channel X, Y, B,
// per scale, per norm (1, 4): SSIM, ringing, blurring. A picture with fewer scales takes the
// weights in that same running order, as published.
constexpr double kWeight[108] = {
    0.0, 0.0007376606707406586, 0.0, 0.0, 0.0007793481682867309, 0.0, 0.0,
    0.0004371155730107379, 0.0, 1.1041726426657346, 0.00066284834129271,
    0.00015231632783718752, 0.0, 0.0016406437456599754, 0.0, 1.8422455520539298,
    11.441172603757666, 0.0, 0.0007989109436015163, 0.000176816438078653, 0.0,
    1.8787594979546387, 10.94906990605142, 0.0, 0.0007289346991508072, 0.9677937080626833,
    0.0, 0.00014003424285435884, 0.9981766977854967, 0.00031949755934435053,
    0.0004550992113792063, 0.0, 0.0, 0.0013648766163243398, 0.0, 0.0, 0.0, 0.0, 0.0,
    7.466890328078848, 0.0, 17.445833984131262, 0.0006235601634041466, 0.0, 0.0,
    6.683678146179332, 0.00037724407979611296, 1.027889937768264, 225.20515300849274, 0.0,
    0.0, 19.213238186143016, 0.0011401524586618361, 0.001237755635509985,
    176.39317598450694, 0.0, 0.0, 24.43300999870476, 0.28520802612117757,
    0.0004485436923833408, 0.0, 0.0, 0.0, 34.77906344483772, 44.835625328877896, 0.0, 0.0,
    0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0008680556573291698, 0.0, 0.0, 0.0, 0.0, 0.0,
    0.0005313191874358747, 0.0, 0.00016533814161379112, 0.0, 0.0, 0.0, 0.0, 0.0,
    0.0004179171803251336, 0.0017290828234722833, 0.0, 0.0020827005846636437, 0.0, 0.0,
    8.826982764996862, 23.19243343998926, 0.0, 95.1080498811086, 0.9863978034400682,
    0.9834382792465353, 0.0012286405048278493, 171.2667255897307, 0.9807858872435379, 0.0,
    0.0, 0.0, 0.0005130064588990679, 0.0, 0.00010854057858411537};

// Whether the weighting reads a channel's SSIM norms (`ssim`) or its edge norms at `scale` of a
// picture measured at `scales` scales (the weights run in order over the scales measured). A
// map that gets no weight is not made: at the full scale X and B need only their blurred
// pictures, not the blurs of their squares and products.
constexpr bool weighs(int c, int scale, int scales, bool ssim) {
  for (int n = 0; n < 2; ++n) {
    const int i = ((c * scales + scale) * 2 + n) * 3;
    if (ssim ? kWeight[i] != 0.0 : (kWeight[i + 1] != 0.0 || kWeight[i + 2] != 0.0)) return true;
  }
  return false;
}

// 2×2 box average in linear light of rows `r0` and `r1` (`in_width` samples) into `o`, from
// output sample `from` on; odd edges repeat their last column.
void downsample_row_plain(const float* r0, const float* r1, uint32_t in_width, float* o,
                          uint32_t out_width, uint32_t from) {
  for (uint32_t ox = from; ox < out_width; ++ox) {
    const uint32_t x0 = std::min(ox * 2, in_width - 1);
    const uint32_t x1 = std::min(ox * 2 + 1, in_width - 1);
    o[ox] = (r0[x0] + r0[x1] + r1[x0] + r1[x1]) * 0.25f;
  }
}

#if QM_SSIMULACRA2_X86
// The even and the odd samples of sixteen, in order.
QM_FAST_TARGET inline __m256 even_samples(__m256 lo, __m256 hi) {
  return _mm256_castpd_ps(
      _mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(lo, hi, 0x88)), 0xD8));
}
QM_FAST_TARGET inline __m256 odd_samples(__m256 lo, __m256 hi) {
  return _mm256_castpd_ps(
      _mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(lo, hi, 0xDD)), 0xD8));
}

// Eight outputs at a time from sixteen inputs of each row.
QM_FAST_TARGET void downsample_row_fast(const float* r0, const float* r1, uint32_t in_width,
                                        float* o, uint32_t out_width) {
  const __m256 quarter = _mm256_set1_ps(0.25f);
  uint32_t ox = 0;
  for (; ox * 2 + 16 <= in_width; ox += 8) {
    const __m256 a0 = _mm256_loadu_ps(r0 + ox * 2), a1 = _mm256_loadu_ps(r0 + ox * 2 + 8);
    const __m256 b0 = _mm256_loadu_ps(r1 + ox * 2), b1 = _mm256_loadu_ps(r1 + ox * 2 + 8);
    __m256 sum = _mm256_add_ps(even_samples(a0, a1), odd_samples(a0, a1));
    sum = _mm256_add_ps(sum, even_samples(b0, b1));
    sum = _mm256_add_ps(sum, odd_samples(b0, b1));
    _mm256_storeu_ps(o + ox, _mm256_mul_ps(sum, quarter));
  }
  downsample_row_plain(r0, r1, in_width, o, out_width, ox);
}
#endif

void downsample_row(const float* r0, const float* r1, uint32_t in_width, float* o,
                    uint32_t out_width, bool fast) {
#if QM_SSIMULACRA2_X86
  if (fast) {
    downsample_row_fast(r0, r1, in_width, o, out_width);
    return;
  }
#else
  (void)fast;
#endif
  downsample_row_plain(r0, r1, in_width, o, out_width, 0);
}

void downsample(const Plane& in, Plane& out) {
  out.reshape((in.width + 1) / 2, (in.height + 1) / 2);
  const bool fast = metric_vector_math();
  for (uint32_t oy = 0; oy < out.height; ++oy)
    downsample_row(in.row(std::min(oy * 2, in.height - 1)),
                   in.row(std::min(oy * 2 + 1, in.height - 1)), in.width, out.row(oy), out.width,
                   fast);
}

// cbrt(x) + add as libjxl computes it (CubeRootAndAdd, after Agner Fog's vector class):
// three Newton steps and one Halley step on the reciprocal cube root from an exponent guess.
template <class F>
[[gnu::always_inline]] inline float cube_root_and_add(float x, float add) {
  const float third = 1.0f / 3, four_thirds = 4.0f / 3;
  const float x_3 = third * x;
  const uint32_t bits = std::bit_cast<uint32_t>(x);
  float r = std::bit_cast<float>(bits == 0 ? 0u : 0x54800000u - (bits >> 23) * 0x002AAAAAu);
  for (int i = 0; i < 3; ++i) {
    const float r2 = r * r;
    r = F::fma(-x_3, r2 * r2, four_thirds * r);
  }
  float r2 = r * r;
  r = F::fma(third, F::fma(-x, r2 * r2, r), r);
  r2 = r * r;
  return F::fma(r2, x, add);
}

// Linear RGB to XYB, then shifted and scaled into roughly 0..1 (X × 14 + 0.42, Y + 0.01,
// B − Y + 0.55) as the metric's "positive XYB". The opsin mix is fused as libjxl's vector code
// does it; negative mixes become 0.
template <class F>
[[gnu::always_inline]] inline void xyb_span(const float* r, const float* g, const float* b,
                                            float* ox, float* oy, float* ob, size_t n,
                                            float neg_bias_cbrt) {
  for (size_t i = 0; i < n; ++i) {
    float m0 = F::fma(kM[0], r[i], F::fma(kM[1], g[i], F::fma(kM[2], b[i], kOpsinBias)));
    float m1 = F::fma(kM[3], r[i], F::fma(kM[4], g[i], F::fma(kM[5], b[i], kOpsinBias)));
    float m2 = F::fma(kM[6], r[i], F::fma(kM[7], g[i], F::fma(kM[8], b[i], kOpsinBias)));
    m0 = m0 < 0.0f ? 0.0f : m0;
    m1 = m1 < 0.0f ? 0.0f : m1;
    m2 = m2 < 0.0f ? 0.0f : m2;
    const float t0 = cube_root_and_add<F>(m0, neg_bias_cbrt);
    const float t1 = cube_root_and_add<F>(m1, neg_bias_cbrt);
    const float t2 = cube_root_and_add<F>(m2, neg_bias_cbrt);
    const float x = 0.5f * (t0 - t1);
    const float y = 0.5f * (t0 + t1);
    ob[i] = (t2 - y) + 0.55f;
    ox[i] = x * 14.0f + 0.42f;
    oy[i] = y + 0.01f;
  }
}

#if QM_SSIMULACRA2_X86
// cube_root_and_add on eight samples, the same operations in the same order.
QM_FAST_TARGET inline __m256 cube_root_and_add8(__m256 x, __m256 add) {
  const __m256 third = _mm256_set1_ps(1.0f / 3), four_thirds = _mm256_set1_ps(4.0f / 3);
  const __m256 x_3 = _mm256_mul_ps(third, x);
  const __m256i bits = _mm256_castps_si256(x);
  const __m256i guess = _mm256_sub_epi32(
      _mm256_set1_epi32(0x54800000),
      _mm256_mullo_epi32(_mm256_srli_epi32(bits, 23), _mm256_set1_epi32(0x002AAAAA)));
  __m256 r = _mm256_castsi256_ps(
      _mm256_andnot_si256(_mm256_cmpeq_epi32(bits, _mm256_setzero_si256()), guess));
  for (int i = 0; i < 3; ++i) {
    const __m256 r2 = _mm256_mul_ps(r, r);
    r = _mm256_fnmadd_ps(x_3, _mm256_mul_ps(r2, r2), _mm256_mul_ps(four_thirds, r));
  }
  __m256 r2 = _mm256_mul_ps(r, r);
  r = _mm256_fmadd_ps(third, _mm256_fnmadd_ps(x, _mm256_mul_ps(r2, r2), r), r);
  r2 = _mm256_mul_ps(r, r);
  return _mm256_fmadd_ps(r2, x, add);
}

QM_FAST_TARGET void xyb_fast(const float* r, const float* g, const float* b, float* ox, float* oy,
                             float* ob, size_t n, float neg_bias_cbrt) {
  const __m256 zero = _mm256_setzero_ps(), bias = _mm256_set1_ps(kOpsinBias);
  const __m256 add = _mm256_set1_ps(neg_bias_cbrt), half = _mm256_set1_ps(0.5f);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 vr = _mm256_loadu_ps(r + i), vg = _mm256_loadu_ps(g + i), vb = _mm256_loadu_ps(b + i);
    __m256 t[3];
    for (int k = 0; k < 3; ++k) {
      __m256 m = _mm256_fmadd_ps(_mm256_set1_ps(kM[k * 3 + 2]), vb, bias);
      m = _mm256_fmadd_ps(_mm256_set1_ps(kM[k * 3 + 1]), vg, m);
      m = _mm256_fmadd_ps(_mm256_set1_ps(kM[k * 3 + 0]), vr, m);
      m = _mm256_blendv_ps(m, zero, _mm256_cmp_ps(m, zero, _CMP_LT_OQ));
      t[k] = cube_root_and_add8(m, add);
    }
    const __m256 x = _mm256_mul_ps(half, _mm256_sub_ps(t[0], t[1]));
    const __m256 y = _mm256_mul_ps(half, _mm256_add_ps(t[0], t[1]));
    _mm256_storeu_ps(ob + i, _mm256_add_ps(_mm256_sub_ps(t[2], y), _mm256_set1_ps(0.55f)));
    _mm256_storeu_ps(ox + i, _mm256_add_ps(_mm256_mul_ps(x, _mm256_set1_ps(14.0f)),
                                           _mm256_set1_ps(0.42f)));
    _mm256_storeu_ps(oy + i, _mm256_add_ps(y, _mm256_set1_ps(0.01f)));
  }
  xyb_span<HardFma>(r + i, g + i, b + i, ox + i, oy + i, ob + i, n - i, neg_bias_cbrt);
}
#else
QM_FAST_TARGET void xyb_fast(const float* r, const float* g, const float* b, float* ox, float* oy,
                             float* ob, size_t n, float neg_bias_cbrt) {
  xyb_span<HardFma>(r, g, b, ox, oy, ob, n, neg_bias_cbrt);
}
#endif

void xyb_plain(const float* r, const float* g, const float* b, float* ox, float* oy, float* ob,
               size_t n, float neg_bias_cbrt) {
  xyb_span<SoftFma>(r, g, b, ox, oy, ob, n, neg_bias_cbrt);
}

float neg_bias_cbrt() {
  static const float value = -std::cbrt(kOpsinBias);
  return value;
}

// Linear rows to XYB rows (in place when the pointers are the same).
void xyb_row(const float* r, const float* g, const float* b, float* ox, float* oy, float* ob,
             size_t n, bool fast) {
  (fast ? xyb_fast : xyb_plain)(r, g, b, ox, oy, ob, n, neg_bias_cbrt());
}

// In place: the picture's linear planes become its XYB planes.
void to_positive_xyb(LinearRgb& pic) {
  const size_t n = size_t{pic.width()} * pic.height();
  float* r = pic.c[0].data.data();
  float* g = pic.c[1].data.data();
  float* b = pic.c[2].data.data();
  xyb_row(r, g, b, r, g, b, n, metric_vector_math());
}

// Samples of a plane worth spreading over lent lanes (fewer cost less than waking them).
constexpr uint64_t kSpreadSamples = uint64_t{1} << 18;

// A scale's pairs of rows, as they go to lent lanes: in bands of 32 pairs, a small scale in one.
struct RowBands {
  uint32_t pairs, per_band;
  RowBands(uint32_t pair_count, uint32_t width)
      : pairs(pair_count),
        per_band(uint64_t{pair_count} * width < kSpreadSamples ? std::max(pair_count, 1u) : 32) {}
  size_t count() const { return (pairs + per_band - 1) / per_band; }
  uint32_t begin(size_t band) const { return uint32_t(band) * per_band; }
  uint32_t end(size_t band) const { return std::min(pairs, uint32_t(band + 1) * per_band); }
};

// One scale made ready in a single pass over its rows: each pair of linear rows is halved into
// `next` (when set) and then turned into XYB in place, while in cache.
void halve_then_xyb(LinearRgb& pic, LinearRgb* next) {
  if (!next) {
    to_positive_xyb(pic);
    return;
  }
  const bool fast = metric_vector_math();
  const uint32_t w = pic.width(), h = pic.height();
  for (auto& p : next->c) p.reshape((w + 1) / 2, (h + 1) / 2);
  const RowBands bands(next->height(), w);
  run_side_by_side(bands.count(), [&](size_t band) {
    for (uint32_t oy = bands.begin(band); oy < bands.end(band); ++oy) {
      const uint32_t y0 = oy * 2, y1 = std::min(oy * 2 + 1, h - 1);
      for (int c = 0; c < 3; ++c)
        downsample_row(pic.c[c].row(y0), pic.c[c].row(y1), w, next->c[c].row(oy), next->width(), fast);
      for (uint32_t y = y0; y <= y1; ++y) {
        float* r = pic.c[0].row(y);
        float* g = pic.c[1].row(y);
        float* b = pic.c[2].row(y);
        xyb_row(r, g, b, r, g, b, w, fast);
      }
    }
  });
}

// The full scale made from linear rows filled on demand: its XYB planes into `pic`, its
// halving into `next` (when set), a pair of rows at a time.
// `rows` holds slot 0's two linear rows, `side_rows` the lent lanes'.
void xyb_from_rows(const LinearRowFill& fill, uint32_t w, uint32_t h, LinearRgb& pic,
                   LinearRgb* next, std::vector<float>& rows,
                   std::vector<std::vector<float>>& side_rows) {
  const bool fast = metric_vector_math();
  for (auto& p : pic.c) p.reshape(w, h);
  if (next)
    for (auto& p : next->c) p.reshape((w + 1) / 2, (h + 1) / 2);
  // Rows a cache line or more apart past the width, never a multiple of 4 KiB.
  const size_t stride = (size_t{w} + 15) / 16 * 16 + 16;
  const RowBands bands((h + 1) / 2, w);
  SideBySide side(bands.count());
  if (side_rows.size() < side.slots() - 1) side_rows.resize(side.slots() - 1);
  rows.resize(stride * 6);
  for (unsigned k = 1; k < side.slots(); ++k) side_rows[k - 1].resize(stride * 6);
  side.run([&](size_t band, unsigned slot) {
    float* base = slot == 0 ? rows.data() : side_rows[slot - 1].data();
    float* line[2][3];
    for (int i = 0; i < 2; ++i)
      for (int c = 0; c < 3; ++c) line[i][c] = base + stride * (i * 3 + c);
    for (uint32_t pair = bands.begin(band); pair < bands.end(band); ++pair) {
      const uint32_t y0 = pair * 2, y1 = std::min(y0 + 1, h - 1);
      fill(y0, line[0][0], line[0][1], line[0][2]);
      if (y1 != y0) fill(y1, line[1][0], line[1][1], line[1][2]);
      const int second = y1 != y0 ? 1 : 0;
      if (next)
        for (int c = 0; c < 3; ++c)
          downsample_row(line[0][c], line[second][c], w, next->c[c].row(pair), next->width(), fast);
      for (int i = 0; i <= second; ++i)
        xyb_row(line[i][0], line[i][1], line[i][2], pic.c[0].row(y0 + i), pic.c[1].row(y0 + i),
                pic.c[2].row(y0 + i), w, fast);
    }
  });
}

// Per sample: the SSIM error (1 − SSIM' without the luminance denominator, at least 0) and the
// edge difference split into artifact (distorted has more local contrast than the source:
// ringing, banding, blocking) and detail lost (blur, smear), each with its fourth power. All in
// single precision: the edge difference (1 + |img2 − mu2|) / (1 + |img1 − mu1|) − 1 is taken
// as the difference of the two over 1 + |img1 − mu1|, the same value without the cancellation.
// The terms are summed in eight float lanes over a block of at most kSumBlock samples (sample
// j of a block in lane j mod 8), and each block's lanes go into double sums, so float sums
// never hold more than kSumBlock / 8 terms. The vector and the portable forms take the same
// steps and give the same block sums.
constexpr uint32_t kSumBlock = 128;

// Running sums of one channel's six terms: lane i holds lanes i and i + 4 of every block.
// Terms not made stay 0.
struct TermSums {
  double lanes[6][4] = {};
};

void add_block(const float (&acc)[6][8], TermSums& sums) {
  for (int k = 0; k < 6; ++k)
    for (int i = 0; i < 4; ++i) sums.lanes[k][i] += double(acc[k][i]) + double(acc[k][i + 4]);
}

template <bool kSsim>
[[gnu::always_inline]] inline void sample_terms(const float* img1, const float* mu1,
                                                const float* s11, const float* img2,
                                                const float* mu2, const float* s22,
                                                const float* s12, size_t x, float* t) {
  const float m1 = mu1[x], m2 = mu2[x];
  if constexpr (kSsim) {
    const float diff = m1 - m2;
    const float num_m = 1.0f - diff * diff;
    const float num_s = 2.0f * (s12[x] - m1 * m2) + kC2;
    const float den_s = (s11[x] - m1 * m1) + (s22[x] - m2 * m2) + kC2;
    const float d0 = 1.0f - num_m * num_s / den_s;
    const float d = d0 > 0.0f ? d0 : 0.0f;
    const float d2 = d * d;
    t[0] = d;
    t[1] = d2 * d2;
  }
  const float e1 = std::fabs(img1[x] - m1);
  const float e2 = std::fabs(img2[x] - m2);
  const float e = (e2 - e1) / (1.0f + e1);
  const float artifact = e > 0.0f ? e : 0.0f;
  const float lost = -e > 0.0f ? -e : 0.0f;
  const float a2 = artifact * artifact, l2 = lost * lost;
  t[2] = artifact;
  t[3] = a2 * a2;
  t[4] = lost;
  t[5] = l2 * l2;
}

// Samples [from, n) of one block into its lanes (sample j in lane j mod 8).
template <bool kSsim>
void block_terms_plain(const float* img1, const float* mu1, const float* s11, const float* img2,
                       const float* mu2, const float* s22, const float* s12, size_t from,
                       size_t n, float (&acc)[6][8]) {
  constexpr int first = kSsim ? 0 : 2;
  for (size_t x = from; x < n; ++x) {
    float t[6];
    sample_terms<kSsim>(img1, mu1, s11, img2, mu2, s22, s12, x, t);
    for (int k = first; k < 6; ++k) acc[k][x % 8] += t[k];
  }
}

template <bool kSsim>
void row_sums_plain(const float* img1, const float* mu1, const float* s11, const float* img2,
                    const float* mu2, const float* s22, const float* s12, size_t n,
                    TermSums& sums) {
  for (size_t b = 0; b < n; b += kSumBlock) {
    const size_t m = std::min<size_t>(kSumBlock, n - b);
    float acc[6][8] = {};
    block_terms_plain<kSsim>(img1 + b, mu1 + b, kSsim ? s11 + b : nullptr, img2 + b, mu2 + b,
                             kSsim ? s22 + b : nullptr, kSsim ? s12 + b : nullptr, 0, m, acc);
    add_block(acc, sums);
  }
}

#if QM_SSIMULACRA2_X86
[[gnu::always_inline]] QM_FAST_TARGET inline __m256 quartic8(__m256 x) {
  x = _mm256_mul_ps(x, x);
  return _mm256_mul_ps(x, x);
}

// sample_terms eight samples at a time, a block's remainder as block_terms_plain does it.
template <bool kSsim>
QM_FAST_TARGET void row_sums_fast(const float* img1, const float* mu1, const float* s11,
                                  const float* img2, const float* mu2, const float* s22,
                                  const float* s12, size_t n, TermSums& sums) {
  const __m256 one = _mm256_set1_ps(1.0f), two = _mm256_set1_ps(2.0f), c2 = _mm256_set1_ps(kC2);
  const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
  const __m256 zero = _mm256_setzero_ps();
  for (size_t b = 0; b < n; b += kSumBlock) {
    const size_t m = std::min<size_t>(kSumBlock, n - b);
    __m256 acc[6];
    for (int k = 0; k < 6; ++k) acc[k] = zero;
    size_t x = b;
    for (; x + 8 <= b + m; x += 8) {
      const __m256 m1 = _mm256_loadu_ps(mu1 + x), m2 = _mm256_loadu_ps(mu2 + x);
      if constexpr (kSsim) {
        const __m256 diff = _mm256_sub_ps(m1, m2);
        const __m256 num_m = _mm256_sub_ps(one, _mm256_mul_ps(diff, diff));
        const __m256 num_s = _mm256_add_ps(
            _mm256_mul_ps(two, _mm256_sub_ps(_mm256_loadu_ps(s12 + x), _mm256_mul_ps(m1, m2))), c2);
        const __m256 den_s = _mm256_add_ps(
            _mm256_add_ps(_mm256_sub_ps(_mm256_loadu_ps(s11 + x), _mm256_mul_ps(m1, m1)),
                          _mm256_sub_ps(_mm256_loadu_ps(s22 + x), _mm256_mul_ps(m2, m2))),
            c2);
        const __m256 ratio = _mm256_div_ps(_mm256_mul_ps(num_m, num_s), den_s);
        const __m256 d = _mm256_max_ps(_mm256_sub_ps(one, ratio), zero);
        acc[0] = _mm256_add_ps(acc[0], d);
        acc[1] = _mm256_add_ps(acc[1], quartic8(d));
      }
      const __m256 e1 = _mm256_and_ps(_mm256_sub_ps(_mm256_loadu_ps(img1 + x), m1), abs_mask);
      const __m256 e2 = _mm256_and_ps(_mm256_sub_ps(_mm256_loadu_ps(img2 + x), m2), abs_mask);
      const __m256 e = _mm256_div_ps(_mm256_sub_ps(e2, e1), _mm256_add_ps(one, e1));
      const __m256 artifact = _mm256_max_ps(e, zero);
      const __m256 lost = _mm256_max_ps(_mm256_sub_ps(zero, e), zero);
      acc[2] = _mm256_add_ps(acc[2], artifact);
      acc[3] = _mm256_add_ps(acc[3], quartic8(artifact));
      acc[4] = _mm256_add_ps(acc[4], lost);
      acc[5] = _mm256_add_ps(acc[5], quartic8(lost));
    }
    float lanes[6][8];
    for (int k = 0; k < 6; ++k) _mm256_storeu_ps(lanes[k], acc[k]);
    block_terms_plain<kSsim>(img1 + b, mu1 + b, kSsim ? s11 + b : nullptr, img2 + b, mu2 + b,
                             kSsim ? s22 + b : nullptr, kSsim ? s12 + b : nullptr, x - b, m, lanes);
    add_block(lanes, sums);
  }
}
#endif

// The 1- and 4-norms of the SSIM map (`ssim`) and of the two edge maps (`edge`: artifact 1, 4,
// lost 1, 4) of one channel from its sums.
void term_totals(const TermSums& sums, double* sum) {
  for (int k = 0; k < 6; ++k)
    sum[k] = (sums.lanes[k][0] + sums.lanes[k][1]) + (sums.lanes[k][2] + sums.lanes[k][3]);
}

void norms_of_totals(const double* sum, uint32_t width, uint32_t height, double* ssim,
                     double* edge) {
  const double inv = 1.0 / (double(height) * double(width));
  ssim[0] = inv * sum[0];
  ssim[1] = std::sqrt(std::sqrt(inv * sum[1]));
  edge[0] = inv * sum[2];
  edge[1] = std::sqrt(std::sqrt(inv * sum[3]));
  edge[2] = inv * sum[4];
  edge[3] = std::sqrt(std::sqrt(inv * sum[5]));
}

void channel_norms(const TermSums& sums, uint32_t width, uint32_t height, double* ssim,
                   double* edge) {
  double sum[6];
  term_totals(sums, sum);
  norms_of_totals(sum, width, height, ssim, edge);
}

// One row's sums of the maps' terms (the vector form where it runs) over samples [x0, x0 + n)
// of the row, the pointers at x0; without `ssim` the edge terms only, and `s11`, `s22` and `s12`
// are not read. Rows are handed over whole or in strips starting at multiples of kSumBlock, so
// the blocks are the same either way.
void row_sums(const float* img1, const float* mu1, const float* s11, const float* img2,
              const float* mu2, const float* s22, const float* s12, size_t n, bool fast,
              bool ssim, TermSums& sums) {
#if QM_SSIMULACRA2_X86
  if (fast) {
    (ssim ? row_sums_fast<true> : row_sums_fast<false>)(img1, mu1, s11, img2, mu2, s22, s12, n, sums);
    return;
  }
#else
  (void)fast;
#endif
  (ssim ? row_sums_plain<true> : row_sums_plain<false>)(img1, mu1, s11, img2, mu2, s22, s12, n, sums);
}

// Size check of the published loop: a scale is measured while the previous scale (or the full
// picture, for the first) is at least 8 × 8, so the last scale measured may be smaller. `visit`
// sees the picture of each scale in XYB and may overwrite it: the next scale is halved from its
// linear rows first. `pyramid[0]` holds the picture in linear light, or `fill` makes its rows;
// later entries keep their storage for the next call.
template <class Visit>
void for_each_scale(std::vector<LinearRgb>& pyramid, const LinearRowFill* fill, uint32_t width,
                    uint32_t height, std::vector<float>& rows,
                    std::vector<std::vector<float>>& side_rows, Visit&& visit) {
  pyramid.resize(kNumScales);
  const int scales = int(ssimulacra2_scale_sizes(width, height).size());
  for (int scale = 0; scale < scales; ++scale) {
    LinearRgb* next = scale + 1 < scales ? &pyramid[scale + 1] : nullptr;
    if (scale == 0 && fill)
      xyb_from_rows(*fill, width, height, pyramid[0], next, rows, side_rows);
    else
      halve_then_xyb(pyramid[scale], next);
    visit(scale, pyramid[scale]);
  }
}

}  // namespace

double ssimulacra2_from_stats(const Ssimulacra2Stats& stats) {
  double sum = 0.0;
  size_t i = 0;
  for (int c = 0; c < 3; ++c)
    for (const auto& s : stats.scales)
      for (int n = 0; n < 2; ++n) {
        sum += kWeight[i++] * std::fabs(s.ssim[c * 2 + n]);
        sum += kWeight[i++] * std::fabs(s.edge[c * 4 + n]);
        sum += kWeight[i++] * std::fabs(s.edge[c * 4 + n + 2]);
      }
  // Final mapping of SSIMULACRA 2.1 (same source).
  sum *= 0.9562382616834844;
  sum = 2.326765642916932 * sum - 0.020884521182843837 * sum * sum +
        6.248496625763138e-05 * sum * sum * sum;
  return sum > 0.0 ? 100.0 - 10.0 * std::pow(sum, 0.6276336467831387) : 100.0;
}

Ssimulacra2Workspace::Ssimulacra2Workspace() : blur(std::make_unique<RecursiveGaussian>(1.5)) {}
Ssimulacra2Workspace::~Ssimulacra2Workspace() = default;

namespace {

// A scale worth spreading over lent lanes.
bool large_scale(const Plane& plane) { return uint64_t{plane.width} * plane.height >= kSpreadSamples; }

// Blurs for slots 1 .. slots − 1 of a SideBySide.
void ready_side_blurs(Ssimulacra2Workspace& work, unsigned slots) {
  while (work.side_blurs.size() + 1 < slots)
    work.side_blurs.push_back(std::make_unique<RecursiveGaussian>(1.5));
}

RecursiveGaussian& blur_of(Ssimulacra2Workspace& work, unsigned slot) {
  return slot == 0 ? *work.blur : *work.side_blurs[slot - 1];
}

Ssimulacra2Source prepare_source(std::vector<LinearRgb>& pyramid, const LinearRowFill* fill,
                                 uint32_t width, uint32_t height, bool keep_full_scale_blurs) {
  Ssimulacra2Source out;
  out.width = width;
  out.height = height;
  Ssimulacra2Workspace work;  // its blurs and rows; the pyramid is the caller's
  const int scales = int(ssimulacra2_scale_sizes(out.width, out.height).size());
  for_each_scale(pyramid, fill, width, height, work.fill_rows, work.side_rows, [&](int scale, LinearRgb& pic) {
    Ssimulacra2Source::Scale& s = out.scales.emplace_back();
    s.xyb = std::move(pic.c);
    if (scale == 0 && !keep_full_scale_blurs) return;
    // Only the blurs that the weighted maps read: per channel its blur, and the blur of its
    // square where the SSIM map reads it. Alone, one sweep makes them all; with lanes lent, each
    // channel has its own.
    BlurInput in[3][2];
    int count[3] = {};
    int channels = 0;
    for (int c = 0; c < 3; ++c) {
      const bool ssim = weighs(c, scale, scales, true);
      if (!ssim && !weighs(c, scale, scales, false)) continue;
      in[channels][count[channels]++] = {&s.xyb[c], nullptr, &s.mu[c]};
      if (ssim) in[channels][count[channels]++] = {&s.xyb[c], &s.xyb[c], &s.sigma_sq[c]};
      ++channels;
    }
    const auto none = [](uint32_t, uint32_t, uint32_t, const float* const*) {};
    SideBySide side(size_t(channels), large_scale(s.xyb[0]));
    if (side.slots() == 1) {
      BlurInput all[6];
      int n = 0;
      for (int k = 0; k < channels; ++k)
        for (int i = 0; i < count[k]; ++i) all[n++] = in[k][i];
      if (n > 0) work.blur->blur_rows(all, n, none);
      return;
    }
    ready_side_blurs(work, side.slots());
    side.run([&](size_t k, unsigned slot) { blur_of(work, slot).blur_rows(in[k], count[k], none); });
  });
  return out;
}

}  // namespace

Ssimulacra2Source prepare_ssimulacra2_source(LinearRgb source, bool keep_full_scale_blurs) {
  const uint32_t w = source.width(), h = source.height();
  std::vector<LinearRgb> pyramid(1);
  pyramid[0] = std::move(source);
  return prepare_source(pyramid, nullptr, w, h, keep_full_scale_blurs);
}

Ssimulacra2Source prepare_ssimulacra2_source(uint32_t width, uint32_t height,
                                             const LinearRowFill& fill, bool keep_full_scale_blurs) {
  std::vector<LinearRgb> pyramid(1);
  return prepare_source(pyramid, &fill, width, height, keep_full_scale_blurs);
}

size_t Ssimulacra2Source::bytes() const {
  size_t total = 0;
  for (const auto& s : scales)
    for (int c = 0; c < 3; ++c)
      total += (s.xyb[c].data.size() + s.mu[c].data.size() + s.sigma_sq[c].data.size()) *
               sizeof(float);
  return total;
}

// Per scale: the distorted picture in XYB (in place), then per channel one sweep that blurs the
// picture, its square and its product with the source (and the source and its square when the
// source keeps no blurs of that scale) and sums the maps' terms a few rows at a time.
namespace {

Ssimulacra2Stats stats_of(const Ssimulacra2Source& source, Ssimulacra2Workspace& work,
                          const LinearRowFill* fill, uint32_t width, uint32_t height) {
  Ssimulacra2Stats stats;
  const bool fast = metric_vector_math();
  const int scales = int(ssimulacra2_scale_sizes(width, height).size());
  for_each_scale(work.scales, fill, width, height, work.fill_rows, work.side_rows,
                 [&](int scale, LinearRgb& pic) {
    if (size_t(scale) >= source.scales.size()) return;
    const auto& src = source.scales[scale];
    const uint32_t w = pic.width();
    Ssimulacra2Scale out;
    // Maps that get no weight are left out (their norms stay 0): the edge maps need only the
    // two pictures' blurs. The channels with an SSIM map (the larger sweeps) go first.
    int order[3];
    int channels = 0;
    for (const bool ssim : {true, false})
      for (int c = 0; c < 3; ++c)
        if (weighs(c, scale, scales, true) == ssim && (ssim || weighs(c, scale, scales, false)))
          order[channels++] = c;
    SideBySide side(size_t(channels), large_scale(pic.c[0]));
    ready_side_blurs(work, side.slots());
    side.run([&](size_t k, unsigned slot) {
      const int c = order[k];
      RecursiveGaussian& blur = blur_of(work, slot);
      const bool ssim = weighs(c, scale, scales, true);
      TermSums sums;
      if (ssim) {
        const bool kept = src.mu[c].width == w && src.sigma_sq[c].width == w;
        const BlurInput in[5] = {{&pic.c[c], nullptr, nullptr},
                                 {&pic.c[c], &pic.c[c], nullptr},
                                 {&src.xyb[c], &pic.c[c], nullptr},
                                 {&src.xyb[c], nullptr, nullptr},
                                 {&src.xyb[c], &src.xyb[c], nullptr}};
        blur.blur_rows(in, kept ? 3 : 5, [&](uint32_t y, uint32_t x0, uint32_t n,
                                             const float* const* rows) {
          const float* img1 = src.xyb[c].row(y) + x0;
          const float* mu1 = (kept ? src.mu[c].row(y) : rows[3]) + x0;
          const float* s11 = (kept ? src.sigma_sq[c].row(y) : rows[4]) + x0;
          const float* img2 = pic.c[c].row(y) + x0;
          row_sums(img1, mu1, s11, img2, rows[0] + x0, rows[1] + x0, rows[2] + x0, n, fast, true,
                   sums);
        });
      } else {
        const bool kept = src.mu[c].width == w;
        const BlurInput in[2] = {{&pic.c[c], nullptr, nullptr}, {&src.xyb[c], nullptr, nullptr}};
        blur.blur_rows(in, kept ? 1 : 2, [&](uint32_t y, uint32_t x0, uint32_t n,
                                             const float* const* rows) {
          const float* img1 = src.xyb[c].row(y) + x0;
          const float* mu1 = (kept ? src.mu[c].row(y) : rows[1]) + x0;
          const float* img2 = pic.c[c].row(y) + x0;
          row_sums(img1, mu1, nullptr, img2, rows[0] + x0, nullptr, nullptr, n, fast, false,
                   sums);
        });
      }
      channel_norms(sums, w, pic.height(), &out.ssim[c * 2], &out.edge[c * 4]);
    });
    stats.scales.push_back(out);
  });
  return stats;
}

}  // namespace

Ssimulacra2Stats ssimulacra2_stats(const Ssimulacra2Source& source, Ssimulacra2Workspace& work) {
  return stats_of(source, work, nullptr, work.scales[0].width(), work.scales[0].height());
}

Ssimulacra2Stats ssimulacra2_stats(const Ssimulacra2Source& source, uint32_t width,
                                   uint32_t height, const LinearRowFill& fill,
                                   Ssimulacra2Workspace& work) {
  return stats_of(source, work, &fill, width, height);
}

Ssimulacra2Stats ssimulacra2_stats(const Ssimulacra2Source& source, LinearRgb distorted) {
  Ssimulacra2Workspace work;
  work.scales.resize(1);
  work.scales[0] = std::move(distorted);
  return ssimulacra2_stats(source, work);
}

std::vector<std::pair<uint32_t, uint32_t>> ssimulacra2_scale_sizes(uint32_t width,
                                                                    uint32_t height) {
  std::vector<std::pair<uint32_t, uint32_t>> sizes;
  uint32_t w = width, h = height;
  for (int scale = 0; scale < kNumScales; ++scale) {
    if (w < 8 || h < 8) break;
    if (scale) w = (w + 1) / 2, h = (h + 1) / 2;
    sizes.emplace_back(w, h);
  }
  return sizes;
}

void halve_linear(const LinearRgb& in, LinearRgb& out) {
  for (int c = 0; c < 3; ++c) downsample(in.c[c], out.c[c]);
}

void add_ssimulacra2_band(LinearRgb& source, LinearRgb& distorted, uint32_t from, uint32_t to,
                          Ssimulacra2Workspace& work, Ssimulacra2Sums& sums, int scale, int scales,
                          uint32_t column_from, uint32_t column_to) {
  const bool fast = metric_vector_math();
  to_positive_xyb(source);
  to_positive_xyb(distorted);
  for (int c = 0; c < 3; ++c) {
    const bool ssim = weighs(c, scale, scales, true);
    if (!ssim && !weighs(c, scale, scales, false)) continue;
    const Plane& src = source.c[c];
    const Plane& pic = distorted.c[c];
    // Without the SSIM map the two pictures' blurs alone: the first two inputs.
    const BlurInput in[5] = {{&pic, nullptr, nullptr},
                             {&src, nullptr, nullptr},
                             {&pic, &pic, nullptr},
                             {&src, &pic, nullptr},
                             {&src, &src, nullptr}};
    TermSums band;
    work.blur->blur_rows(in, ssim ? 5 : 2, [&](uint32_t y, uint32_t x0, uint32_t n, const float* const* rows) {
      if (y < from || y >= to) return;
      const uint32_t x = std::max(x0, column_from);
      const uint32_t end = std::min(x0 + n, column_to);
      if (x >= end) return;
      const auto row = [&](int i) { return ssim || i < 2 ? rows[i] + x : nullptr; };
      row_sums(src.row(y) + x, row(1), row(4), pic.row(y) + x, row(0), row(2), row(3), end - x, fast,
               ssim, band);
    });
    double total[6];
    term_totals(band, total);
    for (int k = 0; k < 6; ++k) sums.channel[c][k] += total[k];
  }
}

Ssimulacra2Scale ssimulacra2_scale_from_sums(const Ssimulacra2Sums& sums, uint32_t width,
                                             uint32_t height) {
  Ssimulacra2Scale out;
  for (int c = 0; c < 3; ++c)
    norms_of_totals(sums.channel[c].data(), width, height, &out.ssim[c * 2], &out.edge[c * 4]);
  return out;
}

double ssimulacra2(LinearRgb source, LinearRgb distorted) {
  return ssimulacra2_from_stats(
      ssimulacra2_stats(prepare_ssimulacra2_source(std::move(source), true), std::move(distorted)));
}

}  // namespace qm
