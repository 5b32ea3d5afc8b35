// VIF as libvmaf's integer extractor computes it: per scale a separable Gaussian (17, 9, 5, 3
// taps, coefficients summing to 2^16) over the reference, the distorted picture, their squares
// and their product, mirrored at the edges without repeating the edge sample; the local
// variances in fixed point; the information ratio as base-2 logarithms from a 2^15..2^16 table
// (11 fractional bits). Between scales both planes are filtered with the next scale's kernel and
// every second row and column kept. The per-pixel terms follow the reference's integer steps
// exactly, so the sums are the reference's sums.
#include <algorithm>
#include <bit>
#include <cmath>
#include <type_traits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "quality/fused_math.h"
#include "quality/vmaf/vmaf_features.h"

namespace qm::vmaf {
namespace {

constexpr uint16_t kF17[17] = {489,  935,  1640, 2640, 3896, 5274, 6547, 7455, 7784,
                               7455, 6547, 5274, 3896, 2640, 1640, 935,  489};
constexpr uint16_t kF9[9] = {1244, 3663, 7925, 12590, 14692, 12590, 7925, 3663, 1244};
constexpr uint16_t kF5[5] = {3571, 16004, 26386, 16004, 3571};
constexpr uint16_t kF3[3] = {10904, 43728, 10904};

constexpr int kPad = 8;  // the widest kernel's half width

// 2048 × log2(i) for i in 2^15..2^16 − 1, rounded as the reference rounds it (through a float).
const uint16_t* log2_table() {
  static const auto table = [] {
    std::vector<uint16_t> t(65536 + 2, 0);  // the vector gather reads two bytes past the end
    for (unsigned i = 32767; i < 65536; ++i)
      t[i] = static_cast<uint16_t>(std::round(std::log2(static_cast<float>(i)) * 2048));
    return t;
  }();
  return table.data();
}

inline int32_t log2_32(const uint16_t* table, uint32_t v) {
  const int k = 16 - std::countl_zero(v);
  return table[v >> k] + 2048 * k;
}

inline int32_t log2_64(const uint16_t* table, uint64_t v) {
  const int k = 48 - std::countl_zero(v);
  return table[v >> k] + 2048 * k;
}

// Mirror without repeating the edge: −1 → 1, n → n − 2.
inline int mirrored_row(int k, int n) {
  if (k < 0) return -k;
  if (k >= n) return 2 * (n - 1) - k;
  return k;
}

// Fills the kPad samples before and after `row[0..w)` with its mirror image.
inline void pad_row(uint32_t* row, int w) {
  for (int f = 1; f <= kPad; ++f) {
    row[-f] = row[std::min(f, w - 1)];
    row[w - 1 + f] = row[std::max(w - 1 - f, 0)];
  }
}

struct Sums {
  int64_t num_log = 0, den_log = 0, num_lin = 0, den_lin = 0;
};

// Sums of products of 16-bit values with 16-bit coefficients (at most 2^48 each, 17 of them)
// are exact in a double, which vectorises where 64-bit integer products do not.
template <class Acc>
using Wide = std::conditional_t<std::is_same_v<Acc, uint64_t>, double, uint32_t>;

// (s + add) >> sh for an exact sum held in a double or in 32 bits.
template <class S>
[[gnu::always_inline]] inline uint32_t round_shift(S s, uint64_t add, int sh) {
  if constexpr (std::is_same_v<S, double>)
    return static_cast<uint32_t>(static_cast<uint64_t>(
        std::floor((s + static_cast<double>(add)) * std::ldexp(1.0, -sh))));
  else
    return (s + static_cast<uint32_t>(add)) >> sh;
}

// Vertical pass of one output row: the filtered values and their squares and product, shifted
// as the reference shifts them at this scale. Tap by tap over blocks of columns, so the column
// loop vectorises; 32 bits hold the squares of 8-bit samples.
template <int FW, class T, class Acc>
[[gnu::always_inline]] inline void vertical_stats(const T* const* r, const T* const* d,
                                                  const uint16_t* f, int w, uint32_t add_mu,
                                                  int sh_mu, Acc add_sq, int sh_sq,
                                                  uint32_t* __restrict m1, uint32_t* __restrict m2,
                                                  uint32_t* __restrict xx,
                                                  uint32_t* __restrict yy,
                                                  uint32_t* __restrict xy, int from = 0) {
  using S = Wide<Acc>;
  constexpr int kBlock = 256;
  alignas(64) uint32_t a1[kBlock], a2[kBlock];
  alignas(64) S s11[kBlock], s22[kBlock], s12[kBlock];
  for (int j0 = from; j0 < w; j0 += kBlock) {
    const int n = std::min(kBlock, w - j0);
    for (int j = 0; j < n; ++j) a1[j] = a2[j] = 0, s11[j] = s22[j] = s12[j] = 0;
    for (int k = 0; k < FW; ++k) {
      const T* __restrict rr = r[k] + j0;
      const T* __restrict dd = d[k] + j0;
      const uint32_t c = f[k];
#if defined(__clang__)
#pragma clang loop vectorize(assume_safety)
#else
#pragma GCC ivdep
#endif
      for (int j = 0; j < n; ++j) {
        const uint32_t rv = rr[j], dv = dd[j];
        const uint32_t fr = c * rv, fd = c * dv;
        a1[j] += fr;
        a2[j] += fd;
        s11[j] += static_cast<S>(fr) * static_cast<S>(rv);
        s22[j] += static_cast<S>(fd) * static_cast<S>(dv);
        s12[j] += static_cast<S>(fr) * static_cast<S>(dv);
      }
    }
    for (int j = 0; j < n; ++j) {
      m1[j0 + j] = (a1[j] + add_mu) >> sh_mu;
      m2[j0 + j] = (a2[j] + add_mu) >> sh_mu;
      xx[j0 + j] = round_shift(s11[j], add_sq, sh_sq);
      yy[j0 + j] = round_shift(s22[j], add_sq, sh_sq);
      xy[j0 + j] = round_shift(s12[j], add_sq, sh_sq);
    }
  }
}

// Horizontal pass of one row over padded inputs: the means unshifted (2^16 scale), the second
// moments rounded back by 16 bits (their sums exact in doubles).
template <int FW>
[[gnu::always_inline]] inline void horizontal_stats(
    const uint16_t* f, int w, const uint32_t* m1, const uint32_t* m2, const uint32_t* xx,
    const uint32_t* yy, const uint32_t* xy, uint32_t* __restrict o1, uint32_t* __restrict o2,
    uint32_t* __restrict oxx, uint32_t* __restrict oyy, uint32_t* __restrict oxy, int from = 0) {
  constexpr int half = FW / 2;
  for (int j = from; j < w; ++j) {
    uint32_t a1 = 0, a2 = 0;
    double s11 = 0, s22 = 0, s12 = 0;
    for (int k = 0; k < FW; ++k) {
      const int c = j - half + k;
      a1 += f[k] * m1[c];
      a2 += f[k] * m2[c];
      s11 += static_cast<double>(f[k]) * static_cast<double>(xx[c]);
      s22 += static_cast<double>(f[k]) * static_cast<double>(yy[c]);
      s12 += static_cast<double>(f[k]) * static_cast<double>(xy[c]);
    }
    o1[j] = a1;
    o2[j] = a2;
    oxx[j] = round_shift(s11, 32768, 16);
    oyy[j] = round_shift(s22, 32768, 16);
    oxy[j] = round_shift(s12, 32768, 16);
  }
}

#if defined(__x86_64__)
// AVX2 forms of the two filter passes, 8 columns at a time, with the same integer results: 32-bit
// lanes for sums that fit, exact doubles for the wide ones. The last columns go through the
// portable loops.

// Unsigned 32-bit lanes (low or high four) as doubles.
QM_FAST_TARGET inline __m256d u32_to_pd(__m128i v) {
  const __m128i flipped = _mm_xor_si128(v, _mm_set1_epi32(INT32_MIN));
  return _mm256_add_pd(_mm256_cvtepi32_pd(flipped), _mm256_set1_pd(2147483648.0));
}

// floor((s + add) / 2^sh) of exact sums below 2^48 + 2^32, as unsigned 32-bit lanes.
QM_FAST_TARGET inline __m128i pd_round_shift(__m256d s, double add, double scale) {
  const __m256d v = _mm256_floor_pd(_mm256_mul_pd(_mm256_add_pd(s, _mm256_set1_pd(add)),
                                                  _mm256_set1_pd(scale)));
  const __m128i i = _mm256_cvttpd_epi32(_mm256_sub_pd(v, _mm256_set1_pd(2147483648.0)));
  return _mm_xor_si128(i, _mm_set1_epi32(INT32_MIN));
}

template <class T>
QM_FAST_TARGET inline __m256i load8_u32(const T* p) {
  if constexpr (sizeof(T) == 1)
    return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
  else
    return _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// Vertical pass; returns the first column left to the portable loop.
template <int FW, class T, bool Wide>
QM_FAST_TARGET int vertical_stats_avx2(const T* const* r, const T* const* d, const uint16_t* f,
                                       int w, uint32_t add_mu, int sh_mu, uint64_t add_sq,
                                       int sh_sq, uint32_t* m1, uint32_t* m2, uint32_t* xx,
                                       uint32_t* yy, uint32_t* xy) {
  const __m256i addm = _mm256_set1_epi32(static_cast<int>(add_mu));
  const __m128i shm = _mm_cvtsi32_si128(sh_mu);
  const double scale = std::ldexp(1.0, -sh_sq), addd = static_cast<double>(add_sq);
  int j = 0;
  for (; j + 8 <= w; j += 8) {
    __m256i a1 = _mm256_setzero_si256(), a2 = a1;
    if constexpr (!Wide) {
      __m256i s11 = a1, s22 = a1, s12 = a1;
      for (int k = 0; k < FW; ++k) {
        const __m256i c = _mm256_set1_epi32(f[k]);
        const __m256i rv = load8_u32(r[k] + j), dv = load8_u32(d[k] + j);
        const __m256i fr = _mm256_mullo_epi32(c, rv), fd = _mm256_mullo_epi32(c, dv);
        a1 = _mm256_add_epi32(a1, fr);
        a2 = _mm256_add_epi32(a2, fd);
        s11 = _mm256_add_epi32(s11, _mm256_mullo_epi32(fr, rv));
        s22 = _mm256_add_epi32(s22, _mm256_mullo_epi32(fd, dv));
        s12 = _mm256_add_epi32(s12, _mm256_mullo_epi32(fr, dv));
      }
      const __m128i shq = _mm_cvtsi32_si128(sh_sq);
      const __m256i addq = _mm256_set1_epi32(static_cast<int>(add_sq));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(xx + j), _mm256_srl_epi32(_mm256_add_epi32(s11, addq), shq));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(yy + j), _mm256_srl_epi32(_mm256_add_epi32(s22, addq), shq));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(xy + j), _mm256_srl_epi32(_mm256_add_epi32(s12, addq), shq));
    } else {
      __m256d s11l = _mm256_setzero_pd(), s11h = s11l, s22l = s11l, s22h = s11l, s12l = s11l,
              s12h = s11l;
      for (int k = 0; k < FW; ++k) {
        const __m256i c = _mm256_set1_epi32(f[k]);
        const __m256d cd = _mm256_set1_pd(f[k]);
        const __m256i rv = load8_u32(r[k] + j), dv = load8_u32(d[k] + j);
        a1 = _mm256_add_epi32(a1, _mm256_mullo_epi32(c, rv));
        a2 = _mm256_add_epi32(a2, _mm256_mullo_epi32(c, dv));
        const __m256d rl = _mm256_cvtepi32_pd(_mm256_castsi256_si128(rv));
        const __m256d rh = _mm256_cvtepi32_pd(_mm256_extracti128_si256(rv, 1));
        const __m256d dl = _mm256_cvtepi32_pd(_mm256_castsi256_si128(dv));
        const __m256d dh = _mm256_cvtepi32_pd(_mm256_extracti128_si256(dv, 1));
        const __m256d frl = _mm256_mul_pd(cd, rl), frh = _mm256_mul_pd(cd, rh);
        const __m256d fdl = _mm256_mul_pd(cd, dl), fdh = _mm256_mul_pd(cd, dh);
        s11l = _mm256_add_pd(s11l, _mm256_mul_pd(frl, rl));
        s11h = _mm256_add_pd(s11h, _mm256_mul_pd(frh, rh));
        s22l = _mm256_add_pd(s22l, _mm256_mul_pd(fdl, dl));
        s22h = _mm256_add_pd(s22h, _mm256_mul_pd(fdh, dh));
        s12l = _mm256_add_pd(s12l, _mm256_mul_pd(frl, dl));
        s12h = _mm256_add_pd(s12h, _mm256_mul_pd(frh, dh));
      }
      // Written out: a lambda here would not share the function's AVX2 target under clang.
      _mm_storeu_si128(reinterpret_cast<__m128i*>(xx + j), pd_round_shift(s11l, addd, scale));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(xx + j + 4), pd_round_shift(s11h, addd, scale));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(yy + j), pd_round_shift(s22l, addd, scale));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(yy + j + 4), pd_round_shift(s22h, addd, scale));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(xy + j), pd_round_shift(s12l, addd, scale));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(xy + j + 4), pd_round_shift(s12h, addd, scale));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(m1 + j), _mm256_srl_epi32(_mm256_add_epi32(a1, addm), shm));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(m2 + j), _mm256_srl_epi32(_mm256_add_epi32(a2, addm), shm));
  }
  return j;
}

// The second moments of a padded row as doubles, padding included (exact: they are below
// 2^32), so the horizontal pass reads them without converting at every tap.
QM_FAST_TARGET inline void widen_row(const uint32_t* in, double* out, int w) {
  int j = -kPad;
  for (; j + 4 <= w + kPad; j += 4)
    _mm256_storeu_pd(out + j, u32_to_pd(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + j))));
  for (; j < w + kPad; ++j) out[j] = in[j];
}

// Horizontal pass over padded rows (the second moments widened); returns the first column left
// to the portable loop. Products and sums stay below 2^49, so fused steps give the same bits.
template <int FW>
QM_FAST_TARGET int horizontal_stats_avx2(const uint16_t* f, int w, const uint32_t* m1,
                                         const uint32_t* m2, const double* xx, const double* yy,
                                         const double* xy, uint32_t* o1, uint32_t* o2,
                                         uint32_t* oxx, uint32_t* oyy, uint32_t* oxy) {
  constexpr int half = FW / 2;
  const double scale = 1.0 / 65536;
  int j = 0;
  for (; j + 8 <= w; j += 8) {
    __m256i a1 = _mm256_setzero_si256(), a2 = a1;
    __m256d s11l = _mm256_setzero_pd(), s11h = s11l, s22l = s11l, s22h = s11l, s12l = s11l,
            s12h = s11l;
    for (int k = 0; k < FW; ++k) {
      const int c = j - half + k;
      const __m256i ck = _mm256_set1_epi32(f[k]);
      const __m256d cd = _mm256_set1_pd(f[k]);
      a1 = _mm256_add_epi32(a1, _mm256_mullo_epi32(ck, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(m1 + c))));
      a2 = _mm256_add_epi32(a2, _mm256_mullo_epi32(ck, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(m2 + c))));
      s11l = _mm256_fmadd_pd(cd, _mm256_loadu_pd(xx + c), s11l);
      s11h = _mm256_fmadd_pd(cd, _mm256_loadu_pd(xx + c + 4), s11h);
      s22l = _mm256_fmadd_pd(cd, _mm256_loadu_pd(yy + c), s22l);
      s22h = _mm256_fmadd_pd(cd, _mm256_loadu_pd(yy + c + 4), s22h);
      s12l = _mm256_fmadd_pd(cd, _mm256_loadu_pd(xy + c), s12l);
      s12h = _mm256_fmadd_pd(cd, _mm256_loadu_pd(xy + c + 4), s12h);
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o1 + j), a1);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o2 + j), a2);
    // Written out: a lambda here would not share the function's AVX2 target under clang.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(oxx + j), pd_round_shift(s11l, 32768.0, scale));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(oxx + j + 4), pd_round_shift(s11h, 32768.0, scale));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(oyy + j), pd_round_shift(s22l, 32768.0, scale));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(oyy + j + 4), pd_round_shift(s22h, 32768.0, scale));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(oxy + j), pd_round_shift(s12l, 32768.0, scale));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(oxy + j + 4), pd_round_shift(s12h, 32768.0, scale));
  }
  return j;
}
#endif

#if defined(__x86_64__)
// 2048 × log2 of four integers held exactly in doubles, each at least 2^15, as the table steps
// compute it: the top 16 bits of the value index the table, the dropped bits add 2048 each.
QM_FAST_TARGET inline __m128i log2_pd(__m256d v, const uint16_t* table) {
  const __m256i bits = _mm256_castpd_si256(v);
  const __m256i k = _mm256_sub_epi64(_mm256_srli_epi64(bits, 52), _mm256_set1_epi64x(1023 + 15));
  const __m256i index = _mm256_or_si256(
      _mm256_and_si256(_mm256_srli_epi64(bits, 37), _mm256_set1_epi64x(0x7FFF)),
      _mm256_set1_epi64x(0x8000));
  const __m128i looked = _mm_and_si128(
      _mm256_i64gather_epi32(reinterpret_cast<const int*>(table), index, 2),
      _mm_set1_epi32(0xFFFF));
  // The four k as 32-bit lanes.
  const __m128i k32 = _mm256_castsi256_si128(
      _mm256_permutevar8x32_epi32(k, _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6)));
  return _mm_add_epi32(looked, _mm_slli_epi32(k32, 11));
}

// (a × b + 2^31) >> 32 of eight unsigned 32-bit lanes.
QM_FAST_TARGET inline __m256i mul_round32(__m256i a, __m256i b) {
  const __m256i round = _mm256_set1_epi64x(int64_t{1} << 31);
  const __m256i even = _mm256_srli_epi64(_mm256_add_epi64(_mm256_mul_epu32(a, b), round), 32);
  const __m256i odd = _mm256_add_epi64(
      _mm256_mul_epu32(_mm256_srli_epi64(a, 32), _mm256_srli_epi64(b, 32)), round);
  return _mm256_blend_epi32(even, odd, 0xAA);  // odd: the high half already holds the result
}

QM_FAST_TARGET inline __m256i load8(const uint32_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

QM_FAST_TARGET inline __m128i half_of(__m256i v, int half) {
  return half == 0 ? _mm256_castsi256_si128(v) : _mm256_extracti128_si256(v, 1);
}

QM_FAST_TARGET inline int64_t hsum_epi32(__m256i v) {
  const __m256i lo = _mm256_cvtepi32_epi64(_mm256_castsi256_si128(v));
  const __m256i hi = _mm256_cvtepi32_epi64(_mm256_extracti128_si256(v, 1));
  const __m256i s = _mm256_add_epi64(lo, hi);
  alignas(32) int64_t out[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(out), s);
  return out[0] + out[1] + out[2] + out[3];
}

// The information terms of eight columns at a time, with the portable loop's integer and double
// steps; returns the first column left to it.
QM_FAST_TARGET int row_terms_avx2(int w, const uint32_t* m1, const uint32_t* m2,
                                  const uint32_t* xx, const uint32_t* yy, const uint32_t* xy,
                                  const uint16_t* table, Sums& s) {
  const __m256i nsq = _mm256_set1_epi32(65536 << 1);
  const __m256d eps = _mm256_set1_pd(65536 * 1.0e-10);
  const __m256d limit = _mm256_set1_pd(100.0);
  const __m256d nsq_d = _mm256_set1_pd(65536 << 1);
  __m256i num_log = _mm256_setzero_si256(), den_log = num_log, num_lin = num_log;
  int64_t den_lin = 0;
  int j = 0;
  for (; j + 8 <= w; j += 8) {
    const __m256i mu1 = load8(m1 + j), mu2 = load8(m2 + j);
    const __m256i sigma1 = _mm256_sub_epi32(load8(xx + j), mul_round32(mu1, mu1));
    const __m256i sigma2 =
        _mm256_max_epi32(_mm256_sub_epi32(load8(yy + j), mul_round32(mu2, mu2)), _mm256_setzero_si256());
    const __m256i sigma12 = _mm256_sub_epi32(load8(xy + j), mul_round32(mu1, mu2));
    const __m256i big = _mm256_cmpgt_epi32(sigma1, _mm256_sub_epi32(nsq, _mm256_set1_epi32(1)));
    const int big_bits = _mm256_movemask_ps(_mm256_castsi256_ps(big));
    // Small variance: the linear terms.
    const __m256i small_sigma2 = _mm256_andnot_si256(big, sigma2);
    num_lin = _mm256_add_epi64(num_lin, _mm256_add_epi64(
        _mm256_cvtepu32_epi64(_mm256_castsi256_si128(small_sigma2)),
        _mm256_cvtepu32_epi64(_mm256_extracti128_si256(small_sigma2, 1))));
    den_lin += 8 - __builtin_popcount(static_cast<unsigned>(big_bits));
    if (big_bits == 0) continue;
    const __m256i gain = _mm256_and_si256(
        big, _mm256_and_si256(_mm256_cmpgt_epi32(sigma12, _mm256_setzero_si256()),
                              _mm256_cmpgt_epi32(sigma2, _mm256_setzero_si256())));
    __m128i den_parts[2], num_parts[2];
    for (int half = 0; half < 2; ++half) {
      const __m128i s1 = half_of(sigma1, half);
      const __m256d s1d = _mm256_cvtepi32_pd(s1);
      // log2(σ1² + σn²) − 17: σ1² + σn² below 2^32 is exact as a double.
      const __m128i sum = _mm_add_epi32(s1, _mm256_castsi256_si128(nsq));
      const __m256d sum_d = _mm256_add_pd(
          _mm256_cvtepi32_pd(_mm_xor_si128(sum, _mm_set1_epi32(INT32_MIN))),
          _mm256_set1_pd(2147483648.0));
      den_parts[half] = _mm_and_si128(half_of(big, half),
                                      _mm_sub_epi32(log2_pd(sum_d, table), _mm_set1_epi32(2048 * 17)));
      const __m256d s2d = _mm256_cvtepi32_pd(half_of(sigma2, half));
      const __m256d s12d = _mm256_cvtepi32_pd(half_of(sigma12, half));
      __m256d g = _mm256_div_pd(s12d, _mm256_add_pd(s1d, eps));
      __m128i sv = _mm256_cvttpd_epi32(_mm256_sub_pd(s2d, _mm256_mul_pd(g, s12d)));
      sv = _mm_max_epi32(sv, _mm_setzero_si128());
      g = _mm256_min_pd(g, limit);
      const __m256d numer1 = _mm256_add_pd(_mm256_cvtepi32_pd(sv), nsq_d);
      const __m256d grown = _mm256_add_pd(
          _mm256_round_pd(_mm256_mul_pd(_mm256_mul_pd(g, g), s1d),
                          _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC),
          numer1);
      num_parts[half] = _mm_and_si128(half_of(gain, half), _mm_sub_epi32(log2_pd(grown, table),
                                                                 log2_pd(numer1, table)));
    }
    den_log = _mm256_add_epi32(den_log, _mm256_set_m128i(den_parts[1], den_parts[0]));
    num_log = _mm256_add_epi32(num_log, _mm256_set_m128i(num_parts[1], num_parts[0]));
  }
  s.num_log += hsum_epi32(num_log);
  s.den_log += hsum_epi32(den_log);
  alignas(32) int64_t lin[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lin), num_lin);
  s.num_lin += lin[0] + lin[1] + lin[2] + lin[3];
  s.den_lin += den_lin;
  return j;
}
#endif

// The information terms of one row from column `from`, summed.
[[gnu::always_inline]] inline void row_terms(int w, const uint32_t* m1, const uint32_t* m2,
                                             const uint32_t* xx, const uint32_t* yy,
                                             const uint32_t* xy, const uint16_t* table,
                                             Sums& s, int from = 0) {
  constexpr int32_t sigma_nsq = 65536 << 1;
  constexpr double eps = 65536 * 1.0e-10;
  constexpr double gain_limit = 100.0;
  for (int j = from; j < w; ++j) {
    const uint64_t mu1 = m1[j], mu2 = m2[j];
    const uint32_t mu1_sq = static_cast<uint32_t>((mu1 * mu1 + 2147483648u) >> 32);
    const uint32_t mu2_sq = static_cast<uint32_t>((mu2 * mu2 + 2147483648u) >> 32);
    const uint32_t mu1_mu2 = static_cast<uint32_t>((mu1 * mu2 + 2147483648u) >> 32);
    const int32_t sigma1_sq = static_cast<int32_t>(xx[j] - mu1_sq);
    const int32_t sigma2_sq = std::max(static_cast<int32_t>(yy[j] - mu2_sq), 0);
    const int32_t sigma12 = static_cast<int32_t>(xy[j] - mu1_mu2);
    if (sigma1_sq >= sigma_nsq) {
      s.den_log += log2_32(table, static_cast<uint32_t>(sigma_nsq + sigma1_sq)) - 2048 * 17;
      if (sigma12 > 0 && sigma2_sq > 0) {
        double g = sigma12 / (sigma1_sq + eps);
        int32_t sv_sq = static_cast<int32_t>(sigma2_sq - g * sigma12);
        sv_sq = std::max(sv_sq, 0);
        g = std::min(g, gain_limit);
        const uint32_t numer1 = static_cast<uint32_t>(sv_sq + sigma_nsq);
        const int64_t numer1_tmp = static_cast<int64_t>(g * g * sigma1_sq) + numer1;
        s.num_log += log2_64(table, static_cast<uint64_t>(numer1_tmp)) - log2_64(table, numer1);
      }
    } else {
      s.num_lin += sigma2_sq;
      s.den_lin += 1;
    }
  }
}

struct Rows {
  uint32_t *m1, *m2, *xx, *yy, *xy;        // vertical results, padded
  uint32_t *h1, *h2, *hxx, *hyy, *hxy;     // horizontal results
};

Rows carve_rows(std::vector<uint32_t>& buf, int w) {
  const size_t padded = static_cast<size_t>(w) + 2 * kPad;
  buf.resize(padded * 5 + static_cast<size_t>(w) * 5);
  uint32_t* p = buf.data();
  Rows r{};
  uint32_t** padded_rows[5] = {&r.m1, &r.m2, &r.xx, &r.yy, &r.xy};
  for (auto** q : padded_rows) {
    *q = p + kPad;
    p += padded;
  }
  uint32_t** plain_rows[5] = {&r.h1, &r.h2, &r.hxx, &r.hyy, &r.hxy};
  for (auto** q : plain_rows) {
    *q = p;
    p += w;
  }
  return r;
}

// One scale's statistic: num and den as the reference stores them (floats).
template <bool Fast, int FW, class T, class Acc>
[[gnu::always_inline]] inline void scale_stat(const T* ref, const T* dis, std::ptrdiff_t stride,
                                              int w, int h, const uint16_t* f, uint32_t add_mu,
                                              int sh_mu, Acc add_sq, int sh_sq,
                                              std::vector<uint32_t>& buf,
                                              std::vector<double>& wide, float& num, float& den) {
  const Rows r = carve_rows(buf, w);
  [[maybe_unused]] double *wxx = nullptr, *wyy = nullptr, *wxy = nullptr;
  if constexpr (Fast) {
    const size_t padded = static_cast<size_t>(w) + 2 * kPad;
    wide.resize(padded * 3);
    wxx = wide.data() + kPad;
    wyy = wxx + padded;
    wxy = wyy + padded;
  }
  const uint16_t* table = log2_table();
  Sums s;
  const T* rr[FW];
  const T* dd[FW];
  for (int i = 0; i < h; ++i) {
    for (int k = 0; k < FW; ++k) {
      const int y = mirrored_row(i - FW / 2 + k, h);
      rr[k] = ref + y * stride;
      dd[k] = dis + y * stride;
    }
    int from = 0;
#if defined(__x86_64__)
    if constexpr (Fast)
      from = vertical_stats_avx2<FW, T, std::is_same_v<Acc, uint64_t>>(
          rr, dd, f, w, add_mu, sh_mu, add_sq, sh_sq, r.m1, r.m2, r.xx, r.yy, r.xy);
#endif
    vertical_stats<FW, T, Acc>(rr, dd, f, w, add_mu, sh_mu, add_sq, sh_sq, r.m1, r.m2, r.xx,
                               r.yy, r.xy, from);
    for (uint32_t* row : {r.m1, r.m2, r.xx, r.yy, r.xy}) pad_row(row, w);
    from = 0;
#if defined(__x86_64__)
    if constexpr (Fast) {
      widen_row(r.xx, wxx, w);
      widen_row(r.yy, wyy, w);
      widen_row(r.xy, wxy, w);
      from = horizontal_stats_avx2<FW>(f, w, r.m1, r.m2, wxx, wyy, wxy, r.h1, r.h2, r.hxx, r.hyy,
                                       r.hxy);
    }
#endif
    horizontal_stats<FW>(f, w, r.m1, r.m2, r.xx, r.yy, r.xy, r.h1, r.h2, r.hxx, r.hyy, r.hxy,
                         from);
    from = 0;
#if defined(__x86_64__)
    if constexpr (Fast) from = row_terms_avx2(w, r.h1, r.h2, r.hxx, r.hyy, r.hxy, table, s);
#endif
    row_terms(w, r.h1, r.h2, r.hxx, r.hyy, r.hxy, table, s, from);
  }
  num = static_cast<float>(s.num_log / 2048.0 +
                           (s.den_lin - (s.num_lin / 16384.0) / 65025.0));
  den = static_cast<float>(s.den_log / 2048.0 + s.den_lin);
}

#if defined(__x86_64__)
// The vertical pass of decimate for eight columns from j: the kernel down both planes, rounded
// and cut to 16 bits.
template <int FW, class T>
QM_FAST_TARGET inline void decimate_column8(const T* const* r, const T* const* d,
                                            const uint16_t* f, int j, uint32_t add_v, int sh_v,
                                            uint32_t* vr, uint32_t* vd) {
  const __m256i add = _mm256_set1_epi32(static_cast<int>(add_v));
  const __m128i sh = _mm_cvtsi32_si128(sh_v);
  __m256i a = _mm256_setzero_si256(), b = a;
  for (int k = 0; k < FW; ++k) {
    const __m256i c = _mm256_set1_epi32(f[k]);
    a = _mm256_add_epi32(a, _mm256_mullo_epi32(c, load8_u32(r[k] + j)));
    b = _mm256_add_epi32(b, _mm256_mullo_epi32(c, load8_u32(d[k] + j)));
  }
  const __m256i low16 = _mm256_set1_epi32(0xFFFF);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(vr + j),
                      _mm256_and_si256(_mm256_srl_epi32(_mm256_add_epi32(a, add), sh), low16));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(vd + j),
                      _mm256_and_si256(_mm256_srl_epi32(_mm256_add_epi32(b, add), sh), low16));
}

// The horizontal pass of decimate: the kernel along a padded row at 16 columns from 2j, of
// which the even ones give outputs j to j + 7, rounded by 16 bits.
template <int FW>
QM_FAST_TARGET inline void decimate_row8(const uint32_t* v, const uint16_t* f, int j,
                                         uint16_t* out) {
  __m256i a = _mm256_setzero_si256(), b = a;
  const uint32_t* p = v + 2 * j - FW / 2;
  for (int k = 0; k < FW; ++k) {
    const __m256i c = _mm256_set1_epi32(f[k]);
    a = _mm256_add_epi32(a, _mm256_mullo_epi32(c, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + k))));
    b = _mm256_add_epi32(b, _mm256_mullo_epi32(c, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + k + 8))));
  }
  const __m256i half = _mm256_set1_epi32(32768);
  a = _mm256_srli_epi32(_mm256_add_epi32(a, half), 16);
  b = _mm256_srli_epi32(_mm256_add_epi32(b, half), 16);
  const __m256i even = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
  const __m256i both = _mm256_permute2x128_si256(_mm256_permutevar8x32_epi32(a, even),
                                                 _mm256_permutevar8x32_epi32(b, even), 0x20);
  const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi32(both, both), 0x08);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j), _mm256_castsi256_si128(packed));
}
#endif

// Filters both planes with the next scale's kernel and keeps every second row and column.
template <bool Fast, int FW, class T>
[[gnu::always_inline]] inline void decimate(const T* ref, const T* dis, std::ptrdiff_t stride,
                                            int w, int h, const uint16_t* f, uint32_t add_v,
                                            int sh_v, std::vector<uint32_t>& buf,
                                            uint16_t* out_ref, uint16_t* out_dis) {
  const size_t padded = static_cast<size_t>(w) + 2 * kPad;
  buf.resize(padded * 2);
  uint32_t* vr = buf.data() + kPad;
  uint32_t* vd = vr + padded;
  const int ow = w / 2, oh = h / 2;
  const T* rr[FW];
  const T* dd[FW];
  for (int i = 0; i < oh; ++i) {
    for (int k = 0; k < FW; ++k) {
      const int y = mirrored_row(2 * i - FW / 2 + k, h);
      rr[k] = ref + y * stride;
      dd[k] = dis + y * stride;
    }
    int from = 0;
#if defined(__x86_64__)
    if constexpr (Fast)
      for (; from + 8 <= w; from += 8) decimate_column8<FW, T>(rr, dd, f, from, add_v, sh_v, vr, vd);
#endif
    for (int j = from; j < w; ++j) {
      uint32_t a = 0, b = 0;
      for (int k = 0; k < FW; ++k) {
        a += f[k] * static_cast<uint32_t>(rr[k][j]);
        b += f[k] * static_cast<uint32_t>(dd[k][j]);
      }
      vr[j] = static_cast<uint16_t>((a + add_v) >> sh_v);
      vd[j] = static_cast<uint16_t>((b + add_v) >> sh_v);
    }
    pad_row(vr, w);
    pad_row(vd, w);
    uint16_t* orow = out_ref + static_cast<size_t>(i) * ow;
    uint16_t* drow = out_dis + static_cast<size_t>(i) * ow;
    from = 0;
#if defined(__x86_64__)
    // The last vector reads 2j + 15 + FW / 2, within the padding while 2j + 16 ≤ w.
    if constexpr (Fast)
      for (; 2 * from + 16 <= w; from += 8) {
        decimate_row8<FW>(vr, f, from, orow);
        decimate_row8<FW>(vd, f, from, drow);
      }
#endif
    for (int j = from; j < ow; ++j) {
      uint32_t a = 0, b = 0;
      for (int k = 0; k < FW; ++k) {
        a += f[k] * vr[2 * j - FW / 2 + k];
        b += f[k] * vd[2 * j - FW / 2 + k];
      }
      orow[j] = static_cast<uint16_t>((a + 32768) >> 16);
      drow[j] = static_cast<uint16_t>((b + 32768) >> 16);
    }
  }
}

template <bool Fast, class T>
[[gnu::always_inline]] inline std::array<double, 4> vif_impl(const Luma& ref, const Luma& dis,
                                                            VifScratch& s) {
  std::array<float, 4> num{}, den{};
  int w = static_cast<int>(ref.width), h = static_cast<int>(ref.height);
  const int bpc = ref.bpc;
  const T* r0 = static_cast<const T*>(ref.data);
  const T* d0 = static_cast<const T*>(dis.data);
  // Scale 0 straight from the input. 8-bit squares fit 32 bits unshifted; deeper ones are
  // brought back to the 8-bit scale (2 × (bpc − 8) bits).
  if (bpc == 8) {
    scale_stat<Fast, 17, T, uint32_t>(r0, d0, ref.stride, w, h, kF17, 128, 8, 0u, 0, s.rows, s.moments,
                                num[0], den[0]);
  } else {
    const int sh_sq = (bpc - 8) * 2;
    scale_stat<Fast, 17, T, uint64_t>(r0, d0, ref.stride, w, h, kF17, 1u << (bpc - 1), bpc,
                                uint64_t{1} << (sh_sq - 1), sh_sq, s.rows, s.moments, num[0],
                                den[0]);
  }
  const size_t n1 = static_cast<size_t>(w / 2) * (h / 2);
  s.ref.resize(n1);
  s.dis.resize(n1);
  decimate<Fast, 9, T>(r0, d0, ref.stride, w, h, kF9, 1u << (bpc - 1), bpc, s.rows, s.ref.data(),
                 s.dis.data());
  w /= 2;
  h /= 2;
  const uint16_t* kernels[4] = {kF17, kF9, kF5, kF3};
  for (int scale = 1; scale < 4; ++scale) {
    const uint16_t* f = kernels[scale];
    const uint16_t* r = s.ref.data();
    const uint16_t* d = s.dis.data();
    if (scale == 1)
      scale_stat<Fast, 9, uint16_t, uint64_t>(r, d, w, w, h, f, 32768, 16, uint64_t{32768}, 16,
                                        s.rows, s.moments, num[1], den[1]);
    else if (scale == 2)
      scale_stat<Fast, 5, uint16_t, uint64_t>(r, d, w, w, h, f, 32768, 16, uint64_t{32768}, 16,
                                        s.rows, s.moments, num[2], den[2]);
    else
      scale_stat<Fast, 3, uint16_t, uint64_t>(r, d, w, w, h, f, 32768, 16, uint64_t{32768}, 16,
                                        s.rows, s.moments, num[3], den[3]);
    if (scale == 3) break;
    const size_t n = static_cast<size_t>(w / 2) * (h / 2);
    s.next_ref.resize(n);
    s.next_dis.resize(n);
    if (scale == 1)
      decimate<Fast, 5, uint16_t>(r, d, w, w, h, kF5, 32768, 16, s.rows, s.next_ref.data(),
                            s.next_dis.data());
    else
      decimate<Fast, 3, uint16_t>(r, d, w, w, h, kF3, 32768, 16, s.rows, s.next_ref.data(),
                            s.next_dis.data());
    std::swap(s.ref, s.next_ref);
    std::swap(s.dis, s.next_dis);
    w /= 2;
    h /= 2;
  }
  std::array<double, 4> out{};
  for (int i = 0; i < 4; ++i) out[i] = static_cast<double>(num[i] / den[i]);
  return out;
}

QM_FAST_TARGET std::array<double, 4> vif_fast(const Luma& ref, const Luma& dis, VifScratch& s) {
  return ref.bpc == 8 ? vif_impl<true, uint8_t>(ref, dis, s) : vif_impl<true, uint16_t>(ref, dis, s);
}

std::array<double, 4> vif_plain(const Luma& ref, const Luma& dis, VifScratch& s) {
  return ref.bpc == 8 ? vif_impl<false, uint8_t>(ref, dis, s)
                      : vif_impl<false, uint16_t>(ref, dis, s);
}

}  // namespace

std::array<double, 4> vif_scales(const Luma& ref, const Luma& dis, VifScratch& s) {
  return fast_target_available() ? vif_fast(ref, dis, s) : vif_plain(ref, dis, s);
}

std::array<double, 4> vif_scales_portable(const Luma& ref, const Luma& dis, VifScratch& s) {
  return vif_plain(ref, dis, s);
}

}  // namespace qm::vmaf
