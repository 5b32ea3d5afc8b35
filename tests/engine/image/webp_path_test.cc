/*
 * Exercises WebP support in layers: encoder settings, single encodes and decodes, metadata chunks,
 * frame comparison, then the driver and the conversions that choose between candidates. Synthetic
 * images are encoded, rewritten or searched, and the results are decoded again or inspected as raw
 * containers, so the expectations rest on output bytes as well as on reported scores. The options
 * object carries state through a run: the engine counts its probes in it, so runs use fresh
 * options. Candidates made losslessly carry kNoQuality in place of a quality, and a hook returning
 * true must surface as a cancellation, separate from engine errors.
 */
#include <gtest/gtest.h>
#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>

#include "engine/image/embedded.h"
#include "engine/image/image_codecs.h"
#include "engine/image/jpeg/looks_like_graphics.h"
#include "engine/image/webp/webp_animation.h"
#include "engine/image/webp/webp_candidates.h"
#include "engine/image/webp/webp_codec.h"
#include "engine/image/webp/webp_driver.h"
#include "support/encode_options.h"
#include "support/metadata_bytes.h"
#include "support/webp_images.h"

namespace qm {
namespace {

// libwebp reports 1 for a lossy bitstream, 2 for a lossless one and 0 for undefined or mixed,
// which leaves -1 free to mean that the header could not be read.
int bitstream_format(const std::string& webp) {
  WebPBitstreamFeatures f;
  if (WebPGetFeatures(reinterpret_cast<const uint8_t*>(webp.data()), webp.size(), &f) != VP8_STATUS_OK) return -1;
  return f.format;
}

std::vector<std::string> chunk_names(const std::string& webp) {
  std::vector<std::string> names;
  // Chunks begin after the 12-byte RIFF header. The condition asks for a full eight-byte chunk
  // header, so a truncated tail ends the walk without a read past the end.
  for (size_t off = 12; off + 8 <= webp.size();) {
    names.push_back(webp.substr(off, 4));
    // The length is little-endian. The uint8_t casts stop bytes above 127 from being
    // sign-extended, and the top byte is widened to unsigned before a shift that could reach the
    // sign bit of an int.
    const uint32_t len = uint8_t(webp[off + 4]) | uint8_t(webp[off + 5]) << 8 | uint8_t(webp[off + 6]) << 16 |
                         uint32_t(uint8_t(webp[off + 7])) << 24;
    // Payloads are padded to an even length that the stored size leaves out: a length of 5
    // advances by 8 + 5 + 1 = 14.
    off += 8 + len + (len & 1);
  }
  return names;
}

TEST(WebpConfig, ClampsAndPresets) {
  struct Case {
    const char* name;
    WebPEncodeSettings settings;
    int lossless, method, alpha_quality, exact;
    float quality;
  };
  // Out-of-range input is clamped, not refused: quality 150 becomes 100 and method 9 becomes 6.
  // Alpha quality is the rounded quality, so 62.5 gives 63. Lossless levels stop at 9, which maps
  // to method 6 with quality 100.
  const Case cases[] = {
      {"lossy", WebPEncodeSettings::lossy(62.5f, 4), 0, 4, 63, 0, 62.5f},
      {"lossy clamped", WebPEncodeSettings::lossy(150.0f, 9), 0, 6, 100, 0, 100.0f},
      {"lossy below", WebPEncodeSettings::lossy(-3.0f, -1), 0, 0, 0, 0, 0.0f},
      {"lossless 9", WebPEncodeSettings::lossless_level(9), 1, 6, 100, 1, 100.0f},
      {"lossless clamped", WebPEncodeSettings::lossless_level(12), 1, 6, 100, 1, 100.0f},
  };
  for (const Case& c : cases) {
    auto config = make_webp_config(c.settings);
    ASSERT_TRUE(config.ok()) << c.name;
    EXPECT_EQ(config->lossless, c.lossless) << c.name;
    EXPECT_EQ(config->method, c.method) << c.name;
    EXPECT_FLOAT_EQ(config->quality, c.quality) << c.name;
    // `exact` makes libwebp keep the colour under fully transparent pixels. Lossless needs it for
    // a true round trip; lossy output leaves it off.
    EXPECT_EQ(config->exact, c.exact) << c.name;
    EXPECT_EQ(config->thread_level, 0) << c.name;
    // The alpha and sharp YUV fields are compared for lossy rows alone, so the alpha quality
    // listed for the lossless rows is not tested.
    if (!c.lossless) {
      EXPECT_EQ(config->alpha_quality, c.alpha_quality) << c.name;
      EXPECT_EQ(config->use_sharp_yuv, 1) << c.name;
      EXPECT_EQ(config->alpha_filtering, 2) << c.name;
    }
  }
}

TEST(WebpCodec, StillRoundTripAndCancel) {
  const auto px = test::photo_like(40, 30, true);
  const RgbaImage image = test::rgba8_image(40, 30, px);
  auto lossless = encode_webp_still(image, WebPEncodeSettings::lossless_level(9), {});
  ASSERT_TRUE(lossless.ok());
  auto decoded = decode_webp(*lossless);
  ASSERT_TRUE(decoded.ok());
  EXPECT_TRUE(pixels_identical(*decoded, image));
  EXPECT_FALSE(decoded->grey);
  // 16-bit pixels are narrowed first.
  std::vector<uint16_t> wide(px.size());
  // Multiplying by 257 repeats the byte, so 255 becomes 65,535 and narrowing returns the exact
  // 8-bit value. That is why the encoded bytes can be compared for equality with the earlier
  // encode.
  for (size_t i = 0; i < px.size(); ++i) wide[i] = uint16_t(px[i] * 257);
  auto narrowed = encode_webp_still(RgbaImage{wide, 40, 30, false}, WebPEncodeSettings::lossless_level(9), {});
  ASSERT_TRUE(narrowed.ok());
  EXPECT_EQ(*narrowed, *lossless);
  // The progress hook aborts libwebp: cancelled, not a failure.
  auto cancelled = encode_webp_still(image, WebPEncodeSettings::lossy(80, 4), [] { return true; });
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(cancelled.error().is_cancelled());
  EXPECT_EQ(decode_webp("RIFF junk").error(),
            core_error(ErrorCode::engine_failed, "The WebP file is cut short (libwebp: NOT_ENOUGH_DATA)"));
}

TEST(WebpCodec, LossyStillsUseSharpYuv) {
  // Saturated red and blue stripes: plain chroma averaging smears them, sharp YUV keeps them.
  std::vector<uint8_t> px(64 * 64 * 4);
  for (size_t i = 0; i < 64 * 64; ++i) {
    // Stripes are three pixels wide while chroma is stored for pairs of columns, so edges fall
    // inside a pair: columns 2 and 3 share a chroma sample, one being red and the other blue.
    const bool red = (i % 64 / 3) % 2 == 0;
    px[i * 4] = red ? 230 : 20, px[i * 4 + 1] = 20, px[i * 4 + 2] = red ? 20 : 230, px[i * 4 + 3] = 255;
  }
  const RgbaImage image = test::rgba8_image(64, 64, px);
  auto ours = encode_webp_still(image, WebPEncodeSettings::lossy(90, 4), {});
  ASSERT_TRUE(ours.ok());
  // The same configuration over a picture imported as YUV (no sharp conversion).
  auto config = make_webp_config(WebPEncodeSettings::lossy(90, 4));
  ASSERT_TRUE(config.ok());
  // Encoded by hand through libwebp because the normal path would apply the sharp conversion. The
  // picture and the writer's buffer are then this test's to free.
  auto picture = encode_webp_picture(64, 64, px.data(), false);
  ASSERT_TRUE(picture.ok());
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  picture->writer = WebPMemoryWrite;
  picture->custom_ptr = &writer;
  ASSERT_TRUE(WebPEncode(&*config, &*picture));
  // The bytes are copied out before WebPMemoryWriterClear releases the buffer they come from.
  const std::string plain(reinterpret_cast<char*>(writer.mem), writer.size);
  WebPMemoryWriterClear(&writer);
  WebPPictureFree(&*picture);
  // Mean absolute difference per sample against the original pixels. A failed decode returns a
  // huge error, so a broken sharp encode cannot win the comparison.
  auto error_of = [&](const std::string& webp) {
    auto d = decode_webp(webp);
    EXPECT_TRUE(d.ok());
    if (!d.ok()) return 1e9;
    double sum = 0;
    const auto& got = std::get<Bits8>(d->pixels);
    for (size_t i = 0; i < px.size(); ++i) sum += std::abs(int(got[i]) - int(px[i]));
    return sum / double(px.size());
  };
  // The factor asks for an error more than 10 percent lower, so a chance difference between the
  // two encodes does not count as success.
  EXPECT_LT(error_of(*ours), error_of(plain) * 0.9);
}

TEST(WebpCodec, AnimationDelaysAndCap) {
  Animation a = test::moving_photo(16, 12, 3);
  // The three delays cover zero, a value just above the 10 ms minimum that must not be rounded,
  // and an ordinary one.
  a.frames[0].delay_ms = 0;
  a.frames[1].delay_ms = 11;
  a.frames[2].delay_ms = 50;
  a.loop_count = 2;
  auto bytes = encode_webp_animation(a, WebPEncodeSettings::lossless_level(9), {});
  ASSERT_TRUE(bytes.ok());
  auto decoded = decode_webp_animation(*bytes);
  ASSERT_TRUE(decoded.ok());
  ASSERT_EQ(decoded->frames.size(), 3u);
  EXPECT_EQ(decoded->frames[0].delay_ms, 10u);  // 0 ms is written as 10
  EXPECT_EQ(decoded->frames[1].delay_ms, 11u);
  EXPECT_EQ(decoded->frames[2].delay_ms, 50u);
  EXPECT_EQ(decoded->loop_count, 2u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(decoded->frames[i].pixels, a.frames[i].pixels) << i;

  // One decoded frame takes 16 * 12 * 4 = 768 bytes. The cap covers the frames together and is
  // inclusive: 2,304 bytes are enough for three frames, 2,303 are not.
  const uint64_t canvas = 16 * 12 * 4;
  EXPECT_TRUE(decode_webp_animation(*bytes, canvas * 3).ok());
  EXPECT_EQ(decode_webp_animation(*bytes, canvas * 3 - 1).error(),
            core_error(ErrorCode::engine_failed, "this animation is too large to process"));
  EXPECT_EQ(decode_webp_animation("RIFF").error(),
            core_error(ErrorCode::engine_failed, "The WebP file is cut short (libwebp: NOT_ENOUGH_DATA)"));

  auto stopped = encode_webp_animation(a, WebPEncodeSettings::lossy(80, 4), [] { return true; });
  ASSERT_FALSE(stopped.ok());
  EXPECT_TRUE(stopped.error().is_cancelled());
}

TEST(WebpCodec, LosslessLevelByFramePixels) {
  // The level depends on frames times canvas pixels. 80 frames of 500 × 500 make exactly
  // 20,000,000 and keep level 9; one frame of 4473 × 4473 makes 20,007,729 and drops to 6, as do
  // 100 frames of 500 × 500.
  struct Case {
    size_t frames;
    uint32_t side;
    int level;
  } cases[] = {{100, 500, 6}, {100, 400, 9}, {80, 500, 9}, {1, 4473, 6}};
  for (const Case& c : cases) {
    Animation a;
    a.width = a.height = c.side;
    // The frames stay without pixels: the choice needs their number and the canvas size, so no
    // large buffers are allocated.
    a.frames.resize(c.frames);
    EXPECT_EQ(animation_lossless_level(a), c.level) << c.frames << " × " << c.side;
  }
}

TEST(WebpMetadata, ReplacesAndRemovesChunks) {
  const std::string plain = test::webp_still(16, 16, test::photo_like(16, 16), false);
  KeptMetadata kept;
  kept.icc = std::string("icc-profile");
  // One little-endian EXIF entry: orientation (0x0112), type SHORT, count 1, value 6.
  kept.exif = test::tiff_le({{0x0112, 3, 1, 6}});
  kept.xmp = std::string("<x:xmpmeta/>");
  auto with = set_webp_metadata(plain, kept);
  ASSERT_TRUE(with.ok());
  const ImageMetadata read = read_image_metadata(FileFormat::webp, *with);
  EXPECT_EQ(read.icc, kept.icc);
  EXPECT_EQ(read.exif, kept.exif);
  EXPECT_EQ(read.xmp, kept.xmp);
  // A part not kept is removed; the picture stays.
  KeptMetadata only_icc;
  // The call describes the complete set to keep, not a change to apply: EXIF and XMP vanish
  // because they are absent from `only_icc`.
  only_icc.icc = kept.icc;
  auto fewer = set_webp_metadata(*with, only_icc);
  ASSERT_TRUE(fewer.ok());
  const ImageMetadata after = read_image_metadata(FileFormat::webp, *fewer);
  EXPECT_EQ(after.icc, kept.icc);
  EXPECT_FALSE(after.exif);
  EXPECT_FALSE(after.xmp);
  EXPECT_TRUE(pixels_identical(*decode_webp(*fewer), *decode_webp(plain)));
  // Nothing to keep on a file without metadata: the same chunks.
  auto same = set_webp_metadata(plain, KeptMetadata{});
  ASSERT_TRUE(same.ok());
  // Comparing chunk names shows that an empty set does not turn a simple file into an extended one
  // with extra container chunks.
  EXPECT_EQ(chunk_names(*same), chunk_names(plain));
  EXPECT_EQ(set_webp_metadata("not webp", kept).error(),
            core_error(ErrorCode::engine_failed, "libwebpmux could not parse the file"));
  // Two animation frames the demuxer refuses and libwebpmux would crash on when assembling.
  const std::string broken(
      "\x52\x49\x46\x46\x96\x00\x00\x00\x57\x45\x42\x50\x56\x50\x38\x58\x0a\x00\x00\x00\x12\x00"
      "\x00\x00\x00\x01\x00\x01\x00\x9d\x41\x4e\x49\x4d\x06\x00\x00\x00\xff\xff\xff\xff\x00\x00"
      "\x41\x4e\x4d\x46\x3a\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x01\x00\x00\x64\x00"
      "\x00\x02\x56\x50\x38\x4c\x22\x00\x00\x00\x2f\x01\x40\x00\x10\x1f\x20\x10\x48\xda\x1f\x7a"
      "\x8d\x98\x7f\x01\x41\x2d\xa2\xff\xf1\x01\x41\x4e\x4d\x46\x28\x00\x00\x00\x00\x00\x00\x00"
      "\x00\x00\x00\x00\x00\x00\x00\x00\x64\x00\x00\x00\x08\x00\x00\x00\x00\x00\x00\x00\x64\x00"
      "\x00\x00\x56\x50\x38\x4c\x0f\x00\x00\x00\x2f\x00\x00\x00\x00\x07\x10\x45\x8e\xfe\x07\x22"
      "\xa2\xff\x01\x00",
      158);
  // The refusal has to come while parsing, before anything is assembled, and gives the same error
  // as input that is not WebP at all.
  EXPECT_EQ(set_webp_metadata(broken, kept).error(),
            core_error(ErrorCode::engine_failed, "libwebpmux could not parse the file"));
}

TEST(CompareAnimationFrames, ShownFrameByTimeAndCanvas) {
  // Frames last 100 ms, so the reference samples fall at 0, 100 and 200 ms.
  Animation source = test::moving_photo(16, 16, 3, 100);
  const AnimationReference reference = sample_gif_frames(source);
  // A decoded animation that shows frame 0 for 250 ms then frame 2: the reference frames at
  // 0 and 100 ms match frame 0 only for the first; the one at 200 ms sees frame 0 as well.
  Animation shown = source;
  EXPECT_DOUBLE_EQ(*compare_animation_frames(reference, shown, 16, 16, {}), 100.0);
  Animation held = source;
  held.frames = {source.frames[0], source.frames[2]};
  held.frames[0].delay_ms = 250;
  EXPECT_LT(*compare_animation_frames(reference, held, 16, 16, {}), 100.0);
  // Past the end of all frames: the last frame.
  Animation short_one = source;
  // The animation is over after 10 ms, so the samples at 100 and 200 ms are compared with its last
  // frame, here frame 0. The score drops because the source has moved on by then.
  short_one.frames = {source.frames[0]};
  short_one.frames[0].delay_ms = 10;
  EXPECT_LT(*compare_animation_frames(reference, short_one, 16, 16, {}), 100.0);
  // Another canvas size scores 0.
  EXPECT_DOUBLE_EQ(*compare_animation_frames(reference, shown, 16, 17, {}), 0.0);
  // A cancelled comparison has no value at all, which keeps it apart from a score of 0 such as the
  // canvas mismatch gives.
  EXPECT_FALSE(compare_animation_frames(reference, shown, 16, 16, [] { return true; }));
  // With no reference frames there is nothing that could differ, so the score is 100.
  EXPECT_DOUBLE_EQ(*compare_animation_frames(AnimationReference{}, shown, 16, 16, {}), 100.0);
}

// The driver's edge cases, one row each.
TEST(CompressWebp, Candidates) {
  const std::string lossless_src = test::webp_still(48, 40, test::blocky_graphic(48, 40), true);
  const std::string lossy_src = test::webp_still(64, 48, test::photo_like(64, 48), false, 90.0f);
  // The options are taken by value and their probe count is returned with the result, because
  // compress_webp does its counting in the object it is given. Each case thus starts from its own
  // counter.
  auto run = [](const std::string& src, ImageEncodeOptions o) {
    auto r = compress_webp(o, src);
    return std::make_pair(std::move(r), o.probes);
  };
  {
    // Lossless, not resized: the rewritten source and a level-9 re-encode; the smaller wins, a
    // lossless bitstream of the very pixels, no larger than the source.
    auto [r, probes] = run(lossless_src, test::encode_options(QualityGoal::lossless()));
    ASSERT_TRUE(r.ok());
    EXPECT_LE(r->bytes.size(), lossless_src.size());
    EXPECT_EQ(bitstream_format(r->bytes), 2);
    auto decoded = decode_webp(r->bytes);
    ASSERT_TRUE(decoded.ok());
    ASSERT_TRUE(decoded->bits8());
    EXPECT_EQ(*decoded->bits8(), test::blocky_graphic(48, 40));
    EXPECT_EQ(r->score, 100.0);
    EXPECT_EQ(r->format, FileFormat::webp);
    // The level-9 encode counts as a probe; the rewritten source does not.
    EXPECT_EQ(probes, 1u);
  }
  {
    // Lossy under Lossless, not resized: the source, nothing searched.
    auto [r, probes] = run(lossy_src, test::encode_options(QualityGoal::lossless()));
    ASSERT_TRUE(r.ok());
    // The expected bytes are the source passed through set_webp_metadata with nothing kept, since
    // the driver's source candidate goes through the same rewrite.
    EXPECT_EQ(r->bytes, *set_webp_metadata(lossy_src, {}));
    EXPECT_EQ(probes, 0u);
  }
  {
    // Lossy under a Score goal: the search runs beside the source.
    auto [r, probes] = run(lossy_src, test::encode_options(QualityGoal::target_score(80.0)));
    ASSERT_TRUE(r.ok());
    EXPECT_GE(probes, 1u);
    // The bound sits half a point under the goal of 80, leaving room for the tolerance with which
    // a goal counts as met.
    EXPECT_GE(r->score, 79.5);
    // The source takes part in the choice, so the winner cannot be larger than it.
    EXPECT_LE(r->bytes.size(), lossy_src.size());
  }
  {
    // Resized lossy where no search candidate passes: the level-6 lossless candidate wins.
    auto [r, probes] = run(lossy_src, test::encode_options(QualityGoal::target_score(100.0),
                                                           MetadataPolicy::keep, 32));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->score, 100.0);
    EXPECT_EQ(bitstream_format(r->bytes), 2);
    EXPECT_EQ(decode_webp(r->bytes)->width, 32u);
  }
  {
    // Resized lossless: only the lossless encode, fitted.
    auto [r, probes] = run(lossless_src, test::encode_options(QualityGoal::target_score(85.0),
                                                              MetadataPolicy::keep, 24));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(decode_webp(r->bytes)->width, 24u);
    // The count of one proves that the score goal of 85 started no lossy search: a lossless source
    // remains lossless after resizing.
    EXPECT_EQ(probes, 1u);
  }
  {
    // An unreachable Bytes goal fails; the source does not take its place.
    auto [r, probes] = run(lossy_src, test::encode_options(QualityGoal::max_bytes(20)));
    // The 12-byte RIFF header and one eight-byte chunk header already fill 20 bytes, so no picture
    // data could fit under this goal.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().error.code, ErrorCode::target_unreachable);
  }
  {
    auto [r, probes] = run("RIFF\0\0\0\0WEBPjunk", test::encode_options(QualityGoal::lossless()));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().error, core_error(ErrorCode::engine_failed, "not a WebP file"));
  }
  {
    ImageEncodeOptions o = test::encode_options(QualityGoal::target_score(85.0));
    // The hook reports cancellation from the first time it is asked, so the driver must return
    // that and not fall back to the source.
    o.cancel = [] { return true; };
    auto r = compress_webp(o, lossy_src);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is_cancelled());
  }
}

TEST(CompressWebp, Animated) {
  const Animation a = test::moving_photo(32, 24, 4);
  const std::string src = test::webp_animation(a, false, 95.0f);
  {
    // Not downscaled: the source is a candidate; under Lossless nothing else is made.
    ImageEncodeOptions o = test::encode_options(QualityGoal::lossless());
    auto r = compress_webp(o, src);
    ASSERT_TRUE(r.ok());
    // A lossless goal leaves a lossy animation alone: the source is returned after the metadata
    // rewrite, with no probe spent.
    EXPECT_EQ(r->bytes, *set_webp_metadata(src, {}));
    EXPECT_EQ(o.probes, 0u);
  }
  {
    // Downscaled under Lossless: the lossless animation of the fitted frames.
    ImageEncodeOptions o = test::encode_options(QualityGoal::lossless(), MetadataPolicy::keep, 16);
    auto r = compress_webp(o, src);
    ASSERT_TRUE(r.ok());
    auto decoded = decode_webp_animation(r->bytes);
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(decoded->width, 16u);
    // All four frames must survive the downscale; the 32 × 24 canvas shrinks to a width of 16.
    EXPECT_EQ(decoded->frames.size(), 4u);
  }
  {
    // Score goal: the searched animation beside the source; every frame delay kept.
    ImageEncodeOptions o = test::encode_options(QualityGoal::target_score(70.0));
    auto r = compress_webp(o, src);
    ASSERT_TRUE(r.ok());
    EXPECT_GE(r->score, 69.5);
    auto decoded = decode_webp_animation(r->bytes);
    ASSERT_TRUE(decoded.ok());
    ASSERT_EQ(decoded->frames.size(), 4u);
    // The last frame's delay is the one checked, as it has no following frame from whose start it
    // could be worked out.
    EXPECT_EQ(decoded->frames[3].delay_ms, 80u);
  }
}

TEST(CompressAnimatedWebp, LosslessAndSearch) {
  const Animation a = test::moving_photo(24, 16, 3);
  ImageEncodeOptions o = test::encode_options(QualityGoal::target_score(80.0));
  auto made = compress_animated_webp(o, a, true, KeptMetadata{});
  ASSERT_TRUE(made.ok());
  // With a score goal and the lossless flag set, the list holds the lossless animation first and
  // the searched one second. The checks below rely on that order.
  ASSERT_EQ(made->size(), 2u);
  EXPECT_EQ((*made)[0].score, 100.0);
  EXPECT_EQ((*made)[0].quality, kNoQuality);
  EXPECT_NE((*made)[1].quality, kNoQuality);
  EXPECT_EQ(decode_webp_animation((*made)[0].bytes)->frames[1].pixels, a.frames[1].pixels);

  ImageEncodeOptions lossless = test::encode_options(QualityGoal::lossless());
  auto only = compress_animated_webp(lossless, a, false, KeptMetadata{});
  ASSERT_TRUE(only.ok());
  // An empty list is a success: a lossless goal rules out the search and the flag is off, so
  // callers must be ready for no candidates.
  EXPECT_TRUE(only->empty());
}

TEST(WebpStillConversion, GraphicsGetALosslessCandidate) {
  const RgbaImage graphic = test::rgba8_image(48, 48, test::blocky_graphic(48, 48));
  const RgbaImage photo = test::rgba8_image(48, 48, test::photo_like(48, 48));
  const KeptMetadata kept;
  for (const bool is_graphic : {true, false}) {
    ImageEncodeOptions o = test::encode_options(QualityGoal::target_score(70.0));
    const StillInput in{is_graphic ? graphic : photo, kept, "", FileFormat::png};
    auto made = webp_still_candidates(o, in);
    ASSERT_TRUE(made.ok());
    ASSERT_FALSE(made->empty()) << is_graphic;
    // The lossless candidate, when there is one, stands first, and kNoQuality identifies it. A
    // photo must start with a searched quality instead.
    EXPECT_EQ(made->front().quality == kNoQuality, is_graphic);
    if (is_graphic) {
      EXPECT_EQ(bitstream_format(made->front().bytes), 2);
      // libwebp's strongest lossless level.
      auto strongest = encode_webp_still(graphic, WebPEncodeSettings::lossless_level(9), {});
      ASSERT_TRUE(strongest.ok());
      // Byte equality works because nothing is kept as metadata and the same settings give the
      // same bitstream. It pins the level, which a pixel comparison could not do.
      EXPECT_EQ(made->front().bytes, *strongest);
    }
  }
  // Level 9 up to 4,000,000 pixels, 7 beyond.
  struct Level {
    // The area decides, not the shape: 2000 × 2000 and 4000 × 1000 both make 4,000,000 and get
    // level 9, while 2001 × 2000 makes 4,002,000 and gets 7.
    uint32_t width, height;
    int level;
  } levels[] = {{48, 48, 9}, {2000, 2000, 9}, {4000, 1000, 9}, {2001, 2000, 7}, {16384, 16384, 7}};
  for (const Level& l : levels)
    EXPECT_EQ(drawn_lossless_level(l.width, l.height), l.level) << l.width << " × " << l.height;
  // Antialiased text of 600 near-grey colours does not look like graphics; from a lossless source
  // it still gets the lossless candidate, from a JPEG it does not.
  std::vector<uint8_t> text(128 * 128 * 4);
  for (uint32_t y = 0; y < 128; ++y)
    for (uint32_t x = 0; x < 128; ++x) {
      // k picks one of 600 colours for a cell of 3 × 5 pixels. The grey level comes from k % 200
      // and a slight tint from k / 200: k = 450 gives 70, 72, 74. The largest sample is 219 + 4 =
      // 223, so no byte wraps.
      const uint32_t k = ((x / 3) * 31 + (y / 5) * 17) % 600;
      uint8_t* p = &text[(y * 128 + x) * 4];
      p[0] = uint8_t(20 + k % 200), p[1] = uint8_t(p[0] + k / 200), p[2] = uint8_t(p[0] + 2 * (k / 200));
      p[3] = 255;
    }
  const RgbaImage drawn = test::rgba8_image(128, 128, text);
  // The cases below depend on this. If the image passed as graphics, its lossless candidate would
  // no longer show that the source format made the difference.
  ASSERT_FALSE(looks_like_graphics(drawn));
  // Neither condition is enough alone: the drawn image loses its lossless candidate when it comes
  // from a JPEG, and the photo gets none although it comes from a PNG.
  struct Case {
    const RgbaImage* image;
    FileFormat source;
    bool lossless_first;
  } cases[] = {{&drawn, FileFormat::png, true},
               {&drawn, FileFormat::gif, true},
               {&drawn, FileFormat::jpeg, false},
               {&photo, FileFormat::png, false}};
  for (const Case& c : cases) {
    ImageEncodeOptions o = test::encode_options(QualityGoal::target_score(70.0));
    auto made = webp_still_candidates(o, StillInput{*c.image, kept, "", c.source});
    ASSERT_TRUE(made.ok());
    ASSERT_FALSE(made->empty());
    EXPECT_EQ(made->front().quality == kNoQuality, c.lossless_first) << int(c.source);
    if (c.lossless_first) {
      auto back = decode_webp(made->front().bytes);
      ASSERT_TRUE(back.ok());
      EXPECT_TRUE(pixels_identical(*back, drawn));
    }
  }
  // The fallback: lossless level 6, quality 100, scored against 16-bit pixels.
  std::vector<uint16_t> wide(48 * 48 * 4);
  const auto px = test::photo_like(48, 48);
  for (size_t i = 0; i < wide.size(); ++i)
    wide[i] = i % 4 == 3 ? 65535 : uint16_t(std::min(65535, px[i] * 257 + ((i / 4) % 2 ? 120 : 0)));
  ImageEncodeOptions o = test::encode_options(QualityGoal::target_score(85.0));
  auto fallback = webp_still_fallback(o, StillInput{RgbaImage{wide, 48, 48, false}, kept, "", FileFormat::png});
  ASSERT_TRUE(fallback.ok());
  EXPECT_EQ(fallback->quality, 100u);
  // The range allows for what narrowing to eight bits loses, so a lossless encode is not assumed
  // to score 100 here.
  EXPECT_GT(fallback->score, 90.0);
  EXPECT_LE(fallback->score, 100.0);
  EXPECT_EQ(o.probes, 0u);  // the still conversion counts it
}

// The final encode (method 6) scores apart from its probe (method 4): the quality just below the
// search's output fails at method 6 or is no smaller.
TEST(WebpSearch, NoLowerQualityPassesSmaller) {
  const KeptMetadata kept;
  // Several seeds and targets are used because the gap between probe and final scores depends on
  // the picture.
  struct Case {
    uint32_t seed;
    double target;
  } cases[] = {{1, 75.0}, {2, 75.0}, {3, 85.0}, {4, 80.0}, {5, 70.0}, {6, 75.0}};
  for (const Case& c : cases) {
    const RgbaImage image = test::rgba8_image(160, 120, test::natural_photo(160, 120, c.seed));
    ImageEncodeOptions o = test::encode_options(QualityGoal::target_score(c.target));
    auto found = search_webp_still(o, image, kept);
    ASSERT_TRUE(found.ok());
    // The search can succeed without finding anything, so the outer result and the inner optional
    // are checked separately before `**found`.
    ASSERT_TRUE(found->has_value()) << c.seed;
    const Candidate& out = **found;
    ASSERT_TRUE(o.goal.passes(out.score)) << c.seed;
    // The reference is prepared from the same image that was searched, so the scores of the
    // neighbouring quality and of the search's output can be compared.
    const MetricReference reference = prepare_reference(image);
    const StillWebpSearchData data{image, o, reference, kept};
    const uint32_t q = out.quality - 1;
    auto lower = webp_candidate(data, q, true);
    ASSERT_TRUE(lower.ok());
    // Both conditions must hold for a failure. A lower quality that passes but is no smaller gains
    // nothing, and one that is smaller but misses the goal is not usable.
    EXPECT_FALSE(o.goal.passes(lower->score) && lower->bytes.size() < out.bytes.size())
        << "seed " << c.seed << " target " << c.target << ": quality " << q << " gives "
        << lower->bytes.size() << " B at " << lower->score << ", the search " << out.quality << " "
        << out.bytes.size() << " B at " << out.score;
  }
}

TEST(WebpWiring, BuiltInCodecsHaveTheWebpRows) {
  // Checks registration alone: a missing row would leave the direct tests above passing while
  // callers that go through the table found no WebP support.
  const ImageCodecs& c = built_in_image_codecs();
  EXPECT_TRUE(c.drivers.count(FileFormat::webp));
  EXPECT_TRUE(c.still.count(FileFormat::webp));
  EXPECT_TRUE(c.fallback.count(FileFormat::webp));
  EXPECT_TRUE(c.animated_webp);
  EXPECT_TRUE(c.decode_image_sequence);
}

}  // namespace
}  // namespace qm

namespace qm {
namespace {

TEST(WebpEmbedded, BuiltInDriverShrinksAWebp) {
  const std::string src = test::webp_still(96, 64, test::photo_like(96, 64), false, 100.0f);
  EmbeddedImageSettings s;
  auto r = compress_embedded_image(src, FileFormat::webp, s, never_cancelled);
  ASSERT_TRUE(r.ok());
  // The call can succeed with another alternative in the variant, and std::get would throw on it,
  // so the type is asserted first.
  ASSERT_TRUE(std::holds_alternative<EmbeddedImageResult>(*r));
  const auto& done = std::get<EmbeddedImageResult>(*r);
  EXPECT_EQ(done.format, FileFormat::webp);
  EXPECT_LT(done.bytes.size(), src.size());
  EXPECT_EQ(done.width, 96u);
  EXPECT_GE(done.score, 84.5);
}

}  // namespace
}  // namespace qm
