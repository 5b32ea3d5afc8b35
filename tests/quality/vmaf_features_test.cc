// The VMAF features on planes made in the test: the vector path gives the portable path's bits,
// and no feature reads a sample past the end of a row, at any width.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "quality/vmaf/vmaf_features.h"

namespace qm::vmaf {
namespace {

enum class Content { noise, smooth, extremes };

struct Plane {
  std::vector<uint8_t> bytes;
  std::vector<uint16_t> words;
  Luma luma;
};

// A w × h plane of `bpc`-bit samples in rows of `stride` samples; what lies past each row's end
// is random (`junk`) or zero.
Plane make_plane(uint32_t w, uint32_t h, int bpc, Content c, uint32_t seed, uint32_t stride,
                 bool junk) {
  std::mt19937 rng(seed), junk_rng(seed + 99);
  const int top = (1 << bpc) - 1;
  std::vector<uint16_t> v(static_cast<size_t>(stride) * h, 0);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < stride; ++x) {
      int s;
      if (x >= w) {
        s = junk ? static_cast<int>(junk_rng() % (top + 1)) : 0;
      } else if (c == Content::noise) {
        s = static_cast<int>(rng() % (top + 1));
      } else if (c == Content::smooth) {
        const double base = 0.5 + 0.35 * std::sin(x * 0.21 + seed) * std::cos(y * 0.13);
        s = std::clamp(static_cast<int>(base * top) + static_cast<int>(rng() % 9) - 4, 0, top);
      } else {
        s = (rng() & 1) ? top : 0;
      }
      v[static_cast<size_t>(y) * stride + x] = static_cast<uint16_t>(s);
    }
  Plane p;
  if (bpc == 8) {
    p.bytes.assign(v.begin(), v.end());
    p.luma = {p.bytes.data(), static_cast<std::ptrdiff_t>(stride), w, h, bpc};
  } else {
    p.words = std::move(v);
    p.luma = {p.words.data(), static_cast<std::ptrdiff_t>(stride), w, h, bpc};
  }
  return p;
}

struct Size {
  uint32_t w, h;
};
const Size kSizes[] = {{17, 17}, {18, 31}, {32, 32}, {33, 33}, {34, 34},  {35, 37},
                       {65, 33}, {48, 48}, {17, 80}, {203, 121}, {301, 67}};

TEST(VmafFeaturesTest, VectorPathsGiveThePortableBits) {
  AdmScratch a, b;
  VifScratch va, vb;
  for (const Size& s : kSizes)
    for (int bpc : {8, 10})
      for (Content c : {Content::noise, Content::smooth, Content::extremes}) {
        const uint32_t seed =
            s.w * 131 + s.h * 7 + static_cast<uint32_t>(bpc) + static_cast<uint32_t>(c);
        const Plane ref = make_plane(s.w, s.h, bpc, c, seed, s.w, false);
        const Plane dis = make_plane(s.w, s.h, bpc, c == Content::smooth ? Content::noise : c,
                                     seed + 1, s.w, false);
        const double fast = adm_score(ref.luma, dis.luma, a);
        const double portable = adm_score_portable(ref.luma, dis.luma, b);
        EXPECT_EQ(fast, portable) << s.w << "x" << s.h << " " << bpc << "-bit, content "
                                  << static_cast<int>(c);
        EXPECT_EQ(vif_scales(ref.luma, dis.luma, va), vif_scales_portable(ref.luma, dis.luma, vb))
            << s.w << "x" << s.h << " " << bpc << "-bit, content " << static_cast<int>(c);
      }
}

// Rows followed by other samples (a stride wider than the picture) score as the picture alone,
// at every width: nothing past a row's end enters a filter, a mirrored border or a decimation.
// (The reference tool's vector DWT reads and writes past its row buffers at widths that are not
// a multiple of 16, which moves its scores of small pictures, where the borders it leaves out
// are narrow.)
TEST(VmafFeaturesTest, NoFeatureReadsPastTheEndOfARow) {
  VifScratch vs;
  AdmScratch as;
  std::vector<uint16_t> tmp, blur_a, blur_b;
  for (const Size& s : kSizes)
    for (int bpc : {8, 10}) {
      const uint32_t stride = s.w + 37;
      const uint32_t seed = s.w * 17 + s.h;
      const Plane ref = make_plane(s.w, s.h, bpc, Content::smooth, seed, stride, false);
      const Plane dis = make_plane(s.w, s.h, bpc, Content::noise, seed + 1, stride, false);
      const Plane ref_junk = make_plane(s.w, s.h, bpc, Content::smooth, seed, stride, true);
      const Plane dis_junk = make_plane(s.w, s.h, bpc, Content::noise, seed + 1, stride, true);
      SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h) + " " + std::to_string(bpc) +
                   "-bit");
      EXPECT_EQ(vif_scales(ref.luma, dis.luma, vs), vif_scales(ref_junk.luma, dis_junk.luma, vs));
      EXPECT_EQ(adm_score(ref.luma, dis.luma, as), adm_score(ref_junk.luma, dis_junk.luma, as));
      EXPECT_EQ(adm_score_portable(ref.luma, dis.luma, as),
                adm_score_portable(ref_junk.luma, dis_junk.luma, as));
      motion_blur(ref.luma, tmp, blur_a);
      motion_blur(ref_junk.luma, tmp, blur_b);
      EXPECT_EQ(blur_a, blur_b);
    }
}

}  // namespace
}  // namespace qm::vmaf
