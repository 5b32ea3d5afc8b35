/*
 * Follows animations from container bytes to the engine's output file. The first tests compose
 * hand-built APNG files and compare canvases, delays and errors; next comes the decoder that picks
 * by container; the rest run whole compress jobs and mostly decode what was written to job.tmp.
 * Composing and sequence decoding return a two-level result: an error when decoding fails, and an
 * empty value when the bytes hold no animation. three_frames builds the input and expected_frame
 * the canvases that must come out of it, so the two have to change together.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/image/image_engine.h"
#include "engine/image/still_decode.h"
#include "engine/image/sequence/apng_composer.h"
#include "engine/image/sequence/image_sequence.h"
#include "engine/image/webp/webp_codec.h"
#include "support/apng_bytes.h"
#include "support/png_images.h"
#include "support/webp_images.h"
#include "support/engine_job.h"
#include "support/image_fixtures.h"
#include "support/runs_fixture.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using test::ApngFrameSpec;

const CoreError kFrameFailed = core_error(ErrorCode::engine_failed, "the image decoder could not decode a frame");

// 8 × 8: a red frame; a half-transparent blue square blended over it and then disposed of as
// "previous"; a green corner blended over what "previous" restored.
std::vector<ApngFrameSpec> three_frames() {
  // The numbers are x, y, width and height, then after the pixels the delay as numerator and
  // denominator, the dispose mode and the blend mode. Modes follow APNG: dispose 0 leaves the
  // frame, 1 clears its region, 2 restores what was there; blend 0 replaces and 1 composites.
  return {
      {0, 0, 8, 8, test::solid(8, 8, 255, 0, 0, 255), 1, 10, 0, 0},
      {2, 2, 4, 4, test::solid(4, 4, 0, 0, 255, 128), 5, 0, 2, 1},
      {4, 4, 4, 4, test::solid(4, 4, 0, 255, 0, 255), 0, 10, 1, 1},
  };
}

// Starts from plain red for each index, since frame 1's blue is undone before frame 2 is drawn and
// must not show there.
std::vector<uint8_t> expected_frame(int index) {
  std::vector<uint8_t> px = test::solid(8, 8, 255, 0, 0, 255);
  for (uint32_t y = 0; y < 8; ++y)
    for (uint32_t x = 0; x < 8; ++x) {
      uint8_t* p = &px[(y * 8 + x) * 4];
      // Blue at alpha 128 over opaque red gives 255 × 127 / 255 = 127 red and 128 blue, with alpha
      // still 255.
      if (index == 1 && x >= 2 && x < 6 && y >= 2 && y < 6) p[0] = 127, p[1] = 0, p[2] = 128, p[3] = 255;
      if (index == 2 && x >= 4 && y >= 4) p[0] = 0, p[1] = 255, p[2] = 0, p[3] = 255;
    }
  return px;
}

TEST(ApngComposer, DisposeBlendAndDelays) {
  const std::string apng = test::make_apng(8, 8, three_frames());
  auto composed = compose_apng(apng, uint64_t{1} << 30);
  ASSERT_TRUE(composed.ok()) << composed.error().message;
  ASSERT_TRUE(*composed);
  const Animation& a = **composed;
  EXPECT_EQ(a.width, 8u);
  EXPECT_EQ(a.loop_count, 0u);
  ASSERT_EQ(a.frames.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(a.frames[i].pixels, expected_frame(i)) << i;
  EXPECT_EQ(a.frames[0].delay_ms, 100u);
  EXPECT_EQ(a.frames[1].delay_ms, 50u);  // 5 / 100 s: a zero denominator means 100
  EXPECT_EQ(a.frames[2].delay_ms, 100u);  // no delay

  // "previous" on the first frame clears like "background"; "source" replaces the region.
  std::vector<ApngFrameSpec> first_previous = {
      {0, 0, 8, 8, test::solid(8, 8, 255, 0, 0, 255), 1, 10, 2, 0},
      {0, 0, 2, 2, test::solid(2, 2, 0, 0, 255, 0), 1, 10, 0, 0},
  };
  auto cleared = compose_apng(test::make_apng(8, 8, first_previous), uint64_t{1} << 30);
  ASSERT_TRUE(cleared.ok());
  const auto& second = (**cleared).frames[1].pixels;
  // Blending over would have kept the cleared canvas here and left blue at 0, as the new pixel has
  // alpha 0.
  EXPECT_EQ(second[0 + 2], 255);   // the source pixel (blue, alpha 0) replaced the canvas
  EXPECT_EQ(second[3], 0);
  // Pixel (3, 3) lies outside the 2 × 2 second frame; had the first frame stayed, its alpha would
  // still be 255.
  EXPECT_EQ(second[(3 * 8 + 3) * 4 + 3], 0);  // the rest cleared to transparent black
}

TEST(ApngComposer, HiddenDefaultImageIsNotAFrame) {
  // White occurs in no frame, so a default image wrongly counted as one would show up in both the
  // count and the first canvas.
  const std::vector<uint8_t> white = test::solid(8, 8, 255, 255, 255, 255);
  std::vector<ApngFrameSpec> frames = three_frames();
  frames.pop_back();
  auto composed = compose_apng(test::make_apng(8, 8, frames, &white), uint64_t{1} << 30);
  ASSERT_TRUE(composed.ok()) << composed.error().message;
  ASSERT_EQ((**composed).frames.size(), 2u);
  EXPECT_EQ((**composed).frames[0].pixels, expected_frame(0));
}

TEST(ApngComposer, DelayTable) {
  // A zero numerator gives 100 ms whatever the denominator, and a zero denominator counts as 100.
  // Other results round to the nearest millisecond with halves going up: 1/2000 s is 0.5 ms and
  // becomes 1, while 1/3000 s is 0.33 ms and becomes 0.
  struct Case {
    uint16_t num, den;
    uint32_t ms;
  } cases[] = {{1, 10, 100}, {5, 0, 50}, {0, 10, 100}, {0, 0, 100}, {1, 1000, 1}, {1, 3000, 0}, {3, 2, 1500}, {1, 2000, 1}};
  for (const Case& c : cases) EXPECT_EQ(apng_delay_ms(c.num, c.den), c.ms) << c.num << "/" << c.den;
}

TEST(ApngComposer, Failures) {
  const std::string apng = test::make_apng(8, 8, three_frames());
  // The budget counts full canvases, not frame regions: three times 8 × 8 × 4 is 768 bytes, though
  // two of the frames cover just 4 × 4. Exactly 768 is allowed and 767 is not.
  EXPECT_TRUE(compose_apng(apng, 8 * 8 * 4 * 3).ok());
  EXPECT_EQ(compose_apng(apng, 8 * 8 * 4 * 3 - 1).error(),
            core_error(ErrorCode::engine_failed, "this animation is too large to process"));
  // A still PNG is no animation.
  auto still = compose_apng(test::rgba_png(4, 4, test::solid(4, 4, 1, 2, 3, 255)), uint64_t{1} << 30);
  ASSERT_TRUE(still.ok());
  EXPECT_FALSE(*still);

  std::vector<ApngFrameSpec> outside = three_frames();
  outside[2].x = 6;  // 6 + 4 > 8
  EXPECT_EQ(compose_apng(test::make_apng(8, 8, outside), uint64_t{1} << 30).error(), kFrameFailed);
  // acTL promises more frames than the file holds.
  std::string more = apng;
  const size_t actl = more.find("acTL");
  // Chunks are swapped by type and the file is rewritten; the new acTL holds the frame count 4 and
  // the play count 0, against three frames present.
  auto chunks = *read_png_chunks(apng);
  for (auto& c : chunks)
    if (c.type == "acTL") c = PngChunk{"acTL", test::apng_be32(4) + test::apng_be32(0), {}};
  EXPECT_NE(actl, std::string::npos);
  EXPECT_EQ(compose_apng(write_png_chunks(chunks), uint64_t{1} << 30).error(), kFrameFailed);
  // Broken frame data.
  chunks = *read_png_chunks(apng);
  // An fdAT chunk opens with a four-byte sequence number. Keeping six bytes leaves that number
  // intact, so it is the compressed pixel data that fails.
  for (auto& c : chunks)
    if (c.type == "fdAT") c = PngChunk{"fdAT", c.data.substr(0, 6) + "broken", {}};
  EXPECT_EQ(compose_apng(write_png_chunks(chunks), uint64_t{1} << 30).error(), kFrameFailed);
  auto cancelled = compose_apng(apng, uint64_t{1} << 30, [] { return true; });
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().code, ErrorCode::cancelled);
}

TEST(DecodeImageSequence, ByContainer) {
  auto frames = decode_image_sequence(test::make_apng(8, 8, three_frames()));
  ASSERT_TRUE(frames.ok());
  ASSERT_TRUE(*frames);
  EXPECT_EQ((**frames).frames.size(), 3u);
  EXPECT_EQ(decode_image_sequence(test::make_apng(8, 8, three_frames()), 8 * 8 * 4 * 2).error().error,
            core_error(ErrorCode::engine_failed, "this animation is too large to process"));
  // At most one image, or bytes nobody reads: no animation.
  for (const std::string& bytes : {test::rgba_png(4, 4, test::solid(4, 4, 1, 2, 3, 255)), std::string("junk")}) {
    auto none = decode_image_sequence(bytes);
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(*none);
  }
  const std::string avif = test::make_avif(16, 16, 3, false);
  // An empty string means the AVIF could not be made for want of an AV1 encoder, and this part is
  // passed over.
  if (!avif.empty()) {
    auto seq = decode_image_sequence(avif);
    ASSERT_TRUE(seq.ok());
    ASSERT_TRUE(*seq);
    EXPECT_EQ((**seq).frames.size(), 3u);
    EXPECT_EQ((**seq).width, 16u);
  }
}

// A job to animated WebP, flagged animated or not.
struct RoadJob : test::EngineJob {
  RoadJob(FileFormat from, const std::string& bytes, bool animated)
      : EngineJob(from, FileFormat::webp, bytes) {
    item.info.animated = animated;
  }
};

// The three frames with a text chunk of 2 KiB, which the WebP does not carry: the source is the
// larger of the two.
std::string apng_with_text() {
  auto chunks = *read_png_chunks(test::make_apng(8, 8, three_frames()));
  // Index 1 is right behind IHDR, which PNG requires to come first. The data is a keyword, a zero
  // byte and the text.
  chunks.insert(chunks.begin() + 1, PngChunk{"tEXt", "Comment" + std::string(1, '\0') + std::string(2048, 'x'), {}});
  return write_png_chunks(chunks);
}

TEST(AnimatedRoad, ApngBecomesAnimatedWebp) {
  ImageEngine engine;
  // With the flag off, the engine still has to find the animation in the PNG bytes and keep all
  // three frames.
  for (const bool flagged : {true, false}) {
    for (const QualityMode mode : {QualityMode::lossless, QualityMode::smart}) {
      RoadJob job(FileFormat::png, apng_with_text(), flagged);
      job.recipe.quality.mode = mode;
      const EngineOutcome out = engine.compress(job.ctx());
      ASSERT_TRUE(std::holds_alternative<EngineDone>(out));
      EXPECT_EQ(std::get<EngineDone>(out).format, FileFormat::webp);
      auto a = decode_webp_animation(test::read_file(job.tmp));
      ASSERT_TRUE(a.ok());
      ASSERT_EQ(a->frames.size(), 3u);
      EXPECT_EQ(a->frames[0].delay_ms, 100u);
      EXPECT_EQ(a->frames[1].delay_ms, 50u);
      EXPECT_EQ(a->frames[2].delay_ms, 100u);
      if (mode == QualityMode::lossless) {
        for (int i = 0; i < 3; ++i) EXPECT_EQ(a->frames[i].pixels, expected_frame(i)) << i;
      }
    }
  }
}

// Opaque colour noise (seeded): lossy WebP cannot reach the default goal on it.
std::vector<uint8_t> noise(uint32_t w, uint32_t h, uint32_t seed) {
  std::vector<uint8_t> px(size_t{w} * h * 4, 255);
  uint32_t state = seed * 2654435761u + 1;
  for (size_t i = 0; i < px.size(); ++i) {
    if (i % 4 == 3) continue;
    // Unsigned arithmetic wraps at 32 bits by definition, so a seed gives the same noise
    // everywhere; the top byte is taken because the low bits of such a generator repeat quickly.
    state = state * 1664525u + 1013904223u;
    px[i] = static_cast<uint8_t>(state >> 24);
  }
  return px;
}

TEST(AnimatedRoad, LossyShortOfTheGoalFallsBackToLossless) {
  Animation source;
  source.width = source.height = 64;
  source.frames = {{noise(64, 64, 1), 100}, {noise(64, 64, 2), 100}};
  const std::string webp =
      *encode_webp_animation(source, WebPEncodeSettings::lossless_level(6), never_cancelled);
  struct Case {
    const char* name;
    FileFormat from;
    std::string bytes;
    std::optional<uint32_t> max_edge;
    uint32_t edge;
  } cases[] = {
      {"apng", FileFormat::png,
       test::make_apng(64, 64, {{0, 0, 64, 64, source.frames[0].pixels, 1, 10, 0, 0},
                                {0, 0, 64, 64, source.frames[1].pixels, 1, 10, 0, 0}}),
       std::nullopt, 64},
      {"animated webp with a maximum edge", FileFormat::webp, webp, 32, 32},
  };
  ImageEngine engine;
  for (const Case& c : cases) {
    RoadJob job(c.from, c.bytes, true);
    job.recipe.image.max_edge = c.max_edge;
    const EngineOutcome out = engine.compress(job.ctx());
    ASSERT_TRUE(std::holds_alternative<EngineDone>(out)) << c.name;
    const auto& done = std::get<EngineDone>(out);
    EXPECT_EQ(done.notes, std::vector<Note>{Note::losslessFallback}) << c.name;
    EXPECT_EQ(done.score->value, 100.0) << c.name;
    auto a = decode_webp_animation(test::read_file(job.tmp));
    ASSERT_TRUE(a.ok()) << c.name;
    ASSERT_EQ(a->frames.size(), 2u);
    EXPECT_EQ(a->width, c.edge);
    // A reduced frame has no counterpart in the source, so pixels are compared at full size only.
    if (c.edge == 64) EXPECT_EQ(a->frames[1].pixels, source.frames[1].pixels) << c.name;
  }
}

// Lossy camera-like animations whose WebP, at the goal or lossless, comes out larger than the
// source at the same or a smaller size: the source stays, in its own format, with a note.
TEST(AnimatedRoad, AnimationLargerThanItsSourceKeepsTheSource) {
  const Animation photo = test::panning_photo(160, 120, 8);
  struct Case {
    const char* name;
    FileFormat from;
    std::string bytes;
    std::optional<uint32_t> max_edge;
  } cases[] = {
      {"avif sequence", FileFormat::avif, test::avif_sequence(photo, 30), std::nullopt},
      {"animated webp with a maximum edge", FileFormat::webp, test::webp_animation(photo, false, 75.0f), 80},
  };
  ImageEngine engine;
  for (const Case& c : cases) {
    if (c.bytes.empty()) continue;  // no AV1 encoder
    RoadJob job(c.from, c.bytes, true);
    job.recipe.image.max_edge = c.max_edge;
    const EngineOutcome out = engine.compress(job.ctx());
    ASSERT_TRUE(std::holds_alternative<EngineDone>(out)) << c.name;
    const auto& done = std::get<EngineDone>(out);
    // Byte for byte the source: the 160 × 120 WebP keeps its size although a maximum edge of 80
    // was asked for, as the reduced animation would need more bytes.
    EXPECT_EQ(test::read_file(job.tmp), c.bytes) << c.name;
    EXPECT_EQ(done.format, c.from) << c.name;
    EXPECT_EQ(done.ext, format_extension(c.from)) << c.name;
    EXPECT_EQ(done.notes, std::vector<Note>{Note::animatedKeepsFormat}) << c.name;
    EXPECT_EQ(done.score->value, 100.0) << c.name;
    EXPECT_FALSE(done.changed) << c.name;
  }
}

TEST(AnimatedRoad, SingleImageFlaggedAnimatedIsNotAnAnimation) {
  const std::string avif = test::make_avif(16, 16, 1, false);
  if (avif.empty()) GTEST_SKIP() << "no AV1 encoder";
  ImageEngine engine;
  RoadJob job(FileFormat::avif, avif, true);
  const EngineOutcome out = engine.compress(job.ctx());
  // With one image inside, the animated flag leads to a failure; the job does not turn into a
  // still conversion.
  ASSERT_TRUE(std::holds_alternative<EngineFailed>(out));
  EXPECT_EQ(std::get<EngineFailed>(out).error, core_error(ErrorCode::engine_failed, "not an animation"));
}

}  // namespace
}  // namespace qm
