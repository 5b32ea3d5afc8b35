#include "quality/recursive_gaussian.h"

#include <algorithm>
#include <cmath>

namespace qm {

namespace {

constexpr int kLanes = 8;  // rows or columns filtered side by side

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

// Fused multiply-add, one rounding: the processor's instruction, or the library's exact one.
struct HardFma {
  static float fma(float a, float b, float c) { return __builtin_fmaf(a, b, c); }
};
struct SoftFma {
  static float fma(float a, float b, float c) { return std::fmaf(a, b, c); }
};

// y[n] = n2 × (x[n − N − 1] + x[n + N − 1]) − d1 × y[n − 1] − y[n − 2] per resonator, output
// the sum of the three, from n = 0. Eight rows go side by side, transposed to [x][lane]. The
// outputs between the first block boundary and the last full block are made four at a time
// from the closed form of four steps, the others one at a time.
template <class F>
[[gnu::always_inline]] inline void horizontal_rows(const GaussianCoefficients& g, intptr_t width,
                                                   const float* src, float* dst) {
  const intptr_t N = g.radius;
  float p[3][kLanes] = {}, q[3][kLanes] = {};  // previous output, the one before
  static const float kZero[kLanes] = {};
  auto one_step = [&](intptr_t n) {
    const intptr_t left = n - N - 1, right = n + N - 1;
    const float* lv = left >= 0 ? src + left * kLanes : kZero;
    const float* rv = right < width ? src + right * kLanes : kZero;
    float total[kLanes];
    for (int l = 0; l < kLanes; ++l) {
      const float sum = lv[l] + rv[l];
      float o[3];
      for (int k = 0; k < 3; ++k) {
        float v = sum * g.mul_in[k][0];
        v = F::fma(g.mul_prev2[k][0], q[k][l], v);
        q[k][l] = p[k][l];
        v = F::fma(g.mul_prev[k][0], p[k][l], v);
        p[k][l] = v;
        o[k] = v;
      }
      total[l] = o[0] + (o[1] + o[2]);
    }
    if (n >= 0)
      for (int l = 0; l < kLanes; ++l) dst[n * kLanes + l] = total[l];
  };
  const intptr_t first_aligned = (N + 1 + 3) / 4 * 4;
  intptr_t n = -N + 1;
  for (; n < std::min(first_aligned, width); ++n) one_step(n);
  for (; n < width - N + 1 - 3; n += 4) {
    for (int l = 0; l < kLanes; ++l) {
      float s[4];
      for (int j = 0; j < 4; ++j)
        s[j] = src[(n + j - N - 1) * kLanes + l] + src[(n + j + N - 1) * kLanes + l];
      float o[3][4];
      for (int k = 0; k < 3; ++k) {
        for (int j = 0; j < 4; ++j) {
          float v = s[0] * g.mul_in[k][j];
          for (int i = 1; i <= j; ++i) v = F::fma(g.mul_in[k][j - i], s[i], v);
          v = F::fma(g.mul_prev2[k][j], q[k][l], v);
          v = F::fma(g.mul_prev[k][j], p[k][l], v);
          o[k][j] = v;
        }
        q[k][l] = o[k][2];
        p[k][l] = o[k][3];
      }
      for (int j = 0; j < 4; ++j) dst[(n + j) * kLanes + l] = o[0][j] + (o[1][j] + o[2][j]);
    }
  }
  for (; n < width; ++n) one_step(n);
}

template <class F>
[[gnu::always_inline]] inline void horizontal(const GaussianCoefficients& g, const Plane& in,
                                              Plane& out, std::vector<float>& scratch) {
  const intptr_t width = in.width;
  scratch.assign(size_t(width) * kLanes * 2, 0.0f);
  float* src = scratch.data();
  float* dst = scratch.data() + width * kLanes;
  for (uint32_t y0 = 0; y0 < in.height; y0 += kLanes) {
    const uint32_t rows = std::min<uint32_t>(kLanes, in.height - y0);
    for (uint32_t l = 0; l < kLanes; ++l) {
      const float* r = l < rows ? in.row(y0 + l) : nullptr;
      for (intptr_t x = 0; x < width; ++x) src[x * kLanes + l] = r ? r[x] : 0.0f;
    }
    horizontal_rows<F>(g, width, src, dst);
    for (uint32_t l = 0; l < rows; ++l) {
      float* r = out.row(y0 + l);
      for (intptr_t x = 0; x < width; ++x) r[x] = dst[x * kLanes + l];
    }
  }
}

// The same recursion down the columns, a row at a time: y = n2 × sum − (d1 × y1 + y2) with
// fused operations, the output y_1 + (y_3 + y_5).
template <class F>
[[gnu::always_inline]] inline void vertical(const GaussianCoefficients& g, const Plane& in,
                                            Plane& out, std::vector<float>& scratch) {
  const size_t width = in.width;
  const intptr_t height = in.height;
  const intptr_t N = g.radius;
  scratch.assign(width * 7, 0.0f);
  float* y1[3] = {scratch.data(), scratch.data() + width, scratch.data() + 2 * width};
  float* y2[3] = {scratch.data() + 3 * width, scratch.data() + 4 * width, scratch.data() + 5 * width};
  const float* zero = scratch.data() + 6 * width;
  for (intptr_t n = -N + 1; n < height; ++n) {
    const intptr_t top = n - N - 1, bottom = n + N - 1;
    const float* tv = top >= 0 ? in.row(static_cast<uint32_t>(top)) : nullptr;
    const float* bv = bottom < height ? in.row(static_cast<uint32_t>(bottom)) : zero;
    float* o = n >= 0 ? out.row(static_cast<uint32_t>(n)) : nullptr;
    for (size_t x = 0; x < width; ++x) {
      const float sum = tv ? tv[x] + bv[x] : bv[x];
      float y[3];
      for (int k = 0; k < 3; ++k) {
        y[k] = F::fma(g.n2[k], sum, F::fma(-g.d1[k], y1[k][x], -y2[k][x]));
        y2[k][x] = y1[k][x];
        y1[k][x] = y[k];
      }
      if (o) o[x] = y[0] + (y[1] + y[2]);
    }
  }
}

[[gnu::target("fma")]] void blur_hard(const GaussianCoefficients& g, const Plane& in, Plane& temp,
                                      Plane& out, std::vector<float>& scratch) {
  horizontal<HardFma>(g, in, temp, scratch);
  vertical<HardFma>(g, temp, out, scratch);
}

void blur_soft(const GaussianCoefficients& g, const Plane& in, Plane& temp, Plane& out,
               std::vector<float>& scratch) {
  horizontal<SoftFma>(g, in, temp, scratch);
  vertical<SoftFma>(g, temp, out, scratch);
}

bool has_fma() {
  static const bool yes = __builtin_cpu_supports("fma");
  return yes;
}

}  // namespace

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

void RecursiveGaussian::blur(const Plane& in, Plane& out) {
  if (temp_.width != in.width || temp_.height != in.height) temp_ = Plane(in.width, in.height);
  if (out.width != in.width || out.height != in.height) out = Plane(in.width, in.height);
  if (has_fma())
    blur_hard(k_, in, temp_, out, scratch_);
  else
    blur_soft(k_, in, temp_, out, scratch_);
}

}  // namespace qm
