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

// First level from the picture: 16-bit intermediate rows and bands (values kept in int32).
template <class T>
[[gnu::always_inline]] inline void dwt_level0(const T* src, std::ptrdiff_t stride, int w, int h,
                                              int bpc, const Bands& out, int ostride,
                                              int32_t* lo, int32_t* hi) {
  const int bw = (w + 1) / 2, bh = (h + 1) / 2;
  const int32_t add_v = 1 << (bpc - 1);
  for (int i = 0; i < bh; ++i) {
    const T* r[4];
    for (int k = 0; k < 4; ++k) r[k] = src + dwt_mirror(2 * i - 1 + k, h) * stride;
    for (int j = 0; j < w; ++j) {
      int32_t l = 0, m = 0;
      for (int k = 0; k < 4; ++k) {
        l += kLo[k] * static_cast<int32_t>(r[k][j]);
        m += kHi[k] * static_cast<int32_t>(r[k][j]);
      }
      l -= kLoSum * add_v;
      lo[j] = static_cast<int16_t>((l + add_v) >> bpc);
      hi[j] = static_cast<int16_t>((m + add_v) >> bpc);
    }
    int32_t* oa = out.a + i * ostride;
    int32_t* ov = out.v + i * ostride;
    int32_t* oh = out.h + i * ostride;
    int32_t* od = out.d + i * ostride;
    for (int j = 0; j < bw; ++j) {
      int c[4];
      for (int k = 0; k < 4; ++k) c[k] = dwt_mirror(2 * j - 1 + k, w);
      int32_t sa = 0, sv = 0, sh = 0, sd = 0;
      for (int k = 0; k < 4; ++k) {
        sa += kLo[k] * lo[c[k]];
        sv += kHi[k] * lo[c[k]];
        sh += kLo[k] * hi[c[k]];
        sd += kHi[k] * hi[c[k]];
      }
      oa[j] = static_cast<int16_t>((sa + 32768) >> 16);
      ov[j] = static_cast<int16_t>((sv + 32768) >> 16);
      oh[j] = static_cast<int16_t>((sh + 32768) >> 16);
      od[j] = static_cast<int16_t>((sd + 32768) >> 16);
    }
  }
}

// Levels 1 to 3 from the previous level's approximation band (32-bit).
[[gnu::always_inline]] inline void dwt_level(const int32_t* src, int stride, int w, int h,
                                             int scale, const Bands& out, int ostride,
                                             int32_t* lo, int32_t* hi) {
  static constexpr int32_t add_v[3] = {0, 32768, 32768};
  static constexpr int sh_v[3] = {0, 16, 16};
  static constexpr int32_t add_h[3] = {16384, 32768, 16384};
  static constexpr int sh_h[3] = {15, 16, 15};
  const int bw = (w + 1) / 2, bh = (h + 1) / 2;
  const int64_t av = add_v[scale - 1], ah = add_h[scale - 1];
  const int sv_ = sh_v[scale - 1], shh = sh_h[scale - 1];
  for (int i = 0; i < bh; ++i) {
    const int32_t* r[4];
    for (int k = 0; k < 4; ++k) r[k] = src + dwt_mirror(2 * i - 1 + k, h) * stride;
    for (int j = 0; j < w; ++j) {
      int64_t l = 0, m = 0;
      for (int k = 0; k < 4; ++k) {
        l += static_cast<int64_t>(kLo[k]) * r[k][j];
        m += static_cast<int64_t>(kHi[k]) * r[k][j];
      }
      lo[j] = static_cast<int32_t>((l + av) >> sv_);
      hi[j] = static_cast<int32_t>((m + av) >> sv_);
    }
    int32_t* oa = out.a + i * ostride;
    int32_t* ov = out.v + i * ostride;
    int32_t* oh = out.h + i * ostride;
    int32_t* od = out.d + i * ostride;
    for (int j = 0; j < bw; ++j) {
      int c[4];
      for (int k = 0; k < 4; ++k) c[k] = dwt_mirror(2 * j - 1 + k, w);
      int64_t sa = 0, sv = 0, sh = 0, sd = 0;
      for (int k = 0; k < 4; ++k) {
        sa += static_cast<int64_t>(kLo[k]) * lo[c[k]];
        sv += static_cast<int64_t>(kHi[k]) * lo[c[k]];
        sh += static_cast<int64_t>(kLo[k]) * hi[c[k]];
        sd += static_cast<int64_t>(kHi[k]) * hi[c[k]];
      }
      oa[j] = static_cast<int32_t>((sa + ah) >> shh);
      ov[j] = static_cast<int32_t>((sv + ah) >> shh);
      oh[j] = static_cast<int32_t>((sh + ah) >> shh);
      od[j] = static_cast<int32_t>((sd + ah) >> shh);
    }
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
  int32_t *rh, *rv, *rd;   // restored part
  int32_t *ah, *av, *ad;   // additive impairment
  int32_t *ch, *cv, *cd;   // impairment weighted by the CSF
  int32_t *fh, *fv, *fd;   // its masking contribution (a thirtieth of its magnitude)
};

void decouple(const Level& L, int w, int h, int stride, bool first) {
  const int32_t* div = div_lookup();
  const Box b = outer_box(w, h);
  for (int i = b.top; i < b.bottom; ++i) {
    for (int j = b.left; j < b.right; ++j) {
      const int p = i * stride + j;
      const int32_t oh = L.ref.h[p], ov = L.ref.v[p], od = L.ref.d[p];
      const int32_t th = L.dis.h[p], tv = L.dis.v[p], td = L.dis.d[p];
      const bool angle = within_one_degree(oh, ov, th, tv);
      const int32_t rh = restored(oh, th, angle, div);
      const int32_t rv = restored(ov, tv, angle, div);
      const int32_t rd = restored(od, td, angle, div);
      L.rh[p] = rh;
      L.rv[p] = rv;
      L.rd[p] = rd;
      if (first) {
        L.ah[p] = static_cast<int16_t>(th - rh);
        L.av[p] = static_cast<int16_t>(tv - rv);
        L.ad[p] = static_cast<int16_t>(td - rd);
      } else {
        L.ah[p] = th - rh;
        L.av[p] = tv - rv;
        L.ad[p] = td - rd;
      }
    }
  }
}

void csf(const Level& L, int w, int h, int stride, int scale) {
  const Box b = outer_box(w, h);
  const int32_t* src[3] = {L.ah, L.av, L.ad};
  int32_t* dst[3] = {L.ch, L.cv, L.cd};
  int32_t* flt[3] = {L.fh, L.fv, L.fd};
  if (scale == 0) {
    static constexpr int32_t rf[3] = {36453, 36453, 49417};  // 1/threshold × 2^21, 2^21, 2^23
    static constexpr int sh[3] = {15, 15, 17};
    static constexpr int32_t add[3] = {16384, 16384, 65535};
    for (int t = 0; t < 3; ++t)
      for (int i = b.top; i < b.bottom; ++i)
        for (int j = b.left; j < b.right; ++j) {
          const int p = i * stride + j;
          const int16_t v = static_cast<int16_t>((rf[t] * src[t][p] + add[t]) >> sh[t]);
          dst[t][p] = v;
          flt[t][p] = static_cast<int16_t>((4369 * std::abs(static_cast<int32_t>(v)) + 2048) >> 12);
        }
    return;
  }
  const auto r = rfactors(scale);
  for (int t = 0; t < 3; ++t) {
    const uint32_t rf = static_cast<uint32_t>(r[t] * std::pow(2.0, 32));
    for (int i = b.top; i < b.bottom; ++i)
      for (int j = b.left; j < b.right; ++j) {
        const int p = i * stride + j;
        const int32_t v = static_cast<int32_t>((rf * static_cast<int64_t>(src[t][p]) +
                                                (int64_t{1} << 27)) >> 28);
        dst[t][p] = v;
        flt[t][p] = static_cast<int32_t>((int64_t{143165577} * std::abs(v) + (int64_t{1} << 31)) >> 32);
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

// Contrast masking: each restored coefficient less the masking threshold (the 3×3 sum of the
// masking maps of all three orientations, the centre counted at a fifteenth), cubed and pooled.
float cm(const Level& L, int w, int h, int stride, int scale) {
  const Box b = inner_box(w, h);
  const int start_col = std::max(b.left, 1), end_col = std::min(b.right, w - 1);
  const int start_row = std::max(b.top, 1), end_row = std::min(b.bottom, h - 1);
  const int32_t* csf_a[3] = {L.ch, L.cv, L.cd};
  const int32_t* flt[3] = {L.fh, L.fv, L.fd};
  const int32_t* rs[3] = {L.rh, L.rv, L.rd};

  int64_t mul[3], add_x = 0;
  int shift_x = 0;
  int64_t add_sq[3], add_cub[3];
  int shift_sq[3], shift_sub[3], shift_cub[3];
  int32_t center_add_shift = 12;
  int64_t center_mul, center_add;
  const uint32_t shift_inner = static_cast<uint32_t>(std::ceil(std::log2(h)));
  const int64_t add_inner = static_cast<uint32_t>(std::pow(2, shift_inner - 1.0));
  if (scale == 0) {
    mul[0] = 36453, mul[1] = 36453, mul[2] = 49417;
    shift_sq[0] = shift_sq[1] = 29, shift_sq[2] = 30;
    add_sq[0] = add_sq[1] = 268435456, add_sq[2] = 536870912;
    shift_sub[0] = shift_sub[1] = 10, shift_sub[2] = 12;
    const uint32_t c_hv = static_cast<uint32_t>(std::ceil(std::log2(w) - 4));
    const uint32_t c_d = static_cast<uint32_t>(std::ceil(std::log2(w) - 3));
    shift_cub[0] = shift_cub[1] = static_cast<int>(c_hv), shift_cub[2] = static_cast<int>(c_d);
    add_cub[0] = add_cub[1] = static_cast<uint32_t>(std::pow(2, c_hv - 1.0));
    add_cub[2] = static_cast<uint32_t>(std::pow(2, c_d - 1.0));
    center_mul = 8738, center_add = 2048, center_add_shift = 12;
  } else {
    const auto r = rfactors(scale);
    for (int t = 0; t < 3; ++t) mul[t] = static_cast<uint32_t>(r[t] * std::pow(2.0, 32));
    add_x = int64_t{1} << 27, shift_x = 28;
    const uint32_t c = static_cast<uint32_t>(std::ceil(std::log2(w)));
    for (int t = 0; t < 3; ++t) {
      shift_sq[t] = 30, add_sq[t] = 536870912, shift_sub[t] = 0;
      shift_cub[t] = static_cast<int>(c);
      add_cub[t] = static_cast<uint32_t>(std::pow(2, c - 1.0));
    }
    center_mul = 286331153, center_add = int64_t{1} << 31, center_add_shift = 32;
  }

  int64_t acc[3] = {0, 0, 0};
  auto point = [&](int i, int j, int64_t* inner) {
    const int up = i == 0 ? 1 : i - 1, down = i == h - 1 ? h - 1 : i + 1;
    const int left = j == 0 ? 1 : j - 1, right = j == w - 1 ? w - 1 : j + 1;
    int32_t thr = 0;
    for (int t = 0; t < 3; ++t) {
      const int32_t* f = flt[t];
      int32_t s = 0;
      s += f[up * stride + left] + f[up * stride + j] + f[up * stride + right];
      s += f[i * stride + left];
      const int64_t centre =
          (center_mul * std::abs(static_cast<int64_t>(csf_a[t][i * stride + j])) + center_add) >>
          center_add_shift;
      s += scale == 0 ? static_cast<int16_t>(centre) : static_cast<int32_t>(centre);
      s += f[i * stride + right];
      s += f[down * stride + left] + f[down * stride + j] + f[down * stride + right];
      thr += s;
    }
    for (int t = 0; t < 3; ++t) {
      int32_t x;
      if (scale == 0)
        x = static_cast<int32_t>(rs[t][i * stride + j] * mul[t]);
      else
        x = static_cast<int32_t>((rs[t][i * stride + j] * mul[t] + add_x) >> shift_x);
      x = std::abs(x) - (thr << shift_sub[t]);
      x = std::max(x, 0);
      const int32_t x_sq =
          static_cast<int32_t>((static_cast<int64_t>(x) * x + add_sq[t]) >> shift_sq[t]);
      inner[t] += (static_cast<int64_t>(x_sq) * x + add_cub[t]) >> shift_cub[t];
    }
  };
  auto row = [&](int i) {
    int64_t inner[3] = {0, 0, 0};
    if (b.left <= 0) point(i, 0, inner);
    for (int j = start_col; j < end_col; ++j) point(i, j, inner);
    if (b.right > w - 1) point(i, w - 1, inner);
    return std::array<int64_t, 3>{inner[0], inner[1], inner[2]};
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
      const int e = (t == 2 ? 57 : 52) - shift_cub[t] - static_cast<int>(shift_inner);
      f = static_cast<float>(acc[t] / std::pow(2, e));
    } else {
      static constexpr int e0[3] = {45, 39, 36};
      const float fs =
          static_cast<float>(std::pow(2, e0[scale - 1] - shift_cub[t] - static_cast<int>(shift_inner)));
      f = static_cast<float>(acc[t]) / fs;
    }
    sum += std::pow(f, 1.0f / 3.0f) + area_term;
  }
  return sum;
}

template <class T>
[[gnu::always_inline]] inline double adm_impl(const Luma& ref, const Luma& dis, AdmScratch& s) {
  int w = static_cast<int>(ref.width), h = static_cast<int>(ref.height);
  const int stride = (w + 1) / 2;
  const size_t plane = static_cast<size_t>(stride) * ((h + 1) / 2);
  // ref a h v d, dis a h v d, next-level inputs for ref and dis, 12 derived maps.
  s.bands.resize(plane * 22);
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
  L.ah = take(), L.av = take(), L.ad = take();
  L.ch = take(), L.cv = take(), L.cd = take();
  L.fh = take(), L.fv = take(), L.fd = take();
  int32_t* lo = s.rows.data();
  int32_t* hi = lo + w;

  const double limit = 1e-10 * (w * h) / (1920.0 * 1080.0);
  double num = 0, den = 0;
  for (int scale = 0; scale < 4; ++scale) {
    if (scale == 0) {
      dwt_level0(static_cast<const T*>(ref.data), ref.stride, w, h, ref.bpc, L.ref, stride, lo, hi);
      dwt_level0(static_cast<const T*>(dis.data), dis.stride, w, h, dis.bpc, L.dis, stride, lo, hi);
    } else {
      std::copy(L.ref.a, L.ref.a + plane, prev_ref);
      std::copy(L.dis.a, L.dis.a + plane, prev_dis);
      dwt_level(prev_ref, stride, w, h, scale, L.ref, stride, lo, hi);
      dwt_level(prev_dis, stride, w, h, scale, L.dis, stride, lo, hi);
    }
    w = (w + 1) / 2;
    h = (h + 1) / 2;
    decouple(L, w, h, stride, scale == 0);
    den += csf_den(L, w, h, stride, scale);
    csf(L, w, h, stride, scale);
    num += cm(L, w, h, stride, scale);
  }
  num = num < limit ? 0 : num;
  den = den < limit ? 0 : den;
  return den == 0.0 ? 1.0 : num / den;
}

QM_FAST_TARGET double adm_fast(const Luma& ref, const Luma& dis, AdmScratch& s) {
  return ref.bpc == 8 ? adm_impl<uint8_t>(ref, dis, s) : adm_impl<uint16_t>(ref, dis, s);
}

double adm_plain(const Luma& ref, const Luma& dis, AdmScratch& s) {
  return ref.bpc == 8 ? adm_impl<uint8_t>(ref, dis, s) : adm_impl<uint16_t>(ref, dis, s);
}

}  // namespace

double adm_score(const Luma& ref, const Luma& dis, AdmScratch& s) {
  return fast_target_available() ? adm_fast(ref, dis, s) : adm_plain(ref, dis, s);
}

}  // namespace qm::vmaf
