#include "quality/ssimulacra2.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace qm {

namespace {

constexpr int kNumScales = 6;
constexpr float kC2 = 0.0009f;  // SSIM's stabiliser, as published

// Opsin absorbance of the XYB colour space (libjxl, opsin_params.h) and its bias.
constexpr float kM[9] = {0.30f, 0.622f, 0.078f,
                         0.23f, 0.692f, 0.078f,
                         0.24342268924547819f, 0.20476744424496821f, 0.55180986650955360f};
constexpr float kOpsinBias = 0.0037930732552754493f;

// 2×2 box average in linear light; odd edges repeat their last row or column.
Plane downsample(const Plane& in) {
  Plane out((in.width + 1) / 2, (in.height + 1) / 2);
  for (uint32_t oy = 0; oy < out.height; ++oy) {
    const float* r0 = in.row(std::min(oy * 2, in.height - 1));
    const float* r1 = in.row(std::min(oy * 2 + 1, in.height - 1));
    float* o = out.row(oy);
    for (uint32_t ox = 0; ox < out.width; ++ox) {
      const uint32_t x0 = std::min(ox * 2, in.width - 1);
      const uint32_t x1 = std::min(ox * 2 + 1, in.width - 1);
      o[ox] = (r0[x0] + r0[x1] + r1[x0] + r1[x1]) * 0.25f;
    }
  }
  return out;
}

LinearRgb downsample(const LinearRgb& in) {
  LinearRgb out;
  for (int c = 0; c < 3; ++c) out.c[c] = downsample(in.c[c]);
  return out;
}

// Linear RGB to XYB, then shifted and scaled into roughly 0..1 (X × 14 + 0.42, Y + 0.01,
// B − Y + 0.55) as the metric's "positive XYB".
std::array<Plane, 3> to_positive_xyb(const LinearRgb& in) {
  const uint32_t w = in.width(), h = in.height();
  std::array<Plane, 3> out{Plane(w, h), Plane(w, h), Plane(w, h)};
  const float bias_cbrt = std::cbrt(kOpsinBias);
  const size_t n = size_t{w} * h;
  const float* r = in.c[0].data.data();
  const float* g = in.c[1].data.data();
  const float* b = in.c[2].data.data();
  float* ox = out[0].data.data();
  float* oy = out[1].data.data();
  float* ob = out[2].data.data();
  for (size_t i = 0; i < n; ++i) {
    const float m0 = std::max(0.0f, kM[0] * r[i] + kM[1] * g[i] + kM[2] * b[i] + kOpsinBias);
    const float m1 = std::max(0.0f, kM[3] * r[i] + kM[4] * g[i] + kM[5] * b[i] + kOpsinBias);
    const float m2 = std::max(0.0f, kM[6] * r[i] + kM[7] * g[i] + kM[8] * b[i] + kOpsinBias);
    const float t0 = std::cbrt(m0) - bias_cbrt;
    const float t1 = std::cbrt(m1) - bias_cbrt;
    const float t2 = std::cbrt(m2) - bias_cbrt;
    const float x = 0.5f * (t0 - t1);
    const float y = 0.5f * (t0 + t1);
    ox[i] = x * 14.0f + 0.42f;
    oy[i] = y + 0.01f;
    ob[i] = (t2 - y) + 0.55f;
  }
  return out;
}

void multiply(const Plane& a, const Plane& b, Plane& out) {
  if (out.width != a.width || out.height != a.height) out = Plane(a.width, a.height);
  const size_t n = a.data.size();
  const float* pa = a.data.data();
  const float* pb = b.data.data();
  float* po = out.data.data();
  for (size_t i = 0; i < n; ++i) po[i] = pa[i] * pb[i];
}

double quartic(double x) {
  x *= x;
  return x * x;
}

// SSIM without the luminance denominator, as an error (1 − SSIM', at least 0): its 1- and
// 4-norm over the plane.
std::pair<double, double> ssim_norms(const Plane& mu1, const Plane& mu2, const Plane& s11,
                                     const Plane& s22, const Plane& s12) {
  const size_t n = mu1.data.size();
  double sum = 0.0, sum4 = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const float m1 = mu1.data[i], m2 = mu2.data[i];
    const float num_m = 1.0f - (m1 - m2) * (m1 - m2);
    const float num_s = 2.0f * (s12.data[i] - m1 * m2) + kC2;
    const float den_s = (s11.data[i] - m1 * m1) + (s22.data[i] - m2 * m2) + kC2;
    const double d = std::max(1.0 - double(num_m * num_s / den_s), 0.0);
    sum += d;
    sum4 += quartic(d);
  }
  const double inv = 1.0 / double(n);
  return {inv * sum, std::sqrt(std::sqrt(inv * sum4))};
}

// Edge differences: where the distorted picture has more local contrast than the source
// (ringing, banding, blocking) and where it has less (blur, smear); 1- and 4-norms of each.
std::array<double, 4> edge_norms(const Plane& img1, const Plane& mu1, const Plane& img2,
                                 const Plane& mu2) {
  const size_t n = img1.data.size();
  double s[4] = {};
  for (size_t i = 0; i < n; ++i) {
    const double d = (1.0 + std::fabs(img2.data[i] - mu2.data[i])) /
                         (1.0 + std::fabs(img1.data[i] - mu1.data[i])) -
                     1.0;
    const double artifact = std::max(d, 0.0);
    const double lost = std::max(-d, 0.0);
    s[0] += artifact;
    s[1] += quartic(artifact);
    s[2] += lost;
    s[3] += quartic(lost);
  }
  const double inv = 1.0 / double(n);
  return {inv * s[0], std::sqrt(std::sqrt(inv * s[1])), inv * s[2],
          std::sqrt(std::sqrt(inv * s[3]))};
}

// Size check of the published loop: a scale is measured while the previous scale (or the full
// picture, for the first) is at least 8 × 8, so the last scale measured may be smaller.
template <class Visit>
void for_each_scale(LinearRgb picture, Visit&& visit) {
  uint32_t prev_w = picture.width(), prev_h = picture.height();
  for (int scale = 0; scale < kNumScales; ++scale) {
    if (prev_w < 8 || prev_h < 8) break;
    if (scale) picture = downsample(picture);
    prev_w = picture.width();
    prev_h = picture.height();
    visit(scale, picture);
  }
}

}  // namespace

// Weights of SSIMULACRA 2.1 (libjxl tools/ssimulacra2.cc, Msssim::Score): per channel X, Y, B,
// per scale, per norm (1, 4): SSIM, ringing, blurring. A picture with fewer scales takes the
// weights in that same running order, as published.
double ssimulacra2_from_stats(const Ssimulacra2Stats& stats) {
  static constexpr double kWeight[108] = {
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

Ssimulacra2Source prepare_ssimulacra2_source(LinearRgb source) {
  Ssimulacra2Source out;
  out.width = source.width();
  out.height = source.height();
  RecursiveGaussian blur(1.5);
  Plane sq;
  for_each_scale(std::move(source), [&](int, const LinearRgb& pic) {
    Ssimulacra2Source::Scale s;
    s.xyb = to_positive_xyb(pic);
    for (int c = 0; c < 3; ++c) {
      blur.blur(s.xyb[c], s.mu[c]);
      multiply(s.xyb[c], s.xyb[c], sq);
      blur.blur(sq, s.sigma_sq[c]);
    }
    out.scales.push_back(std::move(s));
  });
  return out;
}

Ssimulacra2Stats ssimulacra2_stats(const Ssimulacra2Source& source, LinearRgb distorted) {
  Ssimulacra2Stats stats;
  RecursiveGaussian blur(1.5);
  Plane tmp, mu2, s22, s12;
  for_each_scale(std::move(distorted), [&](int scale, const LinearRgb& pic) {
    if (size_t(scale) >= source.scales.size()) return;
    const auto& src = source.scales[scale];
    const auto xyb = to_positive_xyb(pic);
    Ssimulacra2Scale out;
    for (int c = 0; c < 3; ++c) {
      blur.blur(xyb[c], mu2);
      multiply(xyb[c], xyb[c], tmp);
      blur.blur(tmp, s22);
      multiply(src.xyb[c], xyb[c], tmp);
      blur.blur(tmp, s12);
      const auto [s1, s4] = ssim_norms(src.mu[c], mu2, src.sigma_sq[c], s22, s12);
      out.ssim[c * 2] = s1;
      out.ssim[c * 2 + 1] = s4;
      const auto e = edge_norms(src.xyb[c], src.mu[c], xyb[c], mu2);
      for (int k = 0; k < 4; ++k) out.edge[c * 4 + k] = e[k];
    }
    stats.scales.push_back(out);
  });
  return stats;
}

double ssimulacra2(LinearRgb source, LinearRgb distorted) {
  return ssimulacra2_from_stats(
      ssimulacra2_stats(prepare_ssimulacra2_source(std::move(source)), std::move(distorted)));
}

}  // namespace qm
