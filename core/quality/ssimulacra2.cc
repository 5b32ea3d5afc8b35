#include "quality/ssimulacra2.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <utility>

#include "quality/fused_math.h"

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
void downsample(const Plane& in, Plane& out) {
  out.reshape((in.width + 1) / 2, (in.height + 1) / 2);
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
[[gnu::always_inline]] inline void xyb_span(const float* __restrict r, const float* __restrict g,
                                            const float* __restrict b, float* __restrict ox,
                                            float* __restrict oy, float* __restrict ob, size_t n,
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

QM_FAST_TARGET void xyb_fast(const float* r, const float* g, const float* b, float* ox, float* oy,
                             float* ob, size_t n, float neg_bias_cbrt) {
  xyb_span<HardFma>(r, g, b, ox, oy, ob, n, neg_bias_cbrt);
}

void xyb_plain(const float* r, const float* g, const float* b, float* ox, float* oy, float* ob,
               size_t n, float neg_bias_cbrt) {
  xyb_span<SoftFma>(r, g, b, ox, oy, ob, n, neg_bias_cbrt);
}

void to_positive_xyb(const LinearRgb& in, std::array<Plane, 3>& out) {
  const uint32_t w = in.width(), h = in.height();
  for (auto& p : out) p.reshape(w, h);
  static const float neg_bias_cbrt = -std::cbrt(kOpsinBias);
  const size_t n = size_t{w} * h;
  (fast_target_available() ? xyb_fast : xyb_plain)(
      in.c[0].data.data(), in.c[1].data.data(), in.c[2].data.data(), out[0].data.data(),
      out[1].data.data(), out[2].data.data(), n, neg_bias_cbrt);
}

double quartic(double x) {
  x *= x;
  return x * x;
}

// Per sample of one row: the SSIM error (1 − SSIM' without the luminance denominator, at least
// 0) and the edge difference split into artifact (distorted has more local contrast than the
// source: ringing, banding, blocking) and detail lost (blur, smear), each with its fourth power.
// Made in three passes so the first two vectorise: the float part, the double part, then the
// sums in the published order.
[[gnu::always_inline]] inline void row_floats(const float* __restrict img1,
                                              const float* __restrict mu1,
                                              const float* __restrict s11,
                                              const float* __restrict img2,
                                              const float* __restrict mu2,
                                              const float* __restrict s22,
                                              const float* __restrict s12, size_t n,
                                              float* __restrict ratio, float* __restrict edge1,
                                              float* __restrict edge2) {
  for (size_t x = 0; x < n; ++x) {
    const float m1 = mu1[x], m2 = mu2[x];
    const float num_m = 1.0f - (m1 - m2) * (m1 - m2);
    const float num_s = 2.0f * (s12[x] - m1 * m2) + kC2;
    const float den_s = (s11[x] - m1 * m1) + (s22[x] - m2 * m2) + kC2;
    ratio[x] = num_m * num_s / den_s;
    edge1[x] = std::fabs(img1[x] - mu1[x]);
    edge2[x] = std::fabs(img2[x] - mu2[x]);
  }
}

[[gnu::always_inline]] inline void row_doubles(const float* __restrict ratio,
                                               const float* __restrict edge1,
                                               const float* __restrict edge2, size_t n,
                                               double* __restrict t0, double* __restrict t1,
                                               double* __restrict t2, double* __restrict t3,
                                               double* __restrict t4, double* __restrict t5) {
  for (size_t x = 0; x < n; ++x) {
    const double d0 = 1.0 - double(ratio[x]);
    const double d = d0 > 0.0 ? d0 : 0.0;
    t0[x] = d;
    t1[x] = quartic(d);
    const double e = (1.0 + double(edge2[x])) / (1.0 + double(edge1[x])) - 1.0;
    const double artifact = e > 0.0 ? e : 0.0;
    const double lost = -e > 0.0 ? -e : 0.0;
    t2[x] = artifact;
    t3[x] = quartic(artifact);
    t4[x] = lost;
    t5[x] = quartic(lost);
  }
}

template <bool kFast>
struct RowPasses;

#define QM_ROW_PASSES(ATTR, FAST)                                                              \
  template <>                                                                                 \
  struct RowPasses<FAST> {                                                                    \
    ATTR static void floats(const float* img1, const float* mu1, const float* s11,            \
                            const float* img2, const float* mu2, const float* s22,            \
                            const float* s12, size_t n, Ssimulacra2Workspace& t) {            \
      row_floats(img1, mu1, s11, img2, mu2, s22, s12, n, t.ratio.data(), t.edge1.data(),      \
                 t.edge2.data());                                                             \
    }                                                                                         \
    ATTR static void doubles(size_t n, Ssimulacra2Workspace& t) {                             \
      row_doubles(t.ratio.data(), t.edge1.data(), t.edge2.data(), n, t.terms[0].data(),       \
                  t.terms[1].data(), t.terms[2].data(), t.terms[3].data(), t.terms[4].data(), \
                  t.terms[5].data());                                                         \
    }                                                                                         \
  };
QM_ROW_PASSES(QM_FAST_TARGET, true)
QM_ROW_PASSES(, false)
#undef QM_ROW_PASSES

// The 1- and 4-norms of the SSIM map (`ssim`) and of the two edge maps (`edge`: artifact 1, 4,
// lost 1, 4) of one channel. Sums run row by row, left to right, as published.
void channel_norms(const Plane& img1, const Plane& mu1, const Plane& s11, const Plane& img2,
                   const Plane& mu2, const Plane& s22, const Plane& s12, Ssimulacra2Workspace& terms,
                   double* ssim, double* edge) {
  const uint32_t w = img1.width;
  terms.ratio.resize(w);
  terms.edge1.resize(w);
  terms.edge2.resize(w);
  for (auto& v : terms.terms) v.resize(w);
  const bool fast = fast_target_available();
  double sum[6] = {};
  for (uint32_t y = 0; y < img1.height; ++y) {
    const float* r[7] = {img1.row(y), mu1.row(y), s11.row(y), img2.row(y),
                         mu2.row(y),  s22.row(y), s12.row(y)};
    if (fast) {
      RowPasses<true>::floats(r[0], r[1], r[2], r[3], r[4], r[5], r[6], w, terms);
      RowPasses<true>::doubles(w, terms);
    } else {
      RowPasses<false>::floats(r[0], r[1], r[2], r[3], r[4], r[5], r[6], w, terms);
      RowPasses<false>::doubles(w, terms);
    }
    const double* t[6];
    for (int k = 0; k < 6; ++k) t[k] = terms.terms[k].data();
    for (uint32_t x = 0; x < w; ++x)
      for (int k = 0; k < 6; ++k) sum[k] += t[k][x];
  }
  const double inv = 1.0 / (double(img1.height) * double(w));
  ssim[0] = inv * sum[0];
  ssim[1] = std::sqrt(std::sqrt(inv * sum[1]));
  edge[0] = inv * sum[2];
  edge[1] = std::sqrt(std::sqrt(inv * sum[3]));
  edge[2] = inv * sum[4];
  edge[3] = std::sqrt(std::sqrt(inv * sum[5]));
}

// Size check of the published loop: a scale is measured while the previous scale (or the full
// picture, for the first) is at least 8 × 8, so the last scale measured may be smaller. `visit`
// sees the picture of each scale; `pyramid[0]` holds the picture and later entries are made by
// halving (each keeps its storage for the next call).
template <class Visit>
void for_each_scale(std::vector<LinearRgb>& pyramid, Visit&& visit) {
  pyramid.resize(kNumScales);
  for (int scale = 0; scale < kNumScales; ++scale) {
    const LinearRgb& prev = pyramid[scale ? scale - 1 : 0];
    if (prev.width() < 8 || prev.height() < 8) break;
    if (scale)
      for (int c = 0; c < 3; ++c) downsample(prev.c[c], pyramid[scale].c[c]);
    visit(scale, pyramid[scale]);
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

Ssimulacra2Workspace::Ssimulacra2Workspace() : blur(std::make_unique<RecursiveGaussian>(1.5)) {}
Ssimulacra2Workspace::~Ssimulacra2Workspace() = default;

Ssimulacra2Source prepare_ssimulacra2_source(LinearRgb source) {
  Ssimulacra2Source out;
  out.width = source.width();
  out.height = source.height();
  RecursiveGaussian blur(1.5);
  std::vector<LinearRgb> pyramid(1);
  pyramid[0] = std::move(source);
  for_each_scale(pyramid, [&](int, const LinearRgb& pic) {
    Ssimulacra2Source::Scale s;
    to_positive_xyb(pic, s.xyb);
    for (int c = 0; c < 3; ++c) {
      blur.blur(s.xyb[c], s.mu[c]);
      blur.blur_product(s.xyb[c], s.xyb[c], s.sigma_sq[c]);
    }
    out.scales.push_back(std::move(s));
  });
  return out;
}

Ssimulacra2Stats ssimulacra2_stats(const Ssimulacra2Source& source, Ssimulacra2Workspace& work) {
  Ssimulacra2Stats stats;
  for_each_scale(work.scales, [&](int scale, const LinearRgb& pic) {
    if (size_t(scale) >= source.scales.size()) return;
    const auto& src = source.scales[scale];
    to_positive_xyb(pic, work.xyb);
    Ssimulacra2Scale out;
    for (int c = 0; c < 3; ++c) {
      const Plane& img = work.xyb[c];
      work.blur->blur(img, work.mu);
      work.blur->blur_product(img, img, work.sigma_sq);
      work.blur->blur_product(src.xyb[c], img, work.sigma_cross);
      channel_norms(src.xyb[c], src.mu[c], src.sigma_sq[c], img, work.mu, work.sigma_sq,
                    work.sigma_cross, work, &out.ssim[c * 2], &out.edge[c * 4]);
    }
    stats.scales.push_back(out);
  });
  return stats;
}

Ssimulacra2Stats ssimulacra2_stats(const Ssimulacra2Source& source, LinearRgb distorted) {
  Ssimulacra2Workspace work;
  work.scales.resize(1);
  work.scales[0] = std::move(distorted);
  return ssimulacra2_stats(source, work);
}

double ssimulacra2(LinearRgb source, LinearRgb distorted) {
  return ssimulacra2_from_stats(
      ssimulacra2_stats(prepare_ssimulacra2_source(std::move(source)), std::move(distorted)));
}

}  // namespace qm
