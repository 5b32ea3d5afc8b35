// Lossy stills against their score target: a higher target never gives a smaller file, and the
// AVIF search lands in its window.
#include <gtest/gtest.h>

#include <algorithm>

#include <avif/avif.h>

#include "engine/image/avif/avif_codec.h"
#include "engine/image/avif/avif_driver.h"
#include "engine/image/image_codecs.h"
#include "engine/image/still_conversion.h"
#include "support/png_bytes.h"
#include "support/png_images.h"

namespace qm {
namespace {

bool can_encode_avif() { return avifCodecName(AVIF_CODEC_CHOICE_AOM, AVIF_CODEC_FLAG_CAN_ENCODE) != nullptr; }

std::vector<uint8_t> camera_photo(bool grey) {
  std::vector<uint8_t> px = test::natural_photo(160, 120, 5);
  if (grey)
    for (size_t i = 0; i < px.size(); i += 4)
      px[i] = px[i + 1] = px[i + 2] = uint8_t((px[i] * 3 + px[i + 1] * 6 + px[i + 2]) / 10);
  return px;
}

ImageEncodeOptions target(double score) {
  ImageEncodeOptions o;
  o.goal = QualityGoal::target_score(score);
  o.cancel = never_cancelled;
  o.metadata = MetadataPolicy::strip;
  return o;
}

TEST(LossyTargets, BytesRiseWithTheTarget) {
  struct Case {
    const char* name;
    FileFormat format;
    bool grey;
  };
  const std::vector<Case> cases = {{"JPEG", FileFormat::jpeg, false},
                                   {"WebP", FileFormat::webp, false},
                                   {"AVIF", FileFormat::avif, false},
                                   {"AVIF grey", FileFormat::avif, true}};
  for (const Case& c : cases) {
    if (c.format == FileFormat::avif && !can_encode_avif()) continue;
    const std::string png = test::rgba_png(160, 120, camera_photo(c.grey));
    size_t previous = 0;
    double previous_target = 0;
    for (double goal = 60; goal <= 95; goal += 5) {
      auto o = target(goal);
      auto r = still_conversion(built_in_image_codecs(), o, png, FileFormat::png, c.format);
      ASSERT_TRUE(r.ok()) << c.name << " @" << goal << ": " << r.error().error.message;
      EXPECT_GE(r->score, goal - 0.5) << c.name << " @" << goal;
      EXPECT_GE(r->bytes.size(), previous)
          << c.name << ": " << r->bytes.size() << " B at " << goal << " under " << previous << " B at "
          << previous_target;
      previous = r->bytes.size();
      previous_target = goal;
    }
  }
}

// A grey photo at the custom targets 70, 75 and 78: the larger file must not score lower.
TEST(LossyTargets, GreyAvifCustomTargetsRise) {
  if (!can_encode_avif()) GTEST_SKIP() << "no AV1 encoder";
  const RgbaImage grey = test::rgba8_image(160, 120, camera_photo(true));
  size_t previous = 0;
  for (const double goal : {70.0, 75.0, 78.0}) {
    auto o = target(goal);
    auto found = avif_candidates(o, grey, {});
    ASSERT_TRUE(found.ok());
    auto chosen = pick_candidate(o, std::move(*found));
    ASSERT_TRUE(chosen.ok());
    EXPECT_GE(chosen->bytes.size(), previous) << "target " << goal;
    previous = chosen->bytes.size();
  }
}

// The search's own output (4:4:4) lands in the window; the other chroma or the lossless encode,
// when chosen, is smaller and passes.
TEST(LossyTargets, AvifLandsInItsWindow) {
  if (!can_encode_avif()) GTEST_SKIP() << "no AV1 encoder";
  for (const bool grey : {false, true}) {
    const RgbaImage photo = test::rgba8_image(160, 120, camera_photo(grey));
    for (const double goal : {65.0, 75.0, 85.0, 90.0}) {
      const std::string name = std::string(grey ? "grey" : "colour") + " @" + std::to_string(int(goal));
      auto o = target(goal);
      auto found = avif_candidates(o, photo, {});
      ASSERT_TRUE(found.ok());
      // The searched candidate; a lossless one may stand before it for a picture judged drawn.
      const auto lossy = std::find_if(found->begin(), found->end(),
                                      [](const Candidate& c) { return c.quality != 100; });
      ASSERT_NE(lossy, found->end()) << name;
      const Candidate searched = *lossy;
      EXPECT_GE(searched.score, goal - 0.5) << name;
      EXPECT_LE(searched.score, goal + 1.5) << name;
      auto chosen = pick_candidate(o, std::move(*found));
      ASSERT_TRUE(chosen.ok());
      EXPECT_GE(chosen->score, goal - 0.5) << name;
      EXPECT_LE(chosen->bytes.size(), searched.bytes.size()) << name;
    }
  }
}

}  // namespace
}  // namespace qm
