// ADM as libvmaf's integer extractor computes it: a four-level Daubechies-2 DWT of both planes
// (16-bit bands at the first level, 32-bit after), per level the split of the distorted detail
// bands into a part restored from the reference and an additive impairment, the contrast
// sensitivity weights of Watson et al. (1997) for a 1080-line display seen from three heights,
// contrast masking by the 3×3 neighbourhood of the weighted impairment, and cube-root pooling
// over the picture less a border of a tenth on every side. The fixed-point shifts, roundings and
// 16-bit stores are the reference's, so the sums are its sums.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "quality/fused_math.h"
#include "quality/vmaf/vmaf_features.h"

namespace qm::vmaf {
namespace {

constexpr int32_t kLo[4] = {15826, 27411, 7345, -4240};
constexpr int32_t kHi[4] = {-4240, -7345, 27411, -15826};
constexpr int32_t kLoSum = 46342;

// 2^30 / i for i in −32768..32768 (index i + 32768).
const int32_t* div_lookup() {
  static const auto table = [] {
    std::vector<int32_t> t(65537, 0);
    for (int i = 1; i <= 32768; ++i) {
      const int32_t recip = static_cast<int32_t>(1073741824 / i);
      t[32768 + i] = recip;
      t[32768 - i] = -recip;
    }
    return t;
  }();
  return table.data();
}

// The visibility threshold of one DWT band (Watson et al., formula 9), for a display of 1080
// lines seen from three picture heights; float and double steps as in the reference.
float quant_step(int lambda, int theta) {
  static constexpr float a = 0.495f, k = 0.466f, f0 = 0.401f;
  static constexpr float g[4] = {1.501f, 1.0f, 0.534f, 1.0f};
  static constexpr float amp[4][4] = {{0.62171f, 0.67234f, 0.72709f, 0.67234f},
                                      {0.34537f, 0.41317f, 0.49428f, 0.41317f},
                                      {0.18004f, 0.22727f, 0.28688f, 0.22727f},
                                      {0.091401f, 0.11792f, 0.15214f, 0.11792f}};
  const float r = static_cast<float>(3.0 * 1080 * M_PI / 180.0);
  const float temp = static_cast<float>(std::log10(std::pow(2.0, lambda + 1) * f0 * g[theta] / r));
  return static_cast<float>(2.0 * a * std::pow(10.0, k * temp * temp) / amp[lambda][theta]);
}

// 1 / threshold for the h, v and d bands of a level.
std::array<float, 3> rfactors(int scale) {
  const float f1 = quant_step(scale, 1), f2 = quant_step(scale, 2);
  return {1.0f / f1, 1.0f / f1, 1.0f / f2};
}

// −1 → 1 at the start; past the end the edge sample repeats (n → n − 1).
inline int dwt_mirror(int k, int n) {
  if (k < 0) return -k;
  if (k >= n) return 2 * n - k - 1;
  return k;
}

struct Bands {
  int32_t *a, *h, *v, *d;
};

// The borders left out of a level (a tenth of each side). `ext` widens the box by the filter's
// reach, as the decoupling and weighting steps need.
struct Box {
  int left, top, right, bottom;
};
Box inner_box(int w, int h) {
  const int left = static_cast<int>(w * 0.1 - 0.5), top = static_cast<int>(h * 0.1 - 0.5);
  return {left, top, w - left, h - top};
}
Box outer_box(int w, int h) {
  int left = static_cast<int>(w * 0.1 - 0.5 - 1), top = static_cast<int>(h * 0.1 - 0.5 - 1);
  int right = w - left + 2, bottom = h - top + 2;
  left = std::max(left, 0);
  top = std::max(top, 0);
  right = std::min(right, w);
  bottom = std::min(bottom, h);
  return {left, top, right, bottom};
}

// libvmaf mirrors a level's first tap (−1 → 1) only where the level gives three or more rows
// (columns). At two, as its last level gives for a picture of 17 to 32 samples a side, the first
// output row (column) reads index −1 as it is, from what lies before the band (the row) in its
// buffers: before the reference's band, the first level's restored diagonal band as its AIM
// pass weights it, two 16-bit samples a value, from that band's last row but one; before the
// distorted picture's band, zeros; before a row's columns, zero ahead of the reference's low-pass
// row and the last sample of the row before it in memory ahead of the others (its low-pass row
// for its high-pass row, the reference's high-pass row for the distorted low-pass row). Scores
// of such pictures follow the reference only with those values.
struct Overreach {
  const int32_t* row = nullptr;  // the samples taken for row −1, or null: mirrored
  bool columns = false;          // column −1 as described above
  bool distorted = false;        // this pass is the distorted picture's
  int32_t* high_last = nullptr;  // per output row, the reference's last high-pass sample
};

// Whether a level of `n` input rows (columns) gives two: the case Overreach describes.
constexpr bool reads_before(int n) { return (n + 1) / 2 == 2; }

// The horizontal pass of one band row: for each output column j the four taps at 2j − 1 to
// 2j + 2, mirrored at the ends (`dwt_mirror`); `put` gets the four sums. Columns away from the
// ends take their taps directly, from `from` on (the caller has done those before). `before`,
// when given, holds the low- and high-pass values column 0 takes at −1 instead of mirroring.
template <class Acc, class Put>
[[gnu::always_inline]] inline void dwt_rows(const int32_t* __restrict lo,
                                            const int32_t* __restrict hi, int w, Put put,
                                            int from = 1, const int32_t* before = nullptr) {
  const int bw = (w + 1) / 2;
  auto taps = [&](int j, Acc l0, Acc l1, Acc l2, Acc l3, Acc h0, Acc h1, Acc h2, Acc h3) {
    put(j, kLo[0] * l0 + kLo[1] * l1 + kLo[2] * l2 + kLo[3] * l3,
        kHi[0] * l0 + kHi[1] * l1 + kHi[2] * l2 + kHi[3] * l3,
        kLo[0] * h0 + kLo[1] * h1 + kLo[2] * h2 + kLo[3] * h3,
        kHi[0] * h0 + kHi[1] * h1 + kHi[2] * h2 + kHi[3] * h3);
  };
  auto sums = [&](int j, int c0, int c1, int c2, int c3) {
    taps(j, lo[c0], lo[c1], lo[c2], lo[c3], hi[c0], hi[c1], hi[c2], hi[c3]);
  };
  auto edge = [&](int j) {
    sums(j, dwt_mirror(2 * j - 1, w), dwt_mirror(2 * j, w), dwt_mirror(2 * j + 1, w),
         dwt_mirror(2 * j + 2, w));
  };
  const int inner_end = std::max(1, std::min(bw, (w - 1) / 2));  // 2j + 2 ≤ w − 1
  if (before) {
    const int c2 = dwt_mirror(1, w), c3 = dwt_mirror(2, w);
    taps(0, before[0], lo[0], lo[c2], lo[c3], before[1], hi[0], hi[c2], hi[c3]);
  } else if (bw > 0) {
    edge(0);
  }
  for (int j = std::max(from, 1); j < inner_end; ++j)
    sums(j, 2 * j - 1, 2 * j, 2 * j + 1, 2 * j + 2);
  for (int j = std::max(inner_end, 1); j < bw; ++j) edge(j);
}

// First level from the picture: 16-bit intermediate rows and bands (values kept in int32).
template <class T>
[[gnu::always_inline]] inline void dwt_level0(const T* src, std::ptrdiff_t stride, int w, int h,
                                              int bpc, const Bands& out, int ostride,
                                              int32_t* __restrict lo, int32_t* __restrict hi) {
  const int bh = (h + 1) / 2;
  const int32_t add_v = 1 << (bpc - 1);
  for (int i = 0; i < bh; ++i) {
    const T* __restrict r0 = src + dwt_mirror(2 * i - 1, h) * stride;
    const T* __restrict r1 = src + dwt_mirror(2 * i, h) * stride;
    const T* __restrict r2 = src + dwt_mirror(2 * i + 1, h) * stride;
    const T* __restrict r3 = src + dwt_mirror(2 * i + 2, h) * stride;
    for (int j = 0; j < w; ++j) {
      const int32_t a = r0[j], b = r1[j], c = r2[j], d = r3[j];
      const int32_t l = kLo[0] * a + kLo[1] * b + kLo[2] * c + kLo[3] * d - kLoSum * add_v;
      const int32_t m = kHi[0] * a + kHi[1] * b + kHi[2] * c + kHi[3] * d;
      lo[j] = static_cast<int16_t>((l + add_v) >> bpc);
      hi[j] = static_cast<int16_t>((m + add_v) >> bpc);
    }
    int32_t* __restrict oa = out.a + i * ostride;
    int32_t* __restrict ov = out.v + i * ostride;
    int32_t* __restrict oh = out.h + i * ostride;
    int32_t* __restrict od = out.d + i * ostride;
    dwt_rows<int32_t>(lo, hi, w, [&](int j, int32_t sa, int32_t sv, int32_t sh, int32_t sd) {
      oa[j] = static_cast<int16_t>((sa + 32768) >> 16);
      ov[j] = static_cast<int16_t>((sv + 32768) >> 16);
      oh[j] = static_cast<int16_t>((sh + 32768) >> 16);
      od[j] = static_cast<int16_t>((sd + 32768) >> 16);
    });
  }
}

#if defined(__x86_64__)
QM_FAST_TARGET inline __m256i load8(const int32_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// Four int32_t from p, sign-extended to 64-bit lanes.
QM_FAST_TARGET inline __m256i wide4(const int32_t* p) {
  return _mm256_cvtepi32_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// (v + add) >> n of four signed 64-bit lanes, rounding down as the arithmetic shift does.
QM_FAST_TARGET inline __m256i sra_epi64(__m256i v, __m128i n) {
  const __m256i sign = _mm256_cmpgt_epi64(_mm256_setzero_si256(), v);
  return _mm256_xor_si256(_mm256_srl_epi64(_mm256_xor_si256(v, sign), n), sign);
}

// The low 32 bits of four 64-bit lanes, in order.
QM_FAST_TARGET inline __m128i narrow4(__m256i v) {
  return _mm256_castsi256_si128(
      _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(0, 2, 4, 6, 0, 0, 0, 0)));
}

// (v + add) >> n, cut to 32 bits, into four int32_t at p.
QM_FAST_TARGET inline void store_shifted4(int32_t* p, __m256i v, __m256i add, __m128i n) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), narrow4(sra_epi64(_mm256_add_epi64(v, add), n)));
}

// The even 32-bit elements of x (one per 64-bit lane) times k, as 64-bit products.
QM_FAST_TARGET inline __m256i mul_tap(__m256i x, int32_t k) {
  return _mm256_mul_epi32(x, _mm256_set1_epi64x(k));
}

// The low- and high-pass taps over the even 32-bit elements of a to d, as exact 64-bit sums.
QM_FAST_TARGET inline void taps4(__m256i a, __m256i b, __m256i c, __m256i d, __m256i& lo,
                                 __m256i& hi) {
  lo = _mm256_add_epi64(_mm256_add_epi64(mul_tap(a, kLo[0]), mul_tap(b, kLo[1])),
                        _mm256_add_epi64(mul_tap(c, kLo[2]), mul_tap(d, kLo[3])));
  hi = _mm256_add_epi64(_mm256_add_epi64(mul_tap(a, kHi[0]), mul_tap(b, kHi[1])),
                        _mm256_add_epi64(mul_tap(c, kHi[2]), mul_tap(d, kHi[3])));
}

// The vertical pass of levels 1 to 3 four columns at a time; returns the first column left.
QM_FAST_TARGET inline int dwt_columns4(const int32_t* r0, const int32_t* r1, const int32_t* r2,
                                       const int32_t* r3, int w, int64_t add, int shift,
                                       int32_t* lo, int32_t* hi) {
  const __m256i a64 = _mm256_set1_epi64x(add);
  const __m128i n = _mm_cvtsi32_si128(shift);
  int j = 0;
  for (; j + 4 <= w; j += 4) {
    __m256i l, m;
    taps4(wide4(r0 + j), wide4(r1 + j), wide4(r2 + j), wide4(r3 + j), l, m);
    store_shifted4(lo + j, l, a64, n);
    store_shifted4(hi + j, m, a64, n);
  }
  return j;
}

// The horizontal pass of levels 1 to 3 for the inner output columns from 1, four at a time:
// the taps of output j are the even elements of the eight loaded from 2j − 1, 2j, 2j + 1 and
// 2j + 2, which stay within the row while 2j + 9 < w. Returns the first column left.
QM_FAST_TARGET inline int dwt_rows4(const int32_t* lo, const int32_t* hi, int w, int64_t add,
                                    int shift, int32_t* oa, int32_t* ov, int32_t* oh,
                                    int32_t* od) {
  const __m256i a64 = _mm256_set1_epi64x(add);
  const __m128i n = _mm_cvtsi32_si128(shift);
  int j = 1;
  for (; 2 * j + 10 <= w; j += 4) {
    const int32_t* l = lo + 2 * j - 1;
    const int32_t* h = hi + 2 * j - 1;
    __m256i sa, sv, sh, sd;
    taps4(load8(l), load8(l + 1), load8(l + 2), load8(l + 3), sa, sv);
    taps4(load8(h), load8(h + 1), load8(h + 2), load8(h + 3), sh, sd);
    store_shifted4(oa + j, sa, a64, n);
    store_shifted4(ov + j, sv, a64, n);
    store_shifted4(oh + j, sh, a64, n);
    store_shifted4(od + j, sd, a64, n);
  }
  return j;
}
#endif

// Levels 1 to 3 from the previous level's approximation band (32-bit). `Fast`: four columns
// at a time where no tap is mirrored.
template <bool Fast>
[[gnu::always_inline]] inline void dwt_level(const int32_t* src, int stride, int w, int h,
                                             int scale, const Bands& out, int ostride,
                                             int32_t* __restrict lo, int32_t* __restrict hi,
                                             const Overreach& over) {
  static constexpr int32_t add_v[3] = {0, 32768, 32768};
  static constexpr int sh_v[3] = {0, 16, 16};
  static constexpr int32_t add_h[3] = {16384, 32768, 16384};
  static constexpr int sh_h[3] = {15, 16, 15};
  const int bh = (h + 1) / 2;
  const int64_t av = add_v[scale - 1], ah = add_h[scale - 1];
  const int sv_ = sh_v[scale - 1], shh = sh_h[scale - 1];
  for (int i = 0; i < bh; ++i) {
    const int32_t* __restrict r0 =
        i == 0 && over.row ? over.row : src + dwt_mirror(2 * i - 1, h) * stride;
    const int32_t* __restrict r1 = src + dwt_mirror(2 * i, h) * stride;
    const int32_t* __restrict r2 = src + dwt_mirror(2 * i + 1, h) * stride;
    const int32_t* __restrict r3 = src + dwt_mirror(2 * i + 2, h) * stride;
    int from = 0;
#if defined(__x86_64__)
    if constexpr (Fast) from = dwt_columns4(r0, r1, r2, r3, w, av, sv_, lo, hi);
#endif
    for (int j = from; j < w; ++j) {
      const int64_t a = r0[j], b = r1[j], c = r2[j], d = r3[j];
      const int64_t l = kLo[0] * a + kLo[1] * b + kLo[2] * c + kLo[3] * d;
      const int64_t m = kHi[0] * a + kHi[1] * b + kHi[2] * c + kHi[3] * d;
      lo[j] = static_cast<int32_t>((l + av) >> sv_);
      hi[j] = static_cast<int32_t>((m + av) >> sv_);
    }
    int32_t* __restrict oa = out.a + i * ostride;
    int32_t* __restrict ov = out.v + i * ostride;
    int32_t* __restrict oh = out.h + i * ostride;
    int32_t* __restrict od = out.d + i * ostride;
    int32_t before[2] = {0, 0};
    if (over.columns) {
      before[0] = over.distorted ? over.high_last[i] : 0;
      before[1] = lo[w - 1];
      if (!over.distorted) over.high_last[i] = hi[w - 1];
    }
    from = 1;
#if defined(__x86_64__)
    if constexpr (Fast) from = dwt_rows4(lo, hi, w, ah, shh, oa, ov, oh, od);
#endif
    dwt_rows<int64_t>(
        lo, hi, w,
        [&](int j, int64_t sa, int64_t sv, int64_t sh, int64_t sd) {
          oa[j] = static_cast<int32_t>((sa + ah) >> shh);
          ov[j] = static_cast<int32_t>((sv + ah) >> shh);
          oh[j] = static_cast<int32_t>((sh + ah) >> shh);
          od[j] = static_cast<int32_t>((sd + ah) >> shh);
        },
        from, over.columns ? before : nullptr);
  }
}

// Whether the angle between (oh, ov) and (th, tv) is below one degree, in the reference's mix of
// float and double.
inline bool within_one_degree(int64_t oh, int64_t ov, int64_t th, int64_t tv) {
  static const float cos_1deg_sq =
      static_cast<float>(std::cos(1.0 * M_PI / 180.0) * std::cos(1.0 * M_PI / 180.0));
  const int64_t ot_dp = oh * th + ov * tv;
  const int64_t o_mag_sq = oh * oh + ov * ov;
  const int64_t t_mag_sq = th * th + tv * tv;
  const double dp = static_cast<float>(ot_dp) / 4096.0;
  return dp >= 0.0f && dp * dp >= cos_1deg_sq * (static_cast<float>(o_mag_sq) / 4096.0) *
                                      (static_cast<float>(t_mag_sq) / 4096.0);
}

// The part of the distorted coefficient t explained by the reference coefficient o: o × clamp(t /
// o, 0, 1) with the reciprocal from the table (15 significant bits), then the enhancement gain
// limit (100) when the angle test holds.
inline int32_t restored(int32_t o, int32_t t, bool angle, const int32_t* div) {
  int64_t k;
  if (o == 0) {
    k = 32768;
  } else {
    const uint32_t mag = static_cast<uint32_t>(std::abs(o));
    int shift = 0;
    uint32_t msb = mag;
    if (mag >= 32768) {
      shift = 17 - std::countl_zero(mag);
      msb = (mag + (1u << (shift - 1))) >> shift;
    }
    const int64_t sign = o < 0 ? -1 : 1;
    k = ((static_cast<int64_t>(div[msb + 32768]) * t) * sign + (int64_t{1} << (14 + shift))) >>
        (15 + shift);
  }
  k = std::clamp<int64_t>(k, 0, 32768);
  int32_t r = static_cast<int32_t>((k * o + 16384) >> 15);
  if (angle && k > 0 && o > 0) r = static_cast<int32_t>(std::min<double>(r * 100.0, t));
  if (angle && k > 0 && o < 0) r = static_cast<int32_t>(std::max<double>(r * 100.0, t));
  return r;
}

struct Level {
  Bands ref, dis;
  int32_t *rh, *rv, *rd;  // restored part
  int32_t* mask;          // per coefficient: the masking contributions of the three orientations
  int32_t* centre;        // per coefficient: the three orientations' centre terms
};

// The CSF weights of one level in fixed point and the masking steps derived from them.
struct CsfSteps {
  int64_t mul[3];
  int64_t add[3];
  int shift[3];
};

CsfSteps csf_steps(int scale) {
  if (scale == 0)  // 1/threshold × 2^21, 2^21, 2^23
    return {{36453, 36453, 49417}, {16384, 16384, 65535}, {15, 15, 17}};
  const auto r = rfactors(scale);
  CsfSteps c{};
  for (int t = 0; t < 3; ++t) {
    c.mul[t] = static_cast<uint32_t>(r[t] * std::pow(2.0, 32));
    c.add[t] = int64_t{1} << 27;
    c.shift[t] = 28;
  }
  return c;
}

#if defined(__x86_64__)
QM_FAST_TARGET inline void store8(int32_t* p, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

// The low 16 bits of each lane, sign-extended (a store to int16_t and back).
QM_FAST_TARGET inline __m256i to_int16(__m256i v) {
  return _mm256_srai_epi32(_mm256_slli_epi32(v, 16), 16);
}

// Each lane rounded to a float and back.
QM_FAST_TARGET inline __m256d as_float(__m256d x) { return _mm256_cvtps_pd(_mm256_cvtpd_ps(x)); }

// (r × v + add) >> count of the low 32-bit halves of four 64-bit lanes (signed products), or 0
// where the sum is negative.
QM_FAST_TARGET inline __m256i shifted_product(__m256i r, __m256i v, __m256i add, __m256i count) {
  const __m256i low = _mm256_set1_epi64x(0xFFFFFFFF);
  const __m256i p = _mm256_add_epi64(_mm256_mul_epi32(r, v), _mm256_and_si256(add, low));
  const __m256i k = _mm256_srlv_epi64(p, _mm256_and_si256(count, low));
  return _mm256_andnot_si256(_mm256_cmpgt_epi64(_mm256_setzero_si256(), p), k);
}

// within_one_degree for four lanes of 16-bit coefficients, as a mask of 64-bit lanes: every
// product and sum is exact in a double, so the float roundings are the portable code's.
QM_FAST_TARGET inline __m256d within_one_degree4(__m128i oh, __m128i ov, __m128i th,
                                                 __m128i tv) {
  static const double cos_1deg_sq =
      static_cast<float>(std::cos(1.0 * M_PI / 180.0) * std::cos(1.0 * M_PI / 180.0));
  const __m256d a = _mm256_cvtepi32_pd(oh), b = _mm256_cvtepi32_pd(ov);
  const __m256d c = _mm256_cvtepi32_pd(th), d = _mm256_cvtepi32_pd(tv);
  const __m256d scale = _mm256_set1_pd(1.0 / 4096.0);
  const __m256d dp = _mm256_mul_pd(as_float(_mm256_add_pd(_mm256_mul_pd(a, c), _mm256_mul_pd(b, d))), scale);
  const __m256d om = _mm256_mul_pd(as_float(_mm256_add_pd(_mm256_mul_pd(a, a), _mm256_mul_pd(b, b))), scale);
  const __m256d tm = _mm256_mul_pd(as_float(_mm256_add_pd(_mm256_mul_pd(c, c), _mm256_mul_pd(d, d))), scale);
  const __m256d rhs = _mm256_mul_pd(_mm256_mul_pd(_mm256_set1_pd(cos_1deg_sq), om), tm);
  return _mm256_and_pd(_mm256_cmp_pd(dp, _mm256_setzero_pd(), _CMP_GE_OQ),
                       _mm256_cmp_pd(_mm256_mul_pd(dp, dp), rhs, _CMP_GE_OQ));
}

// `restored` for eight 16-bit coefficients; `angle` holds all-ones lanes where the angle test
// passed.
QM_FAST_TARGET inline __m256i restored8(__m256i o, __m256i t, __m256i angle, const int32_t* div) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i mag = _mm256_abs_epi32(o);
  // Only 32768 has more than 15 significant bits: it is looked up as 16384 with one more shift.
  const __m256i big = _mm256_cmpgt_epi32(mag, _mm256_set1_epi32(32767));
  const __m256i msb = _mm256_blendv_epi8(mag, _mm256_set1_epi32(16384), big);
  const __m256i recip = _mm256_sign_epi32(_mm256_i32gather_epi32(div + 32768, msb, 4), o);
  const __m256i extra = _mm256_and_si256(big, _mm256_set1_epi32(1));
  const __m256i round = _mm256_sllv_epi32(_mm256_set1_epi32(1 << 14), extra);
  const __m256i count = _mm256_add_epi32(extra, _mm256_set1_epi32(15));
  // 64-bit products of the even and the odd lanes; a negative one clamps to 0.
  const __m256i even = shifted_product(recip, t, round, count);
  const __m256i odd =
      shifted_product(_mm256_srli_epi64(recip, 32), _mm256_srli_epi64(t, 32),
                      _mm256_srli_epi64(round, 32), _mm256_srli_epi64(count, 32));
  __m256i k = _mm256_blend_epi32(even, _mm256_slli_epi64(odd, 32), 0xAA);
  k = _mm256_min_epi32(k, _mm256_set1_epi32(32768));
  k = _mm256_blendv_epi8(k, _mm256_set1_epi32(32768), _mm256_cmpeq_epi32(o, zero));
  __m256i r = _mm256_srai_epi32(_mm256_add_epi32(_mm256_mullo_epi32(k, o), _mm256_set1_epi32(16384)), 15);
  const __m256i gain = _mm256_and_si256(angle, _mm256_cmpgt_epi32(k, zero));
  const __m256i r100 = _mm256_mullo_epi32(r, _mm256_set1_epi32(100));
  r = _mm256_blendv_epi8(r, _mm256_min_epi32(r100, t), _mm256_and_si256(gain, _mm256_cmpgt_epi32(o, zero)));
  r = _mm256_blendv_epi8(r, _mm256_max_epi32(r100, t), _mm256_and_si256(gain, _mm256_cmpgt_epi32(zero, o)));
  return r;
}

// decouple_csf<true> for eight coefficients of the first level from `p`.
QM_FAST_TARGET inline void decouple_csf0_8(const Level& L, int p, const CsfSteps& c,
                                           const int32_t* div) {
  const __m256i o[3] = {load8(L.ref.h + p), load8(L.ref.v + p), load8(L.ref.d + p)};
  const __m256i t[3] = {load8(L.dis.h + p), load8(L.dis.v + p), load8(L.dis.d + p)};
  const __m256d lo = within_one_degree4(_mm256_castsi256_si128(o[0]), _mm256_castsi256_si128(o[1]),
                                        _mm256_castsi256_si128(t[0]), _mm256_castsi256_si128(t[1]));
  const __m256d hi = within_one_degree4(
      _mm256_extracti128_si256(o[0], 1), _mm256_extracti128_si256(o[1], 1),
      _mm256_extracti128_si256(t[0], 1), _mm256_extracti128_si256(t[1], 1));
  // The 64-bit masks narrowed to 32-bit lanes.
  const __m256i pick = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
  const __m256i angle = _mm256_blend_epi32(
      _mm256_permutevar8x32_epi32(_mm256_castpd_si256(lo), pick),
      _mm256_permutevar8x32_epi32(_mm256_castpd_si256(hi), pick), 0xF0);
  int32_t* rs[3] = {L.rh, L.rv, L.rd};
  __m256i mask = _mm256_setzero_si256(), centre = mask;
  for (int k = 0; k < 3; ++k) {
    const __m256i r = restored8(o[k], t[k], angle, div);
    store8(rs[k] + p, r);
    const __m256i a = to_int16(_mm256_sub_epi32(t[k], r));
    const __m256i v = to_int16(_mm256_sra_epi32(
        _mm256_add_epi32(_mm256_mullo_epi32(a, _mm256_set1_epi32(static_cast<int32_t>(c.mul[k]))),
                         _mm256_set1_epi32(static_cast<int32_t>(c.add[k]))),
        _mm_cvtsi32_si128(c.shift[k])));
    const __m256i m = _mm256_abs_epi32(v);
    const __m256i half = _mm256_set1_epi32(2048);
    mask = _mm256_add_epi32(mask, to_int16(_mm256_srai_epi32(
        _mm256_add_epi32(_mm256_mullo_epi32(m, _mm256_set1_epi32(4369)), half), 12)));
    centre = _mm256_add_epi32(centre, to_int16(_mm256_srai_epi32(
        _mm256_add_epi32(_mm256_mullo_epi32(m, _mm256_set1_epi32(8738)), half), 12)));
  }
  store8(L.mask + p, mask);
  store8(L.centre + p, centre);
}
#endif

// Per coefficient of the level (over the box the later steps read): the split of the distorted
// coefficient into the restored part and the additive impairment; the impairment weighted by
// the CSF; its masking contribution (a thirtieth of its magnitude) and the centre term of the
// masking threshold (a fifteenth), each summed over the three orientations, which is all the
// masking step reads of them. `Fast`: the first level eight coefficients at a time.
template <bool Fast, bool First>
[[gnu::always_inline]] inline void decouple_csf(const Level& L, int w, int h, int stride,
                                                int scale) {
  const int32_t* div = div_lookup();
  const Box b = outer_box(w, h);
  const CsfSteps c = csf_steps(scale);
  for (int i = b.top; i < b.bottom; ++i) {
    int from = b.left;
#if defined(__x86_64__)
    if constexpr (Fast && First)
      for (; from + 8 <= b.right; from += 8) decouple_csf0_8(L, i * stride + from, c, div);
#endif
    for (int j = from; j < b.right; ++j) {
      const int p = i * stride + j;
      const int32_t o[3] = {L.ref.h[p], L.ref.v[p], L.ref.d[p]};
      const int32_t t[3] = {L.dis.h[p], L.dis.v[p], L.dis.d[p]};
      const bool angle = within_one_degree(o[0], o[1], t[0], t[1]);
      int32_t* rs[3] = {L.rh, L.rv, L.rd};
      int32_t mask = 0, centre = 0;
      for (int k = 0; k < 3; ++k) {
        const int32_t r = restored(o[k], t[k], angle, div);
        rs[k][p] = r;
        if constexpr (First) {
          const int32_t a = static_cast<int16_t>(t[k] - r);
          const int16_t v = static_cast<int16_t>((c.mul[k] * a + c.add[k]) >> c.shift[k]);
          const int32_t m = std::abs(static_cast<int32_t>(v));
          mask += static_cast<int16_t>((4369 * m + 2048) >> 12);
          centre += static_cast<int16_t>((8738 * m + 2048) >> 12);
        } else {
          const int64_t a = t[k] - r;
          const int32_t v = static_cast<int32_t>((c.mul[k] * a + c.add[k]) >> c.shift[k]);
          const int64_t m = std::abs(static_cast<int64_t>(v));
          mask += static_cast<int32_t>((int64_t{143165577} * m + (int64_t{1} << 31)) >> 32);
          centre += static_cast<int32_t>((int64_t{286331153} * m + (int64_t{1} << 31)) >> 32);
        }
      }
      L.mask[p] = mask;
      L.centre[p] = centre;
    }
  }
}

// The CSF-weighted energy of the reference's detail bands, cube-root pooled.
float csf_den(const Level& L, int w, int h, int stride, int scale) {
  const auto rf = rfactors(scale);
  const Box b = inner_box(w, h);
  const int32_t* bands[3] = {L.ref.h, L.ref.v, L.ref.d};
  uint64_t acc[3] = {0, 0, 0};
  double shift_csf;
  if (scale == 0) {
    int sh = static_cast<int>(std::ceil(std::log2((b.bottom - b.top) * (b.right - b.left)) - 20));
    sh = std::max(sh, 0);
    const uint64_t add = sh > 0 ? (uint64_t{1} << (sh - 1)) : 0;
    for (int t = 0; t < 3; ++t)
      for (int i = b.top; i < b.bottom; ++i) {
        uint64_t inner = 0;
        const int32_t* row = bands[t] + i * stride;
        for (int j = b.left; j < b.right; ++j) {
          const uint64_t v = static_cast<uint16_t>(std::abs(row[j]));
          inner += v * v * v;
        }
        acc[t] += (inner + add) >> sh;
      }
    shift_csf = std::pow(2, 18 - sh);
  } else {
    static constexpr int shift_sq[3] = {31, 30, 31};
    static constexpr int to_float[3] = {32, 27, 23};
    const int sq = shift_sq[scale - 1];
    const uint64_t add_sq = uint64_t{1} << sq;
    const uint32_t shift_cub = static_cast<uint32_t>(std::ceil(std::log2(b.right - b.left)));
    const uint64_t add_cub = static_cast<uint32_t>(std::pow(2, shift_cub - 1.0));
    const uint32_t shift_acc = static_cast<uint32_t>(std::ceil(std::log2(b.bottom - b.top)));
    const uint64_t add_acc = static_cast<uint32_t>(std::pow(2, shift_acc - 1.0));
    for (int t = 0; t < 3; ++t)
      for (int i = b.top; i < b.bottom; ++i) {
        uint64_t inner = 0;
        const int32_t* row = bands[t] + i * stride;
        for (int j = b.left; j < b.right; ++j) {
          const uint64_t v = static_cast<uint32_t>(std::abs(row[j]));
          inner += ((((v * v) + add_sq) >> sq) * v + add_cub) >> shift_cub;
        }
        acc[t] += (inner + add_acc) >> shift_acc;
      }
    shift_csf = std::pow(2, static_cast<double>(to_float[scale - 1]) - shift_acc - shift_cub);
  }
  const float powf_add = std::pow((b.bottom - b.top) * (b.right - b.left) / 32.0f, 1.0f / 3.0f);
  float sum = 0;
  for (int t = 0; t < 3; ++t) {
    const double c = static_cast<double>(acc[t] / shift_csf) * std::pow(rf[t], 3);
    sum += std::pow(static_cast<float>(c), 1.0f / 3.0f) + powf_add;
  }
  return sum;
}

// The masking step's fixed-point constants of a level, per orientation.
struct CmSteps {
  int64_t mul[3], add_sq[3], add_cub[3];
  int shift_sq[3], shift_sub[3], shift_cub[3];
};

#if defined(__x86_64__)
// The first level's masking terms of eight inner columns from j of row i (the columns on both
// sides in `col`), added to the 64-bit lanes of `inner`.
QM_FAST_TARGET inline void cm0_8(const Level& L, const int32_t* col, const int32_t* mi, int p,
                                 int j, const CmSteps& c, __m256i* inner) {
  const int32_t* rs[3] = {L.rh, L.rv, L.rd};
  const __m256i thr = _mm256_add_epi32(
      _mm256_sub_epi32(_mm256_add_epi32(_mm256_add_epi32(load8(col + j - 1), load8(col + j)),
                                        load8(col + j + 1)),
                       load8(mi + j)),
      load8(L.centre + p));
  for (int t = 0; t < 3; ++t) {
    __m256i x = _mm256_abs_epi32(
        _mm256_mullo_epi32(load8(rs[t] + p), _mm256_set1_epi32(static_cast<int32_t>(c.mul[t]))));
    x = _mm256_sub_epi32(x, _mm256_sll_epi32(thr, _mm_cvtsi32_si128(c.shift_sub[t])));
    x = _mm256_max_epi32(x, _mm256_setzero_si256());
    const __m256i add_sq = _mm256_set1_epi64x(c.add_sq[t]);
    const __m256i add_cub = _mm256_set1_epi64x(c.add_cub[t]);
    const __m128i sh_sq = _mm_cvtsi32_si128(c.shift_sq[t]);
    const __m128i sh_cub = _mm_cvtsi32_si128(c.shift_cub[t]);
    for (const __m256i xs : {x, _mm256_srli_epi64(x, 32)}) {
      // x ≥ 0: its square and the shift are unsigned; x_sq keeps the low 32 bits, signed.
      const __m256i x_sq = _mm256_srl_epi64(_mm256_add_epi64(_mm256_mul_epu32(xs, xs), add_sq), sh_sq);
      inner[t] = _mm256_add_epi64(
          inner[t], sra_epi64(_mm256_add_epi64(_mm256_mul_epi32(x_sq, xs), add_cub), sh_cub));
    }
  }
}

QM_FAST_TARGET inline int64_t hsum_epi64(__m256i v) {
  alignas(32) int64_t out[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(out), v);
  return out[0] + out[1] + out[2] + out[3];
}

// The first level's masking terms of row i (starting at `row`) from column `from` on, eight
// columns at a time, added to `inner`; returns the first column left.
QM_FAST_TARGET inline int cm0_row(const Level& L, const int32_t* col, const int32_t* mi, int row,
                                  int from, int end, const CmSteps& c, int64_t* inner) {
  __m256i wide[3] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
  for (; from + 8 <= end; from += 8) cm0_8(L, col, mi, row + from, from, c, wide);
  for (int t = 0; t < 3; ++t) inner[t] += hsum_epi64(wide[t]);
  return from;
}
#endif

// Contrast masking: each restored coefficient less the masking threshold (the 3×3 sum of the
// masking maps of all three orientations, the centre counted at a fifteenth), cubed and pooled.
// Outside the picture the neighbourhood is mirrored at the first row and column (−1 → 1) and
// repeats the last one. `Fast`: the first level's inner columns eight at a time.
template <bool Fast>
[[gnu::always_inline]] inline float cm(const Level& L, int w, int h, int stride, int scale,
                                       std::vector<int32_t>& rows) {
  const Box b = inner_box(w, h);
  const int start_col = std::max(b.left, 1), end_col = std::min(b.right, w - 1);
  const int start_row = std::max(b.top, 1), end_row = std::min(b.bottom, h - 1);
  const int32_t* rs[3] = {L.rh, L.rv, L.rd};

  CmSteps c{};
  int64_t add_x = 0;
  int shift_x = 0;
  const uint32_t shift_inner = static_cast<uint32_t>(std::ceil(std::log2(h)));
  const int64_t add_inner = static_cast<uint32_t>(std::pow(2, shift_inner - 1.0));
  if (scale == 0) {
    c.mul[0] = 36453, c.mul[1] = 36453, c.mul[2] = 49417;
    c.shift_sq[0] = c.shift_sq[1] = 29, c.shift_sq[2] = 30;
    c.add_sq[0] = c.add_sq[1] = 268435456, c.add_sq[2] = 536870912;
    c.shift_sub[0] = c.shift_sub[1] = 10, c.shift_sub[2] = 12;
    const uint32_t c_hv = static_cast<uint32_t>(std::ceil(std::log2(w) - 4));
    const uint32_t c_d = static_cast<uint32_t>(std::ceil(std::log2(w) - 3));
    c.shift_cub[0] = c.shift_cub[1] = static_cast<int>(c_hv), c.shift_cub[2] = static_cast<int>(c_d);
    c.add_cub[0] = c.add_cub[1] = static_cast<uint32_t>(std::pow(2, c_hv - 1.0));
    c.add_cub[2] = static_cast<uint32_t>(std::pow(2, c_d - 1.0));
  } else {
    const auto r = rfactors(scale);
    for (int t = 0; t < 3; ++t) c.mul[t] = static_cast<uint32_t>(r[t] * std::pow(2.0, 32));
    add_x = int64_t{1} << 27, shift_x = 28;
    const uint32_t cub = static_cast<uint32_t>(std::ceil(std::log2(w)));
    for (int t = 0; t < 3; ++t) {
      c.shift_sq[t] = 30, c.add_sq[t] = 536870912, c.shift_sub[t] = 0;
      c.shift_cub[t] = static_cast<int>(cub);
      c.add_cub[t] = static_cast<uint32_t>(std::pow(2, cub - 1.0));
    }
  }

  // Columns scored: the first and last only when the box reaches them.
  const bool first_col = b.left <= 0, last_col = b.right > w - 1;
  const int lo = first_col ? 0 : start_col - 1, hi = last_col ? w - 1 : end_col;
  rows.resize(static_cast<size_t>(w));
  int32_t* col = rows.data();  // per column: the masking sums of the three rows

  int64_t acc[3] = {0, 0, 0};
  auto row = [&](int i) {
    std::array<int64_t, 3> inner{0, 0, 0};
    const int up = i == 0 ? 1 : i - 1, down = i == h - 1 ? h - 1 : i + 1;
    const int32_t* mu = L.mask + up * stride;
    const int32_t* mi = L.mask + i * stride;
    const int32_t* md = L.mask + down * stride;
    for (int j = lo; j <= hi; ++j) col[j] = mu[j] + mi[j] + md[j];
    auto point = [&](int j) {
      const int left = j == 0 ? 1 : j - 1, right = j == w - 1 ? w - 1 : j + 1;
      const int p = i * stride + j;
      const int32_t thr = col[left] + col[j] + col[right] - mi[j] + L.centre[p];
      for (int t = 0; t < 3; ++t) {
        int32_t x;
        if (scale == 0)
          x = static_cast<int32_t>(rs[t][p] * c.mul[t]);
        else
          x = static_cast<int32_t>((rs[t][p] * c.mul[t] + add_x) >> shift_x);
        x = std::abs(x) - (thr << c.shift_sub[t]);
        x = std::max(x, 0);
        const int32_t x_sq =
            static_cast<int32_t>((static_cast<int64_t>(x) * x + c.add_sq[t]) >> c.shift_sq[t]);
        inner[t] += (static_cast<int64_t>(x_sq) * x + c.add_cub[t]) >> c.shift_cub[t];
      }
    };
    if (first_col) point(0);
    int from = start_col;
#if defined(__x86_64__)
    if constexpr (Fast) {
      if (scale == 0) from = cm0_row(L, col, mi, i * stride, from, end_col, c, inner.data());
    }
#endif
    for (int j = from; j < end_col; ++j) point(j);
    if (last_col) point(w - 1);
    return inner;
  };
  // The first row's terms and the last row's are summed apart from the rows between.
  std::array<int64_t, 3> first{0, 0, 0}, last{0, 0, 0};
  if (b.top <= 0) first = row(0);
  for (int t = 0; t < 3; ++t) acc[t] += (first[t] + add_inner) >> shift_inner;
  for (int i = start_row; i < end_row; ++i) {
    const auto in = row(i);
    for (int t = 0; t < 3; ++t) acc[t] += (in[t] + add_inner) >> shift_inner;
  }
  if (b.bottom > h - 1) last = row(h - 1);
  for (int t = 0; t < 3; ++t) acc[t] += (last[t] + add_inner) >> shift_inner;

  const float area_term =
      std::pow((b.bottom - b.top) * (b.right - b.left) / 32.0f, 1.0f / 3.0f);
  float sum = 0;
  for (int t = 0; t < 3; ++t) {
    float f;
    if (scale == 0) {
      const int e = (t == 2 ? 57 : 52) - c.shift_cub[t] - static_cast<int>(shift_inner);
      f = static_cast<float>(acc[t] / std::pow(2, e));
    } else {
      static constexpr int e0[3] = {45, 39, 36};
      const float fs =
          static_cast<float>(std::pow(2, e0[scale - 1] - c.shift_cub[t] - static_cast<int>(shift_inner)));
      f = static_cast<float>(acc[t]) / fs;
    }
    sum += std::pow(f, 1.0f / 3.0f) + area_term;
  }
  return sum;
}

// The `n` samples the reference's last level takes for the row before its reference band
// (Overreach): from row h − 2 of the first level's restored diagonal band (w × h, over the box
// decouple_csf fills), weighted as the AIM pass weights it, two 16-bit samples a value.
void row_before_band(const Level& L, int w, int h, int stride, int n, int32_t* out) {
  const Box b = outer_box(w, h);
  const int r = h - 2;
  auto weighted = [&](int k) -> uint32_t {
    if (r < b.top || r >= b.bottom || k < b.left || k >= b.right) return 0;
    return static_cast<uint16_t>((49417 * L.rd[r * stride + k] + 65535) >> 17);
  };
  for (int j = 0; j < n; ++j)
    out[j] = static_cast<int32_t>(weighted(2 * j) | (weighted(2 * j + 1) << 16));
}

template <bool Fast, class T>
[[gnu::always_inline]] inline double adm_impl(const Luma& ref, const Luma& dis, AdmScratch& s) {
  int w = static_cast<int>(ref.width), h = static_cast<int>(ref.height);
  const int stride = (w + 1) / 2;
  const size_t plane = static_cast<size_t>(stride) * ((h + 1) / 2);
  // ref a h v d, dis a h v d, next-level inputs for ref and dis, 5 derived maps.
  s.bands.resize(plane * 15);
  s.rows.resize(static_cast<size_t>(w) * 2);
  int32_t* p = s.bands.data();
  auto take = [&] {
    int32_t* q = p;
    p += plane;
    return q;
  };
  Level L{};
  L.ref = {take(), take(), take(), take()};
  L.dis = {take(), take(), take(), take()};
  int32_t* prev_ref = take();
  int32_t* prev_dis = take();
  L.rh = take(), L.rv = take(), L.rd = take();
  L.mask = take(), L.centre = take();
  int32_t* lo = s.rows.data();
  int32_t* hi = lo + w;

  // The last level's input. From 17 samples a side, only it can give two rows or columns and
  // read before its band (Overreach).
  auto half = [](int n) { return (n + 1) / 2; };
  const int last_w = half(half(half(w))), last_h = half(half(half(h)));
  Overreach over_ref, over_dis;
  if (reads_before(last_w) || reads_before(last_h)) {
    // The row before the reference's band, the distorted's (zeros), the high-pass rows' ends.
    s.overreach.assign(static_cast<size_t>(2 * last_w + half(last_h)), 0);
    int32_t* q = s.overreach.data();
    const bool rows = reads_before(last_h), columns = reads_before(last_w);
    int32_t* high_last = q + 2 * last_w;
    over_ref = {rows ? q : nullptr, columns, false, high_last};
    over_dis = {rows ? q + last_w : nullptr, columns, true, high_last};
  }

  const double limit = 1e-10 * (w * h) / (1920.0 * 1080.0);
  double num = 0, den = 0;
  for (int scale = 0; scale < 4; ++scale) {
    if (scale == 0) {
      dwt_level0(static_cast<const T*>(ref.data), ref.stride, w, h, ref.bpc, L.ref, stride, lo, hi);
      dwt_level0(static_cast<const T*>(dis.data), dis.stride, w, h, dis.bpc, L.dis, stride, lo, hi);
    } else {
      std::copy(L.ref.a, L.ref.a + plane, prev_ref);
      std::copy(L.dis.a, L.dis.a + plane, prev_dis);
      const bool last = scale == 3;
      dwt_level<Fast>(prev_ref, stride, w, h, scale, L.ref, stride, lo, hi,
                      last ? over_ref : Overreach{});
      dwt_level<Fast>(prev_dis, stride, w, h, scale, L.dis, stride, lo, hi,
                      last ? over_dis : Overreach{});
    }
    w = (w + 1) / 2;
    h = (h + 1) / 2;
    if (scale == 0) {
      decouple_csf<Fast, true>(L, w, h, stride, scale);
      if (over_ref.row) row_before_band(L, w, h, stride, last_w, s.overreach.data());
    } else {
      decouple_csf<Fast, false>(L, w, h, stride, scale);
    }
    den += csf_den(L, w, h, stride, scale);
    num += cm<Fast>(L, w, h, stride, scale, s.cm_rows);
  }
  num = num < limit ? 0 : num;
  den = den < limit ? 0 : den;
  return den == 0.0 ? 1.0 : num / den;
}

QM_FAST_TARGET double adm_fast(const Luma& ref, const Luma& dis, AdmScratch& s) {
  return ref.bpc == 8 ? adm_impl<true, uint8_t>(ref, dis, s) : adm_impl<true, uint16_t>(ref, dis, s);
}

double adm_plain(const Luma& ref, const Luma& dis, AdmScratch& s) {
  return ref.bpc == 8 ? adm_impl<false, uint8_t>(ref, dis, s)
                      : adm_impl<false, uint16_t>(ref, dis, s);
}

}  // namespace

double adm_score(const Luma& ref, const Luma& dis, AdmScratch& s) {
  return fast_target_available() ? adm_fast(ref, dis, s) : adm_plain(ref, dis, s);
}

double adm_score_portable(const Luma& ref, const Luma& dis, AdmScratch& s) {
  return adm_plain(ref, dis, s);
}

}  // namespace qm::vmaf
