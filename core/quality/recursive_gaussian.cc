#include "quality/recursive_gaussian.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <new>
#include <type_traits>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif
#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "platform/populate.h"
#include "quality/fused_math.h"

namespace qm {

namespace {

constexpr int kLanes = 8;  // rows or columns filtered side by side
constexpr size_t kStripColumns = 128;  // columns of blur_rows's vertical pass at a time
constexpr int kVerticalRows = 8;  // rows of blur_rows's vertical pass in one go
constexpr intptr_t kChunk = 64;  // outputs of the horizontal pass put back into rows at a time

// Samples of each of the horizontal pass's two buffers of eight rows in [x][lane] order.
size_t line_buffer(size_t width) { return std::max<size_t>(width, kChunk) * kLanes; }

void invert3x3(double m[9]) {
  const double a = m[4] * m[8] - m[5] * m[7];
  const double b = m[5] * m[6] - m[3] * m[8];
  const double c = m[3] * m[7] - m[4] * m[6];
  const double inv = 1.0 / (m[0] * a + m[1] * b + m[2] * c);
  const double r[9] = {a * inv,
                       (m[2] * m[7] - m[1] * m[8]) * inv,
                       (m[1] * m[5] - m[2] * m[4]) * inv,
                       b * inv,
                       (m[0] * m[8] - m[2] * m[6]) * inv,
                       (m[2] * m[3] - m[0] * m[5]) * inv,
                       c * inv,
                       (m[1] * m[6] - m[0] * m[7]) * inv,
                       (m[0] * m[4] - m[1] * m[3]) * inv};
  std::copy(r, r + 9, m);
}

// y[n] = n2 × (x[n − N − 1] + x[n + N − 1]) − d1 × y[n − 1] − y[n − 2] per resonator, output
// the sum of the three, from n = 0. Eight rows go side by side, transposed to [x][lane]. The
// outputs between the first block boundary and the last full block are made four at a time
// from the closed form of four steps, the others one at a time.
template <class F>
[[gnu::always_inline]] inline void horizontal_rows(const GaussianCoefficients& g, intptr_t width,
                                                   const float* __restrict src,
                                                   float* __restrict dst) {
  const intptr_t N = g.radius;
  float p[3][kLanes] = {}, q[3][kLanes] = {};  // previous output, the one before
  auto one_step = [&](intptr_t n) {
    const intptr_t left = n - N - 1, right = n + N - 1;
    float sum[kLanes];
    for (int l = 0; l < kLanes; ++l)
      sum[l] = (left >= 0 ? src[left * kLanes + l] : 0.0f) +
               (right < width ? src[right * kLanes + l] : 0.0f);
    float o[3][kLanes];
    for (int k = 0; k < 3; ++k)
      for (int l = 0; l < kLanes; ++l) {
        float v = sum[l] * g.mul_in[k][0];
        v = F::fma(g.mul_prev2[k][0], q[k][l], v);
        q[k][l] = p[k][l];
        v = F::fma(g.mul_prev[k][0], p[k][l], v);
        p[k][l] = v;
        o[k][l] = v;
      }
    if (n >= 0)
      for (int l = 0; l < kLanes; ++l) dst[n * kLanes + l] = o[0][l] + (o[1][l] + o[2][l]);
  };
  const intptr_t first_aligned = (N + 1 + 3) / 4 * 4;
  intptr_t n = -N + 1;
  for (; n < std::min(first_aligned, width); ++n) one_step(n);
  for (; n < width - N + 1 - 3; n += 4) {
    float s[4][kLanes];
    for (int j = 0; j < 4; ++j)
      for (int l = 0; l < kLanes; ++l)
        s[j][l] = src[(n + j - N - 1) * kLanes + l] + src[(n + j + N - 1) * kLanes + l];
    float o[3][4][kLanes];
    for (int k = 0; k < 3; ++k) {
      for (int j = 0; j < 4; ++j) {
        float v[kLanes];
        for (int l = 0; l < kLanes; ++l) v[l] = s[0][l] * g.mul_in[k][j];
        for (int i = 1; i <= j; ++i)
          for (int l = 0; l < kLanes; ++l) v[l] = F::fma(g.mul_in[k][j - i], s[i][l], v[l]);
        for (int l = 0; l < kLanes; ++l) v[l] = F::fma(g.mul_prev2[k][j], q[k][l], v[l]);
        for (int l = 0; l < kLanes; ++l) o[k][j][l] = F::fma(g.mul_prev[k][j], p[k][l], v[l]);
      }
      for (int l = 0; l < kLanes; ++l) {
        q[k][l] = o[k][2][l];
        p[k][l] = o[k][3][l];
      }
    }
    for (int j = 0; j < 4; ++j)
      for (int l = 0; l < kLanes; ++l)
        dst[(n + j) * kLanes + l] = o[0][j][l] + (o[1][j][l] + o[2][j][l]);
  }
  for (; n < width; ++n) one_step(n);
}

// Eight rows (or the products of two sets of eight rows) into [x][lane] order, and back.
void gather8_plain(const float* const* a, const float* const* b, intptr_t width, float* dst) {
  for (int l = 0; l < kLanes; ++l)
    for (intptr_t x = 0; x < width; ++x) dst[x * kLanes + l] = b ? a[l][x] * b[l][x] : a[l][x];
}

void scatter8_plain(const float* src, intptr_t width, float* const* rows) {
  for (int l = 0; l < kLanes; ++l)
    for (intptr_t x = 0; x < width; ++x) rows[l][x] = src[x * kLanes + l];
}

// The horizontal pass of eight rows: `a` (or a × b when `b` is set) in [x][lane] order into
// the rows `out`; `scratch` holds two line_buffer()s apart from `a` and `b`.
template <class F>
void horizontal_plain(const GaussianCoefficients& g, intptr_t width, const float* a,
                      const float* b, float* const* out, float* scratch) {
  float* src = scratch;
  float* dst = scratch + line_buffer(size_t(width));
  const float* line = a;
  if (b) {
    for (intptr_t i = 0; i < width * kLanes; ++i) src[i] = a[i] * b[i];
    line = src;
  }
  horizontal_rows<F>(g, width, line, dst);
  scatter8_plain(dst, width, out);
}

#if defined(__x86_64__) || defined(__i386__)
QM_FAST_TARGET inline void transpose8(__m256 r[8]) {
  const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
  const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
  const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
  const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
  const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
  const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
  const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
  const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
  r[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
  r[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
  r[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
  r[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
  r[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
  r[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
  r[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
  r[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
}

QM_FAST_TARGET void gather8_fast(const float* const* a, const float* const* b, intptr_t width,
                                 float* dst) {
  intptr_t x = 0;
  for (; x + 8 <= width; x += 8) {
    __m256 r[8];
    for (int l = 0; l < kLanes; ++l) {
      r[l] = _mm256_loadu_ps(a[l] + x);
      if (b) r[l] = _mm256_mul_ps(r[l], _mm256_loadu_ps(b[l] + x));
    }
    transpose8(r);
    for (int i = 0; i < 8; ++i) _mm256_storeu_ps(dst + (x + i) * kLanes, r[i]);
  }
  for (; x < width; ++x)
    for (int l = 0; l < kLanes; ++l) dst[x * kLanes + l] = b ? a[l][x] * b[l][x] : a[l][x];
}

QM_FAST_TARGET void scatter8_fast(const float* src, intptr_t width, float* const* rows) {
  intptr_t x = 0;
  for (; x + 8 <= width; x += 8) {
    __m256 r[8];
    for (int i = 0; i < 8; ++i) r[i] = _mm256_loadu_ps(src + (x + i) * kLanes);
    transpose8(r);
    for (int l = 0; l < kLanes; ++l) _mm256_storeu_ps(rows[l] + x, r[l]);
  }
  for (; x < width; ++x)
    for (int l = 0; l < kLanes; ++l) rows[l][x] = src[x * kLanes + l];
}

// Input sample x of eight rows in [x][lane] order: of `a`, or the product a × b.
template <bool kProduct>
[[gnu::always_inline]] QM_FAST_TARGET inline __m256 sample8(const float* a, const float* b,
                                                           intptr_t x) {
  const __m256 v = _mm256_loadu_ps(a + x * kLanes);
  if constexpr (kProduct)
    return _mm256_mul_ps(v, _mm256_loadu_ps(b + x * kLanes));
  else
    return v;
}

// One output of horizontal_rows_fast, as one_step in horizontal_rows, into `chunk`.
template <bool kProduct>
[[gnu::always_inline]] QM_FAST_TARGET inline void horizontal_step_fast(
    const GaussianCoefficients& g, intptr_t width, const float* a, const float* b,
    float* __restrict chunk, intptr_t at, __m256 p[3], __m256 q[3]) {
  const intptr_t N = g.radius;
  const intptr_t left = at - N - 1, right = at + N - 1;
  const __m256 zero = _mm256_setzero_ps();
  const __m256 sum = _mm256_add_ps(left >= 0 ? sample8<kProduct>(a, b, left) : zero,
                                   right < width ? sample8<kProduct>(a, b, right) : zero);
  __m256 o[3];
  for (int k = 0; k < 3; ++k) {
    __m256 v = _mm256_mul_ps(sum, _mm256_set1_ps(g.mul_in[k][0]));
    v = _mm256_fmadd_ps(_mm256_set1_ps(g.mul_prev2[k][0]), q[k], v);
    q[k] = p[k];
    v = _mm256_fmadd_ps(_mm256_set1_ps(g.mul_prev[k][0]), p[k], v);
    p[k] = o[k] = v;
  }
  if (at >= 0)
    _mm256_storeu_ps(chunk + (at % kChunk) * kLanes,
                     _mm256_add_ps(o[0], _mm256_add_ps(o[1], o[2])));
}

// horizontal_rows with the eight lanes in one vector (the same operations in the same order)
// over `a` or the product a × b, both in [x][lane] order; the outputs go back into the eight
// rows `rows` through `chunk` (kChunk × 8 floats), a chunk at a time while it is in cache.
template <bool kProduct>
QM_FAST_TARGET void horizontal_rows_fast(const GaussianCoefficients& g, intptr_t width,
                                         const float* a, const float* b, float* const* rows,
                                         float* __restrict chunk) {
  const intptr_t N = g.radius;
  __m256 p[3], q[3];
  for (int k = 0; k < 3; ++k) p[k] = q[k] = _mm256_setzero_ps();
  float* at_chunk[kLanes];
  // Outputs [end − kChunk, end) are complete when `end` is a multiple of kChunk, or the width.
  auto put_back = [&](intptr_t end) {
    const intptr_t start = (end - 1) / kChunk * kChunk;
    for (int l = 0; l < kLanes; ++l) at_chunk[l] = rows[l] + start;
    scatter8_fast(chunk, end - start, at_chunk);
  };
  const intptr_t first_aligned = (N + 1 + 3) / 4 * 4;
  intptr_t n = -N + 1;
  for (; n < std::min(first_aligned, width); ++n) {
    horizontal_step_fast<kProduct>(g, width, a, b, chunk, n, p, q);
    if (n >= 0 && (n + 1) % kChunk == 0) put_back(n + 1);
  }
  for (; n < width - N + 1 - 3; n += 4) {
    __m256 s[4];
    for (int j = 0; j < 4; ++j)
      s[j] = _mm256_add_ps(sample8<kProduct>(a, b, n + j - N - 1),
                           sample8<kProduct>(a, b, n + j + N - 1));
    __m256 o[3][4];
    for (int k = 0; k < 3; ++k) {
      for (int j = 0; j < 4; ++j) {
        __m256 v = _mm256_mul_ps(s[0], _mm256_set1_ps(g.mul_in[k][j]));
        for (int i = 1; i <= j; ++i) v = _mm256_fmadd_ps(_mm256_set1_ps(g.mul_in[k][j - i]), s[i], v);
        v = _mm256_fmadd_ps(_mm256_set1_ps(g.mul_prev2[k][j]), q[k], v);
        o[k][j] = _mm256_fmadd_ps(_mm256_set1_ps(g.mul_prev[k][j]), p[k], v);
      }
      q[k] = o[k][2];
      p[k] = o[k][3];
    }
    float* out = chunk + (n % kChunk) * kLanes;
    for (int j = 0; j < 4; ++j)
      _mm256_storeu_ps(out + j * kLanes, _mm256_add_ps(o[0][j], _mm256_add_ps(o[1][j], o[2][j])));
    if ((n + 4) % kChunk == 0) put_back(n + 4);
  }
  for (; n < width; ++n) {
    horizontal_step_fast<kProduct>(g, width, a, b, chunk, n, p, q);
    if ((n + 1) % kChunk == 0) put_back(n + 1);
  }
  if (width % kChunk != 0) put_back(width);
}

// horizontal_plain in vectors.
QM_FAST_TARGET void horizontal_fast(const GaussianCoefficients& g, intptr_t width, const float* a,
                                    const float* b, float* const* out, float* scratch) {
  if (b)
    horizontal_rows_fast<true>(g, width, a, b, out, scratch);
  else
    horizontal_rows_fast<false>(g, width, a, nullptr, out, scratch);
}
#else
void gather8_fast(const float* const* a, const float* const* b, intptr_t width, float* dst) {
  gather8_plain(a, b, width, dst);
}
void scatter8_fast(const float* src, intptr_t width, float* const* rows) {
  scatter8_plain(src, width, rows);
}
void horizontal_fast(const GaussianCoefficients& g, intptr_t width, const float* a,
                     const float* b, float* const* out, float* scratch) {
  horizontal_plain<HardFma>(g, width, a, b, out, scratch);
}
#endif

// The horizontal pass over the rows of `a` (or of a × b) into `out`, eight rows at a time; rows
// past the end read zeros and write to a row that is thrown away.
template <class F>
[[gnu::always_inline]] inline void horizontal(const GaussianCoefficients& g, const Plane& a,
                                              const Plane* b, Plane& out, float* scratch) {
  const intptr_t width = a.width;
  float* src = scratch;
  float* dst = scratch + line_buffer(a.width);
  float* line = dst + line_buffer(a.width);  // the fast form's input; its two buffers after src
  float* zero = line + line_buffer(a.width);
  float* discard = zero + width;
  std::fill(zero, zero + width, 0.0f);
  constexpr bool kFast = std::is_same_v<F, HardFma>;
  for (uint32_t y0 = 0; y0 < a.height; y0 += kLanes) {
    const float* ra[kLanes];
    const float* rb[kLanes];
    float* ro[kLanes];
    for (uint32_t l = 0; l < kLanes; ++l) {
      const bool inside = y0 + l < a.height;
      ra[l] = inside ? a.row(y0 + l) : zero;
      rb[l] = b ? (inside ? b->row(y0 + l) : zero) : nullptr;
      ro[l] = inside ? out.row(y0 + l) : discard;
    }
    if constexpr (kFast) {
      gather8_fast(ra, b ? rb : nullptr, width, line);
      horizontal_fast(g, width, line, nullptr, ro, src);
    } else {
      gather8_plain(ra, b ? rb : nullptr, width, src);
      horizontal_rows<F>(g, width, src, dst);
      scatter8_plain(dst, width, ro);
    }
  }
}

// One step of the recursion down the columns for a whole row: y = n2 × sum − (d1 × y1 + y2)
// with fused operations, the output y_1 + (y_3 + y_5). The new outputs overwrite the ones two
// steps back.
template <class F>
[[gnu::always_inline]] inline void vertical_step(
    const GaussianCoefficients& g, size_t width, const float* __restrict tv,
    const float* __restrict bv, float* __restrict o, const float* __restrict pa,
    const float* __restrict pb, const float* __restrict pc, float* __restrict qa,
    float* __restrict qb, float* __restrict qc) {
  const float n2a = g.n2[0], n2b = g.n2[1], n2c = g.n2[2];
  const float d1a = -g.d1[0], d1b = -g.d1[1], d1c = -g.d1[2];
  for (size_t x = 0; x < width; ++x) {
    const float sum = tv[x] + bv[x];
    const float ya = F::fma(n2a, sum, F::fma(d1a, pa[x], -qa[x]));
    const float yb = F::fma(n2b, sum, F::fma(d1b, pb[x], -qb[x]));
    const float yc = F::fma(n2c, sum, F::fma(d1c, pc[x], -qc[x]));
    qa[x] = ya;
    qb[x] = yb;
    qc[x] = yc;
    o[x] = ya + (yb + yc);
  }
}

// vertical_step over `rows` consecutive output rows at once (row r reads tv[r] and bv[r] and
// writes o[r]), each column's state held in registers from row to row: the same operations in
// the same order. On return `p*` hold the last outputs and `q*` the ones before.
template <class F>
[[gnu::always_inline]] inline void vertical_rows(
    const GaussianCoefficients& g, size_t from, size_t width, int rows, const float* const* tv,
    const float* const* bv, float* const* o, float* __restrict pa, float* __restrict pb,
    float* __restrict pc, float* __restrict qa, float* __restrict qb, float* __restrict qc) {
  const float n2a = g.n2[0], n2b = g.n2[1], n2c = g.n2[2];
  const float d1a = -g.d1[0], d1b = -g.d1[1], d1c = -g.d1[2];
  for (size_t x = from; x < width; ++x) {
    float a1 = pa[x], b1 = pb[x], c1 = pc[x];
    float a2 = qa[x], b2 = qb[x], c2 = qc[x];
    for (int r = 0; r < rows; ++r) {
      const float sum = tv[r][x] + bv[r][x];
      const float ya = F::fma(n2a, sum, F::fma(d1a, a1, -a2));
      const float yb = F::fma(n2b, sum, F::fma(d1b, b1, -b2));
      const float yc = F::fma(n2c, sum, F::fma(d1c, c1, -c2));
      a2 = a1, b2 = b1, c2 = c1;
      a1 = ya, b1 = yb, c1 = yc;
      o[r][x] = ya + (yb + yc);
    }
    pa[x] = a1, pb[x] = b1, pc[x] = c1;
    qa[x] = a2, qb[x] = b2, qc[x] = c2;
  }
}

#if defined(__x86_64__) || defined(__i386__)
// vertical_rows eight columns at a time.
QM_FAST_TARGET void vertical_rows_fast(const GaussianCoefficients& g, size_t width, int rows,
                                       const float* const* tv, const float* const* bv,
                                       float* const* o, float* pa, float* pb, float* pc,
                                       float* qa, float* qb, float* qc) {
  const __m256 n2a = _mm256_set1_ps(g.n2[0]), n2b = _mm256_set1_ps(g.n2[1]),
               n2c = _mm256_set1_ps(g.n2[2]);
  const __m256 d1a = _mm256_set1_ps(-g.d1[0]), d1b = _mm256_set1_ps(-g.d1[1]),
               d1c = _mm256_set1_ps(-g.d1[2]);
  size_t x = 0;
  for (; x + 8 <= width; x += 8) {
    __m256 a1 = _mm256_loadu_ps(pa + x), b1 = _mm256_loadu_ps(pb + x), c1 = _mm256_loadu_ps(pc + x);
    __m256 a2 = _mm256_loadu_ps(qa + x), b2 = _mm256_loadu_ps(qb + x), c2 = _mm256_loadu_ps(qc + x);
    for (int r = 0; r < rows; ++r) {
      const __m256 sum = _mm256_add_ps(_mm256_loadu_ps(tv[r] + x), _mm256_loadu_ps(bv[r] + x));
      const __m256 ya = _mm256_fmadd_ps(n2a, sum, _mm256_fmsub_ps(d1a, a1, a2));
      const __m256 yb = _mm256_fmadd_ps(n2b, sum, _mm256_fmsub_ps(d1b, b1, b2));
      const __m256 yc = _mm256_fmadd_ps(n2c, sum, _mm256_fmsub_ps(d1c, c1, c2));
      a2 = a1, b2 = b1, c2 = c1;
      a1 = ya, b1 = yb, c1 = yc;
      _mm256_storeu_ps(o[r] + x, _mm256_add_ps(ya, _mm256_add_ps(yb, yc)));
    }
    _mm256_storeu_ps(pa + x, a1), _mm256_storeu_ps(pb + x, b1), _mm256_storeu_ps(pc + x, c1);
    _mm256_storeu_ps(qa + x, a2), _mm256_storeu_ps(qb + x, b2), _mm256_storeu_ps(qc + x, c2);
  }
  vertical_rows<HardFma>(g, x, width, rows, tv, bv, o, pa, pb, pc, qa, qb, qc);
}
#else
void vertical_rows_fast(const GaussianCoefficients& g, size_t width, int rows,
                        const float* const* tv, const float* const* bv, float* const* o, float* pa,
                        float* pb, float* pc, float* qa, float* qb, float* qc) {
  vertical_rows<HardFma>(g, 0, width, rows, tv, bv, o, pa, pb, pc, qa, qb, qc);
}
#endif

// The recursion down the columns, a row at a time. The two previous outputs of each resonator
// live in two rows whose roles swap every step. Outside the plane the input is a zero row, and
// adding it changes no value (x + 0 = x), so both borders share the loop.
template <class F>
[[gnu::always_inline]] inline void vertical(const GaussianCoefficients& g, const Plane& in,
                                            Plane& out, float* scratch) {
  const size_t width = in.width;
  const intptr_t height = in.height;
  const intptr_t N = g.radius;
  std::fill(scratch, scratch + width * 7, 0.0f);
  float* prev[3] = {scratch, scratch + width, scratch + 2 * width};
  float* prev2[3] = {scratch + 3 * width, scratch + 4 * width, scratch + 5 * width};
  const float* zero = scratch + 6 * width;
  float* discard = scratch + 7 * width;  // outputs above the first row
  for (intptr_t n = -N + 1; n < height; ++n) {
    const intptr_t top = n - N - 1, bottom = n + N - 1;
    const float* bv = bottom < height ? in.row(static_cast<uint32_t>(bottom)) : zero;
    const float* tv = top >= 0 ? in.row(static_cast<uint32_t>(top)) : zero;
    float* o = n >= 0 ? out.row(static_cast<uint32_t>(n)) : discard;
    vertical_step<F>(g, width, tv, bv, o, prev[0], prev[1], prev[2], prev2[0], prev2[1],
                     prev2[2]);
    for (int k = 0; k < 3; ++k) std::swap(prev[k], prev2[k]);
  }
}

template <class F>
[[gnu::always_inline]] inline void blur_with(const GaussianCoefficients& g, const Plane& a,
                                             const Plane* b, Plane& temp, Plane& out,
                                             float* scratch) {
  horizontal<F>(g, a, b, temp, scratch);
  vertical<F>(g, temp, out, scratch);
}

QM_FAST_TARGET void blur_fast(const GaussianCoefficients& g, const Plane& a, const Plane* b,
                              Plane& temp, Plane& out, float* scratch) {
  blur_with<HardFma>(g, a, b, temp, out, scratch);
}

void blur_plain(const GaussianCoefficients& g, const Plane& a, const Plane* b, Plane& temp,
                Plane& out, float* scratch) {
  blur_with<SoftFma>(g, a, b, temp, out, scratch);
}

// Samples between the starts of blur_rows's scratch rows: past the width by a cache line or
// more, so rows read and written together never lie a multiple of 4 KiB apart (a load there
// waits on the stores before it as if they overlapped; widths of 512 or 1024 would).
size_t row_stride(size_t width) { return (width + 15) / 16 * 16 + 16; }

// The distinct planes of blur_rows's inputs, and per input the index of its plane and of the
// plane it is multiplied by (−1 for none).
struct BlurPlanes {
  const Plane* plane[2 * RecursiveGaussian::kMaxRowInputs];
  int count = 0;
  int a[RecursiveGaussian::kMaxRowInputs];
  int b[RecursiveGaussian::kMaxRowInputs];
};


// The sweep of blur_rows. Eight rows of every input go through the horizontal pass into a ring
// of rows; then the vertical recursion runs as far as the ring's rows allow (the output row n
// reads rows n − N − 1 and n + N − 1), so the ring needs 2N + 8 rows. Per input the vertical
// state is six rows (two outputs back for each resonator), swapped as in `vertical`. Each plane
// read is put in [x][lane] order once per eight rows, however many inputs read it.
template <class F>
[[gnu::always_inline]] inline void rows_with(const GaussianCoefficients& g, const BlurInput* in,
                                             int count, const BlurPlanes& planes, float* scratch,
                                             intptr_t ring_rows, size_t strip,
                                             const BlurRowSink& sink) {
  constexpr bool kFast = std::is_same_v<F, HardFma>;
  constexpr int kMax = RecursiveGaussian::kMaxRowInputs;
  const size_t width = in[0].a->width;
  const intptr_t height = in[0].a->height;
  const intptr_t N = g.radius;
  float* src = scratch;
  const size_t stride = row_stride(width);
  float* zero = src + 2 * line_buffer(width);  // after the horizontal pass's two buffers
  float* discard = zero + stride;
  float* ring = discard + stride;
  float* state = ring + size_t(count) * ring_rows * stride;
  float* own = state + size_t(count) * 6 * stride;
  float* transposed = own + size_t(count) * kVerticalRows * stride;
  std::fill(zero, zero + width, 0.0f);
  std::fill(state, state + size_t(count) * 6 * stride, 0.0f);
  // Per input the previous output of each resonator, then the one before.
  float* state_of[kMax][6];
  for (int k = 0; k < count; ++k)
    for (int r = 0; r < 6; ++r) state_of[k][r] = state + (size_t(k) * 6 + r) * stride;
  auto ring_row = [&](int k, intptr_t y) {
    return ring + (size_t(k) * ring_rows + size_t(y % ring_rows)) * stride;
  };
  intptr_t n = -N + 1;
  for (intptr_t y0 = 0; y0 < height; y0 += kLanes) {
    // Each plane's eight rows once into [x][lane] order; products are taken there.
    for (int d = 0; d < planes.count; ++d) {
      const float* ra[kLanes];
      for (intptr_t l = 0; l < kLanes; ++l)
        ra[l] = y0 + l < height ? planes.plane[d]->row(uint32_t(y0 + l)) : zero;
      float* t = transposed + size_t(d) * width * kLanes;
      if constexpr (kFast)
        gather8_fast(ra, nullptr, intptr_t(width), t);
      else
        gather8_plain(ra, nullptr, intptr_t(width), t);
    }
    for (int k = 0; k < count; ++k) {
      const float* ta = transposed + size_t(planes.a[k]) * width * kLanes;
      const float* tb =
          planes.b[k] >= 0 ? transposed + size_t(planes.b[k]) * width * kLanes : nullptr;
      float* ro[kLanes];
      for (intptr_t l = 0; l < kLanes; ++l) ro[l] = ring_row(k, y0 + l);
      if constexpr (kFast)
        horizontal_fast(g, intptr_t(width), ta, tb, ro, src);
      else
        horizontal_plain<F>(g, intptr_t(width), ta, tb, ro, src);
    }
    const intptr_t done = std::min<intptr_t>(y0 + kLanes, height);
    const intptr_t limit = done == height ? height : done - N + 1;
    // The band's rows a strip of columns at a time, so the strip's state stays in the first
    // level cache, up to kVerticalRows rows in one go.
    for (size_t x0 = 0; x0 < width; x0 += strip) {
      const size_t count_x = std::min(strip, width - x0);
      for (intptr_t m0 = n; m0 < limit; m0 += kVerticalRows) {
        const int group = int(std::min<intptr_t>(kVerticalRows, limit - m0));
        float* out_rows[kMax][kVerticalRows];
        for (int k = 0; k < count; ++k) {
          const float* tv[kVerticalRows];
          const float* bv[kVerticalRows];
          float* o[kVerticalRows];
          for (int r = 0; r < group; ++r) {
            const intptr_t m = m0 + r, top = m - N - 1, bottom = m + N - 1;
            tv[r] = (top >= 0 ? ring_row(k, top) : zero) + x0;
            bv[r] = (bottom < height ? ring_row(k, bottom) : zero) + x0;
            out_rows[k][r] = m < 0                ? discard
                             : in[k].out          ? in[k].out->row(uint32_t(m))
                                                  : own + (size_t(k) * kVerticalRows + size_t(r)) * stride;
            o[r] = out_rows[k][r] + x0;
          }
          float* const* st = state_of[k];
          if constexpr (kFast)
            vertical_rows_fast(g, count_x, group, tv, bv, o, st[0] + x0, st[1] + x0, st[2] + x0,
                               st[3] + x0, st[4] + x0, st[5] + x0);
          else
            vertical_rows<F>(g, 0, count_x, group, tv, bv, o, st[0] + x0, st[1] + x0, st[2] + x0,
                             st[3] + x0, st[4] + x0, st[5] + x0);
        }
        for (int r = 0; r < group; ++r) {
          if (m0 + r < 0) continue;
          const float* rows[kMax];
          for (int k = 0; k < count; ++k) rows[k] = out_rows[k][r];
          sink(uint32_t(m0 + r), uint32_t(x0), uint32_t(count_x), rows);
        }
      }
    }
    n = std::max(n, limit);
  }
}

QM_FAST_TARGET void rows_fast(const GaussianCoefficients& g, const BlurInput* in, int count,
                              const BlurPlanes& planes, float* scratch, intptr_t ring_rows,
                              size_t strip, const BlurRowSink& sink) {
  rows_with<HardFma>(g, in, count, planes, scratch, ring_rows, strip, sink);
}

void rows_plain(const GaussianCoefficients& g, const BlurInput* in, int count,
                const BlurPlanes& planes, float* scratch, intptr_t ring_rows, size_t strip,
                const BlurRowSink& sink) {
  rows_with<SoftFma>(g, in, count, planes, scratch, ring_rows, strip, sink);
}

}  // namespace

namespace {
std::atomic<bool> portable_math{false};
}  // namespace

bool metric_vector_math() {
  return fast_target_available() && !portable_math.load(std::memory_order_relaxed);
}

void set_metric_portable_math(bool portable) {
  portable_math.store(portable, std::memory_order_relaxed);
}

namespace {
constexpr size_t kHugePage = kHugePageBytes;
constexpr size_t kPage = 4096;

#if defined(__linux__) && defined(MADV_HUGEPAGE)
// Freed large blocks kept for the next planes: a search prepares one source after another at
// the same sizes, a lane's next picture takes them at its own, and fresh memory costs a page
// fault and a cleared page per 2 MiB. Kept blocks are marked free for the kernel, which may take
// them back under pressure, but count as the process's own until it does.
class PlaneBlockCache {
 public:
  struct Piece {
    void* p;
    size_t bytes;
  };

  // Kept memory for a block of `rounded` bytes, each piece a whole number of huge pages: a kept
  // block of the size; else the head of the smallest larger one (its tail stays kept); else the
  // largest kept blocks, as many as it takes (the last one's tail stays kept), which the caller
  // moves side by side (a lane's next picture has other sizes, and pages already taken need no
  // clearing). The rest of the block is fresh memory.
  std::vector<Piece> take(size_t rounded) {
    std::lock_guard lock(mutex_);
    std::vector<Piece> out;
    // Small blocks serve small ones only, and large ones large ones: a large block's pieces
    // stay whole huge pages.
    const bool small = rounded < kHugePage;
    auto same_class = [&](const Kept& k) { return (k.rounded < kHugePage) == small; };
    for (size_t i = blocks_.size(); i-- > 0;) {
      if (blocks_[i].rounded != rounded) continue;
      out.push_back({blocks_[i].p, rounded});
      blocks_.erase(blocks_.begin() + std::ptrdiff_t(i));
      held_ -= rounded;
      return out;
    }
    size_t larger = blocks_.size();
    for (size_t i = 0; i < blocks_.size(); ++i)
      if (same_class(blocks_[i]) && blocks_[i].rounded > rounded &&
          (larger == blocks_.size() || blocks_[i].rounded < blocks_[larger].rounded))
        larger = i;
    if (larger < blocks_.size()) {
      out.push_back(head_locked(larger, rounded));
      return out;
    }
    if (small) return out;
    size_t need = rounded;
    while (need > 0) {
      size_t largest = blocks_.size();
      for (size_t i = 0; i < blocks_.size(); ++i)
        if (same_class(blocks_[i]) &&
            (largest == blocks_.size() || blocks_[i].rounded > blocks_[largest].rounded))
          largest = i;
      if (largest == blocks_.size()) break;
      const Piece piece = head_locked(largest, std::min(need, blocks_[largest].rounded));
      out.push_back(piece);
      need -= piece.bytes;
    }
    return out;
  }

  // A half of a huge page: a kept one, else none (the caller maps a huge page and keeps its
  // other half with keep_half).
  void* take_half() {
    std::lock_guard lock(mutex_);
    if (halves_.empty()) return nullptr;
    void* p = halves_.back();
    halves_.pop_back();
    held_ -= kHugePage / 2;
    return p;
  }

  // Halves stay as they are (marking them free would split their huge page).
  bool keep_half(void* p) {
    std::lock_guard lock(mutex_);
    if (kHugePage / 2 > limit_locked()) return false;
    halves_.push_back(p);
    held_ += kHugePage / 2;
    trim_locked();
    return true;
  }

  bool keep(void* p, size_t rounded) {
    std::lock_guard lock(mutex_);
    if (rounded > limit_locked()) return false;
#ifdef MADV_FREE
    // Small blocks stay as they are, as the C library's heap keeps its freed memory: marking
    // their pages free, and writing them again, costs per page.
    if (rounded >= kHugePage) madvise(p, rounded, MADV_FREE);
#endif
    blocks_.push_back({p, rounded});
    held_ += rounded;
    trim_locked();
    return true;
  }

  size_t held() {
    std::lock_guard lock(mutex_);
    return held_;
  }

  size_t limit() {
    std::lock_guard lock(mutex_);
    return limit_locked();
  }

  void reserve(size_t bytes) {
    std::lock_guard lock(mutex_);
    reserved_ += bytes;
  }

  void end_reserve(size_t bytes) {
    std::lock_guard lock(mutex_);
    reserved_ -= bytes;
    warm_ = bytes;
    trim_locked();
  }

  void release() {
    std::lock_guard lock(mutex_);
    for (const Kept& k : blocks_) munmap(k.p, k.rounded);
    for (void* p : halves_) munmap(p, kHugePage / 2);
    blocks_.clear();
    halves_.clear();
    held_ = 0;
    warm_ = 0;
  }

 private:
  struct Kept {
    void* p;
    size_t rounded;
  };

  size_t limit_locked() const { return kPlaneBlockCacheLimit + reserved_ + warm_; }

  // The first `bytes` of kept block i; the rest of it stays kept.
  Piece head_locked(size_t i, size_t bytes) {
    Kept& k = blocks_[i];
    const Piece head{k.p, bytes};
    held_ -= bytes;
    if (k.rounded == bytes) {
      blocks_.erase(blocks_.begin() + std::ptrdiff_t(i));
    } else {
      k.p = static_cast<char*>(k.p) + bytes;
      k.rounded -= bytes;
    }
    return head;
  }

  // The oldest blocks go back until the rest fit, then halves.
  void trim_locked() {
    const size_t limit = limit_locked();
    size_t drop = 0;
    while (held_ > limit && drop < blocks_.size()) {
      munmap(blocks_[drop].p, blocks_[drop].rounded);
      held_ -= blocks_[drop].rounded;
      ++drop;
    }
    blocks_.erase(blocks_.begin(), blocks_.begin() + std::ptrdiff_t(drop));
    while (held_ > limit && !halves_.empty()) {
      munmap(halves_.back(), kHugePage / 2);
      halves_.pop_back();
      held_ -= kHugePage / 2;
    }
  }

  std::mutex mutex_;
  std::vector<Kept> blocks_;  // oldest first
  std::vector<void*> halves_;  // halves of huge pages, for blocks of exactly kHugePage / 2
  size_t held_ = 0;
  size_t reserved_ = 0;  // of the live reserves
  size_t warm_ = 0;      // of the last reserve to end
};

PlaneBlockCache& block_cache() {
  static PlaneBlockCache* cache = new PlaneBlockCache;  // lives to the end, never destroyed
  return *cache;
}

// `rounded` bytes of fresh memory, 2 MiB aligned and advised for huge pages, not yet backed.
void* map_huge_aligned(size_t rounded) {
  void* m = mmap(nullptr, rounded + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) throw std::bad_alloc();
  const uintptr_t base = reinterpret_cast<uintptr_t>(m);
  const uintptr_t aligned = (base + kHugePage - 1) / kHugePage * kHugePage;
  // Return the unaligned head and the spare tail.
  if (aligned > base) munmap(m, aligned - base);
  const uintptr_t end = base + rounded + kHugePage;
  if (end > aligned + rounded) munmap(reinterpret_cast<void*>(aligned + rounded), end - aligned - rounded);
  advise_huge_pages(reinterpret_cast<void*>(aligned), rounded);  // `rounded` is whole huge pages
  return reinterpret_cast<void*>(aligned);
}

#endif

// The size a block of `bytes` takes in the cache: whole huge pages above half of one, whole
// pages from kSmallPlaneBytes. A block of exactly half a huge page (a 512 × 512 tile's plane)
// shares a huge page with another.
size_t rounded_size(size_t bytes) {
  if (bytes > kHugePage / 2) return (bytes + kHugePage - 1) / kHugePage * kHugePage;
  return (bytes + kPage - 1) / kPage * kPage;
}

}  // namespace

// Large blocks are mapped directly, 2 MiB aligned, and advised for huge pages (the C library
// would otherwise hand back recycled heap memory that the kernel cannot back with them). Smaller
// planes from kSmallPlaneBytes are mapped too, so they are kept apart from the C library's heap
// (which gives its free top back to the system, and a later plane there faults in page by page).
void* allocate_plane_storage(size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (bytes == kHugePage / 2) {
    if (void* kept = block_cache().take_half()) return kept;
    char* pair = static_cast<char*>(map_huge_aligned(kHugePage));
    populate_pages(pair, kHugePage);  // planes are written whole
    if (!block_cache().keep_half(pair + kHugePage / 2)) munmap(pair + kHugePage / 2, kHugePage / 2);
    return pair;
  }
  if (bytes >= kSmallPlaneBytes) {
    const size_t rounded = rounded_size(bytes);
    const std::vector<PlaneBlockCache::Piece> kept = block_cache().take(rounded);
    if (kept.size() == 1 && kept[0].bytes == rounded) return kept[0].p;
    if (rounded < kHugePage) {
      void* m = mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (m == MAP_FAILED) throw std::bad_alloc();
      populate_pages(m, rounded);
      return m;
    }
    char* block;
    try {
      block = static_cast<char*>(map_huge_aligned(rounded));
    } catch (...) {
      for (const PlaneBlockCache::Piece& piece : kept) munmap(piece.p, piece.bytes);
      throw;
    }
    // The kept pieces moved in at the front, their pages with them; the rest is faulted in now
    // (planes are written whole).
    size_t moved = 0;
    for (const PlaneBlockCache::Piece& piece : kept) {
      if (mremap(piece.p, piece.bytes, piece.bytes, MREMAP_MAYMOVE | MREMAP_FIXED, block + moved) == MAP_FAILED)
        munmap(piece.p, piece.bytes);  // the fresh pages there stay
      moved += piece.bytes;
    }
    populate_pages(block + moved, rounded - moved);
    return block;
  }
#endif
  void* p = std::malloc(bytes ? bytes : 1);
  if (!p) throw std::bad_alloc();
  return p;
}

size_t plane_blocks_held() {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  return block_cache().held();
#else
  return 0;
#endif
}

size_t plane_block_limit() {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  return block_cache().limit();
#else
  return 0;
#endif
}

PlaneBlockReserve::PlaneBlockReserve(size_t bytes) : bytes_(bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  block_cache().reserve(bytes_);
#endif
}

PlaneBlockReserve::~PlaneBlockReserve() {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  block_cache().end_reserve(bytes_);
#endif
}

void release_plane_blocks() {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  block_cache().release();
#endif
}

void free_plane_storage(void* p, size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (bytes == kHugePage / 2) {
    if (!block_cache().keep_half(p)) munmap(p, bytes);
    return;
  }
  if (bytes >= kSmallPlaneBytes) {
    const size_t rounded = rounded_size(bytes);
    if (!block_cache().keep(p, rounded)) munmap(p, rounded);
    return;
  }
#endif
  std::free(p);
}

// Coefficients from the paper's equations (33) to (57); the radius rule is its (57). The
// four-step weights expand the recursion over four consecutive outputs.
RecursiveGaussian::RecursiveGaussian(double sigma) {
  constexpr double kPi = 3.141592653589793238;
  const double radius = std::round(3.2795 * sigma + 0.2546);
  const double pi_div_2r = kPi / (2.0 * radius);
  const double omega[3] = {pi_div_2r, 3.0 * pi_div_2r, 5.0 * pi_div_2r};
  const double p1 = +1.0 / std::tan(0.5 * omega[0]);
  const double p3 = -1.0 / std::tan(0.5 * omega[1]);
  const double p5 = +1.0 / std::tan(0.5 * omega[2]);
  const double r1 = +p1 * p1 / std::sin(omega[0]);
  const double r3 = -p3 * p3 / std::sin(omega[1]);
  const double r5 = +p5 * p5 / std::sin(omega[2]);
  double rho[3];
  for (int i = 0; i < 3; ++i)
    rho[i] = std::exp(-0.5 * sigma * sigma * omega[i] * omega[i]) / radius;
  const double d13 = p1 * r3 - r1 * p3;
  const double d35 = p3 * r5 - r3 * p5;
  const double d51 = p5 * r1 - r5 * p1;
  const double zeta15 = d35 / d13;
  const double zeta35 = d51 / d13;
  double a[9] = {p1, p3, p5, r1, r3, r5, zeta15, zeta35, 1.0};
  invert3x3(a);
  const double gamma[3] = {1.0, radius * radius - sigma * sigma,
                           zeta15 * rho[0] + zeta35 * rho[1] + rho[2]};
  k_.radius = static_cast<int>(radius);
  for (int i = 0; i < 3; ++i) {
    const double beta = a[i * 3 + 0] * gamma[0] + a[i * 3 + 1] * gamma[1] + a[i * 3 + 2] * gamma[2];
    const double n2 = -beta * std::cos(omega[i] * (radius + 1.0));
    const double d1 = -2.0 * std::cos(omega[i]);
    const double d2 = d1 * d1;
    k_.n2[i] = static_cast<float>(n2);
    k_.d1[i] = static_cast<float>(d1);
    const double prev[4] = {-d1, d2 - 1.0, -d2 * d1 + 2.0 * d1, d2 * d2 - 3.0 * d2 + 1.0};
    const double prev2[4] = {-1.0, d1, -d2 + 1.0, d2 * d1 - 2.0 * d1};
    const double in[4] = {n2, -d1 * n2, d2 * n2 - n2, -d2 * d1 * n2 + 2.0 * d1 * n2};
    for (int j = 0; j < 4; ++j) {
      k_.mul_prev[i][j] = static_cast<float>(prev[j]);
      k_.mul_prev2[i][j] = static_cast<float>(prev2[j]);
      k_.mul_in[i][j] = static_cast<float>(in[j]);
    }
  }
}

void RecursiveGaussian::blur(const Plane& in, Plane& out) { blur_product_or_not(in, nullptr, out); }

void RecursiveGaussian::blur_product(const Plane& a, const Plane& b, Plane& out) {
  blur_product_or_not(a, &b, out);
}

void RecursiveGaussian::blur_rows(const BlurInput* inputs, int count, const BlurRowSink& sink) {
  if (count <= 0 || count > kMaxRowInputs) return;
  const uint32_t w = inputs[0].a->width, h = inputs[0].a->height;
  for (int k = 0; k < count; ++k)
    if (inputs[k].out) inputs[k].out->reshape(w, h);
  if (w == 0 || h == 0) return;
  const intptr_t ring_rows = 2 * intptr_t{k_.radius} + kLanes;
  BlurPlanes planes;
  auto index_of = [&](const Plane* p) {
    for (int d = 0; d < planes.count; ++d)
      if (planes.plane[d] == p) return d;
    planes.plane[planes.count] = p;
    return planes.count++;
  };
  for (int k = 0; k < count; ++k) {
    planes.a[k] = index_of(inputs[k].a);
    planes.b[k] = inputs[k].b ? index_of(inputs[k].b) : -1;
  }
  scratch_.resize(line_buffer(w) * 2 + size_t{w} * size_t(planes.count) * kLanes +
                  row_stride(w) * (2 + size_t(count) * (size_t(ring_rows) + 6 + kVerticalRows)));
  // The portable form keeps whole rows, so its sinks see the rows in plain order.
  if (metric_vector_math())
    rows_fast(k_, inputs, count, planes, scratch_.data(), ring_rows, kStripColumns, sink);
  else
    rows_plain(k_, inputs, count, planes, scratch_.data(), ring_rows, w, sink);
}

void RecursiveGaussian::blur_product_or_not(const Plane& a, const Plane* b, Plane& out) {
  temp_.reshape(a.width, a.height);
  out.reshape(a.width, a.height);
  scratch_.resize(line_buffer(a.width) * 3 + size_t{a.width} * 2);
  if (metric_vector_math())
    blur_fast(k_, a, b, temp_, out, scratch_.data());
  else
    blur_plain(k_, a, b, temp_, out, scratch_.data());
}

}  // namespace qm
