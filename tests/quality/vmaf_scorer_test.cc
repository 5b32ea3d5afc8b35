// The VMAF scorer on frames made in the test: the model on the reference tool's features, the
// pooling, subsampling, thread counts and sample depths giving the reference's answers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "quality/vmaf/vmaf_scorer.h"

namespace qm::vmaf {
namespace {

constexpr uint32_t kW = 96, kH = 64;

// Frame t of a moving pattern with grain; `distort` adds coarser noise.
std::vector<uint16_t> picture(int t, bool distort, uint32_t seed, uint32_t w = kW,
                              uint32_t h = kH) {
  std::mt19937 rng(seed * 1000 + t);
  std::vector<uint16_t> p(w * h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      double v = 128 + 60 * std::sin((x + 2.0 * t) * 0.2) * std::cos(y * 0.15) + (rng() % 9) - 4.0;
      if (distort) v += static_cast<double>(rng() % 31) - 15.0;
      p[y * w + x] = static_cast<uint16_t>(std::clamp(v, 0.0, 255.0));
    }
  return p;
}

ScoreResult score(int frames, unsigned n_subsample, unsigned threads, int bpc, uint32_t w = kW,
                  uint32_t h = kH) {
  ScorerOptions o;
  o.width = w;
  o.height = h;
  o.bpc = bpc;
  o.n_subsample = n_subsample;
  o.threads = threads;
  auto s = Scorer::create(o);
  EXPECT_TRUE(s.ok());
  CancelToken never;
  for (int t = 0; t < frames; ++t) {
    std::vector<uint8_t> f = (*s)->buffer();
    const auto dis = picture(t, true, 1, w, h), ref = picture(t, false, 2, w, h);
    for (size_t i = 0; i < dis.size(); ++i) {
      if (bpc == 8) {
        f[i] = static_cast<uint8_t>(dis[i]);
        f[dis.size() + i] = static_cast<uint8_t>(ref[i]);
      } else {  // the same picture in 10 bits, little-endian
        const uint16_t a = static_cast<uint16_t>(dis[i] << 2), b = static_cast<uint16_t>(ref[i] << 2);
        std::memcpy(&f[2 * i], &a, 2);
        std::memcpy(&f[2 * (dis.size() + i)], &b, 2);
      }
    }
    EXPECT_TRUE((*s)->push(std::move(f), never));
  }
  auto r = (*s)->finish(never);
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : ScoreResult{};
}

TEST(VmafScorerTest, TheModelGivesTheReferenceToolsScoresForItsFeatures) {
  // mandel-crf30 frames 0 and 1, testsrc2-crf38 frame 3 (tests/fixtures/vmaf).
  struct Row {
    Features f;
    double vmaf;
  };
  for (const Row& r : std::vector<Row>{
           {{0.954055, 0.0, {0.674659, 0.924537, 0.958258, 0.972515}}, 83.332899},
           {{0.951936, 0.782009, {0.671058, 0.918254, 0.952891, 0.969465}}, 83.397720},
           {{0.997295, 0.0, {0.918175, 0.989597, 0.994164, 0.995831}}, 96.161909}})
    EXPECT_NEAR(predict(model_v061(), r.f), r.vmaf, 5e-4);
  // Scores are clipped to 0..100.
  const double low = predict(model_v061(), Features{0.0, 0.0, {0.0, 0.0, 0.0, 0.0}});
  EXPECT_GE(low, 0.0);
  EXPECT_LE(predict(model_v061(), Features{1.2, 40.0, {1.2, 1.2, 1.2, 1.2}}), 100.0);
  const Pooled p = pool({90, 100, 80});
  EXPECT_DOUBLE_EQ(p.mean, 90);
  EXPECT_DOUBLE_EQ(p.min, 80);
  EXPECT_NEAR(p.harmonic_mean, 3.0 / (1 / 91.0 + 1 / 101.0 + 1 / 81.0) - 1, 1e-12);
}

TEST(VmafScorerTest, SubsamplingScoresEveryNthFrameWithTheSameMotion) {
  const ScoreResult all = score(8, 1, 1, 8);
  const ScoreResult third = score(8, 3, 3, 8);
  ASSERT_EQ(all.frames.size(), 8u);
  ASSERT_EQ(third.frames.size(), 3u);  // frames 0, 3, 6
  for (const FrameScore& f : third.frames) {
    const FrameScore& g = all.frames[f.index];
    EXPECT_EQ(f.index % 3, 0u);
    EXPECT_EQ(f.features.motion2, g.features.motion2);
    EXPECT_EQ(f.features.adm2, g.features.adm2);
    EXPECT_EQ(f.features.vif, g.features.vif);
    EXPECT_EQ(f.vmaf, g.vmaf);
  }
  EXPECT_EQ(all.frames[0].features.motion2, 0.0);
  EXPECT_GT(all.frames[7].features.motion2, 0.0);  // the last frame keeps its motion to the one before
  EXPECT_LT(all.pooled.mean, 100.0);
  EXPECT_GT(all.pooled.mean, 0.0);
}

TEST(VmafScorerTest, ThreadCountsAndSampleDepthsAgree) {
  const ScoreResult one = score(6, 1, 1, 8);
  const ScoreResult four = score(6, 1, 4, 8);
  const ScoreResult deep = score(6, 1, 2, 10);
  ASSERT_EQ(one.frames.size(), 6u);
  ASSERT_EQ(four.frames.size(), 6u);
  ASSERT_EQ(deep.frames.size(), 6u);
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(one.frames[i].vmaf, four.frames[i].vmaf);
    // 10-bit samples four times the 8-bit ones land on the same fixed-point scale.
    EXPECT_NEAR(one.frames[i].vmaf, deep.frames[i].vmaf, 0.5);
  }
}

// Odd and small sizes, where the filters' mirrored borders reach furthest into the picture:
// rows of this scorer (the same on its AVX2 and portable paths), kept so that faster forms of
// the features stay bit for bit the same. Below 33 samples a side (rows, columns or both) the
// last DWT level reads before its band as the reference's does.
TEST(VmafScorerTest, OddAndSmallSizesKeepTheirScores) {
  struct Row {
    uint32_t w, h;
    int bpc;
    std::vector<double> vmaf;
  };
  for (const Row& r : std::vector<Row>{{17, 17, 8, {76.508627920, 87.772610116, 85.322626176}},
                                       {31, 31, 8, {81.011741336, 90.034430681, 98.177093083}},
                                       {32, 32, 10, {79.387572781, 87.601731055, 91.610340697}},
                                       {33, 33, 8, {82.449964010, 91.162222177, 93.571550688}},
                                       {34, 34, 8, {83.115929276, 88.682383396, 98.444486375}},
                                       {35, 35, 8, {84.271494458, 89.489303821, 98.624844031}},
                                       {48, 48, 8, {79.088716220, 90.893519175, 96.392407334}},
                                       {65, 33, 8, {80.904819311, 92.414838468, 91.612065453}},
                                       {33, 65, 10, {82.539061682, 90.377637383, 90.490370440}},
                                       {203, 24, 8, {85.032788381, 96.742343941, 95.327083980}},
                                       {24, 201, 10, {80.213161721, 92.631519171, 92.730380124}},
                                       {853, 481, 8, {83.541430845, 93.737746884, 93.466851068}},
                                       {854, 481, 10, {83.733551731, 93.554001132, 93.385587766}}}) {
    const ScoreResult got = score(3, 1, 2, r.bpc, r.w, r.h);
    ASSERT_EQ(got.frames.size(), 3u);
    std::string printed;
    for (const FrameScore& f : got.frames) {
      char buf[32];
      std::snprintf(buf, sizeof buf, " %.9f", f.vmaf);
      printed += buf;
    }
    if (r.vmaf.size() != 3) {
      ADD_FAILURE() << r.w << "x" << r.h << " scores" << printed;
      continue;
    }
    for (size_t i = 0; i < 3; ++i)
      EXPECT_NEAR(got.frames[i].vmaf, r.vmaf[i], 1e-6) << r.w << "x" << r.h << " frame " << i;
  }
}

// Every feature bit for bit, on the vector and the portable paths alike (ctest runs these tests
// again with QM_PORTABLE_MATH=1): a hash of the features' bits over pictures of awkward sizes
// and contents, smooth, grainy and full-range noise against its inverse (extreme coefficients).
TEST(VmafScorerTest, FeaturesKeepTheirExactBits) {
  struct Row {
    uint32_t w, h;
    int bpc;
    uint64_t hash;
  };
  auto fnv = [](uint64_t h, const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ull;
    return h;
  };
  for (const Row& r : std::vector<Row>{{33, 33, 8, 0x716a77080ff9898bull},
                                       {35, 37, 8, 0x2144abbbb650dff6ull},
                                       {65, 33, 10, 0x717ae8430fbbc5c8ull},
                                       {203, 121, 8, 0xa0151a16c4e7860eull},
                                       {203, 121, 10, 0x9324a08c2534b403ull},
                                       {853, 481, 8, 0x744ffd58dc81c988ull}}) {
    const size_t n = static_cast<size_t>(r.w) * r.h;
    uint64_t h = 14695981039346656037ull;
    VifScratch vs;
    AdmScratch as;
    std::vector<uint16_t> tmp, blur, prev;
    std::mt19937 rng(r.w * 7 + r.h);
    for (int kind = 0; kind < 3; ++kind) {
      std::vector<uint16_t> ref(n), dis(n);
      const auto a = picture(kind, false, 2, r.w, r.h), b = picture(kind, true, 1, r.w, r.h);
      const uint16_t top = static_cast<uint16_t>((1 << r.bpc) - 1);
      for (size_t i = 0; i < n; ++i) {
        if (kind < 2) {
          ref[i] = static_cast<uint16_t>(a[i] << (r.bpc - 8));
          dis[i] = static_cast<uint16_t>((kind == 0 ? a[i] : b[i]) << (r.bpc - 8));
          if (kind == 0 && i % 3 == 0) dis[i] = static_cast<uint16_t>(dis[i] / 2);
        } else {
          ref[i] = (rng() & 1) ? top : 0;
          dis[i] = (rng() % 4 == 0) ? ref[i] : static_cast<uint16_t>(top - ref[i]);
        }
      }
      std::vector<uint8_t> ref8(ref.begin(), ref.end()), dis8(dis.begin(), dis.end());
      const void* rp = r.bpc == 8 ? static_cast<const void*>(ref8.data()) : ref.data();
      const void* dp = r.bpc == 8 ? static_cast<const void*>(dis8.data()) : dis.data();
      const Luma lr{rp, static_cast<std::ptrdiff_t>(r.w), r.w, r.h, r.bpc};
      const Luma ld{dp, static_cast<std::ptrdiff_t>(r.w), r.w, r.h, r.bpc};
      const auto vif = vif_scales(lr, ld, vs);
      const double adm = adm_score(lr, ld, as);
      motion_blur(lr, tmp, blur);
      h = fnv(h, vif.data(), sizeof vif);
      h = fnv(h, &adm, sizeof adm);
      h = fnv(h, blur.data(), blur.size() * 2);
      if (!prev.empty()) {
        const double m = motion_value(prev.data(), blur.data(), r.w, r.h);
        h = fnv(h, &m, sizeof m);
      }
      prev = blur;
    }
    EXPECT_EQ(h, r.hash) << r.w << "x" << r.h << " " << r.bpc << "-bit: 0x" << std::hex << h;
  }
}

TEST(VmafScorerTest, RefusesPicturesTooSmallAndReportsNoFrames) {
  ScorerOptions o;
  o.width = 16;
  o.height = 64;
  auto small = Scorer::create(o);
  ASSERT_FALSE(small.ok());
  EXPECT_EQ(small.error().code, ErrorCode::unsupported);
  o.width = 64;
  auto s = Scorer::create(o);
  ASSERT_TRUE(s.ok());
  CancelToken never;
  auto r = (*s)->finish(never);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "vmaf: no frames to compare");
  CancelToken cancelled;
  cancelled.cancel();
  EXPECT_FALSE((*s)->push((*s)->buffer(), cancelled));
}

}  // namespace
}  // namespace qm::vmaf
