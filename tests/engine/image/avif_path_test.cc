/*
 * Exercises AVIF from single encodes up to whole engine jobs, mostly by encoding small synthetic
 * pictures and reading the files back. Encoder tests look at what libavif parses out of the
 * result, gathered by facts, and at decoded pixels. Driver tests replace the candidate search with
 * a fixed list to see which candidate or source copy wins, or run the real search. Other tests
 * cover sequences, which become animations with a delay per frame, and still conversions. Tests
 * that encode ask can_encode first and are skipped without an encoder. Goals pass within half a
 * point, so 85 accepts 84.5.
 */
#include <gtest/gtest.h>

#include <avif/avif.h>

#include "engine/image/avif/avif_codec.h"
#include "engine/image/avif/avif_driver.h"
#include "engine/image/image_engine.h"
#include "engine/image/still_conversion.h"
#include "engine/image/webp/webp_codec.h"
#include "engine/image/jpeg/looks_like_graphics.h"
#include "support/encode_options.h"
#include "support/image_fixtures.h"
#include "support/metadata_bytes.h"
#include "support/png_images.h"
#include "support/runs_fixture.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

// Asks for libaom with encoding ability; a libavif built with a decoder alone answers null.
bool can_encode() { return avifCodecName(AVIF_CODEC_CHOICE_AOM, AVIF_CODEC_FLAG_CAN_ENCODE) != nullptr; }

// What libavif reads back from an encoded file.
struct AvifFacts {
  avifPixelFormat format = AVIF_PIXEL_FORMAT_NONE;
  uint32_t depth = 0;
  avifMatrixCoefficients matrix = AVIF_MATRIX_COEFFICIENTS_UNSPECIFIED;
  avifRange range = AVIF_RANGE_LIMITED;
  bool alpha = false;
  bool exif = false;
  avifColorPrimaries primaries = AVIF_COLOR_PRIMARIES_UNSPECIFIED;
  avifTransferCharacteristics transfer = AVIF_TRANSFER_CHARACTERISTICS_UNSPECIFIED;
  bool icc = false;
};

// Parses the headers without decoding a picture. If parsing fails, the defaults come back, and
// their pixel format NONE matches none of the expected formats.
AvifFacts facts(const std::string& bytes) {
  AvifFacts f;
  avifDecoder* d = avifDecoderCreate();
  // The decoder reads straight from this memory without copying it, so the string has to stay
  // alive until avifDecoderDestroy.
  if (avifDecoderSetIOMemory(d, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()) == AVIF_RESULT_OK &&
      avifDecoderParse(d) == AVIF_RESULT_OK) {
    // Filled by position: the order must follow the fields of AvifFacts. The values are copied out
    // before the decoder, which owns the image, is destroyed.
    f = {d->image->yuvFormat,          d->image->depth,          d->image->matrixCoefficients,
         d->image->yuvRange,           d->alphaPresent != 0,     d->image->exif.size > 0,
         d->image->colorPrimaries,     d->image->transferCharacteristics, d->image->icc.size > 0};
  }
  avifDecoderDestroy(d);
  return f;
}

RgbaImage grey_with_alpha(uint32_t w, uint32_t h) {
  std::vector<uint8_t> px(size_t{w} * h * 4);
  for (size_t i = 0; i < size_t{w} * h; ++i) {
    const uint8_t v = uint8_t((i * 7) % 256);
    // Equal red, green and blue are what let lossy encodes store this picture as 4:0:0.
    px[i * 4] = px[i * 4 + 1] = px[i * 4 + 2] = v;
    // Alpha runs from 128 to 227 and so never reaches 255, which makes the picture count as
    // translucent.
    px[i * 4 + 3] = uint8_t(128 + i % 100);
  }
  return test::rgba8_image(w, h, std::move(px));
}

RgbaImage sixteen_bit(uint32_t w, uint32_t h) {
  const std::vector<uint8_t> px = test::photo_like(w, h);
  Bits16 wide(px.size());
  // Multiplying by 257 spreads 8 bits exactly over 16, 255 giving 65535. The extra 40 goes to red
  // samples: 100 becomes 25740 instead of 25700. Red at 255 is left alone, as adding 40 would wrap
  // round to 39.
  for (size_t i = 0; i < px.size(); ++i) wide[i] = uint16_t(px[i] * 257 + (i % 4 == 0 && px[i] < 255 ? 40 : 0));  // not multiples of 257
  return RgbaImage{std::move(wide), w, h, false};
}

TEST(AvifEncode, PixelFormatsDepthsAndRange) {
  if (!can_encode()) GTEST_SKIP() << "no AV1 encoder";
  const RgbaImage photo = test::rgba8_image(48, 40, test::photo_like(48, 40));
  const RgbaImage see_through = test::rgba8_image(48, 40, test::photo_like(48, 40, true));
  const RgbaImage grey = grey_with_alpha(48, 40);
  const RgbaImage deep = sixteen_bit(48, 40);
  struct Case {
    const char* name;
    const RgbaImage& image;
    AvifSettings settings;
    avifPixelFormat format;
    uint32_t depth;
    bool identity;
    bool alpha;
  };
  // Quality 100 decides the format by itself: it takes 4:4:4 with the identity matrix, which
  // stores RGB without conversion loss, even for grey or when subsampling is asked for. Below 100,
  // grey goes to 4:0:0 and colour stays at 4:4:4 unless the last flag picks 4:2:0. The fourth
  // value allows ten bits for the 16-bit picture.
  const std::vector<Case> cases = {
      {"grey lossy with alpha", grey, {60, 8, false, false}, AVIF_PIXEL_FORMAT_YUV400, 8, false, true},
      {"grey lossless", grey, {100, 8, false, false}, AVIF_PIXEL_FORMAT_YUV444, 8, true, true},
      {"photo lossy is full chroma", photo, {60, 8, false, false}, AVIF_PIXEL_FORMAT_YUV444, 8, false, false},
      {"graphics lossy", photo, {60, 8, true, false}, AVIF_PIXEL_FORMAT_YUV444, 8, false, false},
      {"photo lossy subsampled", photo, {60, 8, false, false, true}, AVIF_PIXEL_FORMAT_YUV420, 8, false, false},
      {"grey lossy subsampled", grey, {60, 8, false, false, true}, AVIF_PIXEL_FORMAT_YUV400, 8, false, true},
      {"lossless subsampled", photo, {100, 8, false, false, true}, AVIF_PIXEL_FORMAT_YUV444, 8, true, false},
      {"quality 99 is lossy", photo, {99, 8, false, false}, AVIF_PIXEL_FORMAT_YUV444, 8, false, false},
      {"translucent photo", see_through, {60, 8, false, false}, AVIF_PIXEL_FORMAT_YUV444, 8, false, true},
      {"16-bit", deep, {60, 8, false, true}, AVIF_PIXEL_FORMAT_YUV444, 10, false, false},
  };
  AvifTuning tuning;
  for (const Case& c : cases) {
    auto bytes = encode_avif(c.image, c.settings, {}, tuning);
    ASSERT_TRUE(bytes.ok()) << c.name << ": " << bytes.error().message;
    const AvifFacts f = facts(*bytes);
    EXPECT_EQ(f.format, c.format) << c.name;
    EXPECT_EQ(f.depth, c.depth) << c.name;
    EXPECT_EQ(f.range, AVIF_RANGE_FULL) << c.name;
    EXPECT_EQ(f.matrix == AVIF_MATRIX_COEFFICIENTS_IDENTITY, c.identity) << c.name;
    EXPECT_EQ(f.alpha, c.alpha) << c.name;  // opaque pictures are converted with alpha ignored
  }
  // Quality 100 keeps every pixel, alpha included.
  for (const RgbaImage* image : {&see_through, &grey}) {
    auto bytes = encode_avif(*image, {100, 6, false, false}, {}, tuning);
    ASSERT_TRUE(bytes.ok());
    auto back = decode_avif(*bytes);
    ASSERT_TRUE(back.ok());
    EXPECT_TRUE(pixels_identical(*back, *image));
  }
}

TEST(AvifEncode, TuningFallsBackToSsim) {
  if (!can_encode()) GTEST_SKIP() << "no AV1 encoder";
  const RgbaImage photo = test::rgba8_image(32, 32, test::photo_like(32, 32));
  // One object is passed through the whole test, because the outcome of the first lossy encode is
  // remembered in its flag.
  AvifTuning tuning;
  // Lossless encodes set no tune, so they leave the flag alone.
  ASSERT_TRUE(encode_avif(photo, {100, 8, false, false}, {}, tuning).ok());
  EXPECT_TRUE(tuning.try_iq.load());
  // libaom knows no "iq": the first lossy encode succeeds through "ssim" and clears the flag.
  ASSERT_TRUE(encode_avif(photo, {50, 8, false, false}, {}, tuning).ok());
  EXPECT_FALSE(tuning.try_iq.load());
  ASSERT_TRUE(encode_avif(photo, {50, 8, false, false}, {}, tuning).ok());
  EXPECT_FALSE(tuning.try_iq.load());

  avifImage* image = avifImageCreate(8, 8, 8, AVIF_PIXEL_FORMAT_YUV444);
  avifImageAllocatePlanes(image, AVIF_PLANES_YUV);
  // Called directly, without the fallback in encode_avif, so the refusal of "iq" reaches the
  // caller as an error.
  auto iq = run_avif_encoder(image, 50, 8, false, "iq");
  ASSERT_FALSE(iq.ok());
  EXPECT_TRUE(iq.error().message.starts_with("libavif encode: ")) << iq.error().message;
  EXPECT_TRUE(run_avif_encoder(image, 50, 8, false, "ssim").ok());
  EXPECT_TRUE(run_avif_encoder(image, 100, 8, true, "iq").ok());  // lossless: no tune at all
  avifImageDestroy(image);
  EXPECT_EQ(avif_result_text(AVIF_RESULT_OK), "OK");
}

// Each variant reaches libaom: lossy encodes differ from the plain one and decode; lossless ones
// ignore it.
TEST(AvifEncode, VariantsChangeLossyEncodesOnly) {
  if (!can_encode()) GTEST_SKIP() << "no AV1 encoder";
  const RgbaImage photo = test::rgba8_image(64, 48, test::photo_like(64, 48));
  AvifTuning tuning;
  const auto plain = encode_avif(photo, {55, 8}, {}, tuning);
  const auto plain_lossless = encode_avif(photo, {100, 8}, {}, tuning);
  ASSERT_TRUE(plain.ok() && plain_lossless.ok());
  for (const AvifVariant variant : {AvifVariant::chroma_delta_q, AvifVariant::matrices}) {
    AvifSettings settings{55, 8};
    settings.variant = variant;
    const auto lossy = encode_avif(photo, settings, {}, tuning);
    ASSERT_TRUE(lossy.ok()) << int(variant);
    // Different bytes are the evidence that the variant got through to the encoder; an option
    // dropped on the way would give the plain file again.
    EXPECT_NE(*lossy, *plain) << int(variant);
    EXPECT_TRUE(decode_avif(*lossy).ok()) << int(variant);
    settings.quality = 100;
    const auto lossless = encode_avif(photo, settings, {}, tuning);
    ASSERT_TRUE(lossless.ok()) << int(variant);
    // The comparison relies on the encoder giving equal bytes for equal input and settings.
    EXPECT_EQ(*lossless, *plain_lossless) << int(variant);
  }
}

TEST(AvifDecode, DepthsGreyAndFailures) {
  if (!can_encode()) GTEST_SKIP() << "no AV1 encoder";
  AvifTuning tuning;
  auto ten = encode_avif(sixteen_bit(16, 16), {70, 8, false, true}, {}, tuning);
  auto eight = encode_avif(test::rgba8_image(16, 16, test::photo_like(16, 16)), {70, 8, false, false}, {}, tuning);
  auto grey = encode_avif(grey_with_alpha(16, 16), {70, 8, false, false}, {}, tuning);
  ASSERT_TRUE(ten.ok() && eight.ok() && grey.ok());
  EXPECT_TRUE(decode_avif(*ten)->sixteen_bit());
  EXPECT_FALSE(decode_avif(*eight)->sixteen_bit());
  EXPECT_FALSE(decode_avif(*eight)->grey);
  // Grey is reported for a file stored as 4:0:0, the format a lossy grey encode takes.
  EXPECT_TRUE(decode_avif(*grey)->grey);
  auto bad = decode_avif("not an avif");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().message.starts_with("libavif parse: ")) << bad.error().message;
  // A sequence decodes to its first image.
  const std::string sequence = test::make_avif(8, 8, 3, false);
  EXPECT_EQ(avif_image_count(sequence), 3u);
  EXPECT_EQ(decode_avif(sequence)->width, 8u);
  // No count at all, rather than zero, marks bytes that cannot be parsed.
  EXPECT_EQ(avif_image_count("junk"), std::nullopt);
}

// An AVIF sequence of flat frames (grey levels 40, 120, 200, ...) with the given durations in ms.
std::string avif_sequence(const std::vector<uint64_t>& durations_ms) {
  avifEncoder* enc = avifEncoderCreate();
  enc->speed = AVIF_SPEED_FASTEST;
  // A timescale of 1000 units per second makes each duration passed to avifEncoderAddImage a
  // number of milliseconds.
  enc->timescale = 1000;
  std::string out;
  bool ok = true;
  // The first failure ends the loop, and the caller then gets an empty string.
  for (size_t f = 0; f < durations_ms.size() && ok; ++f) {
    avifImage* image = avifImageCreate(8, 8, 8, AVIF_PIXEL_FORMAT_YUV444);
    avifRGBImage rgb;
    avifRGBImageSetDefaults(&rgb, image);
    rgb.format = AVIF_RGB_FORMAT_RGB;
    avifRGBImageAllocatePixels(&rgb);
    // Covers the 8 rows including any padding in rowBytes. A byte holds the levels for three
    // frames, 40, 120 and 200; a fourth would be 280 and wrap to 24.
    std::fill_n(rgb.pixels, size_t{rgb.rowBytes} * 8, uint8_t(40 + 80 * f));
    avifImageRGBToYUV(image, &rgb);
    ok = avifEncoderAddImage(enc, image, durations_ms[f], AVIF_ADD_IMAGE_FLAG_NONE) == AVIF_RESULT_OK;
    avifRGBImageFreePixels(&rgb);
    avifImageDestroy(image);
  }
  avifRWData data = AVIF_DATA_EMPTY;
  if (ok && avifEncoderFinish(enc, &data) == AVIF_RESULT_OK)
    out.assign(reinterpret_cast<const char*>(data.data), data.size);
  avifRWDataFree(&data);
  avifEncoderDestroy(enc);
  return out;
}

TEST(AvifSequence, FramesTakeTheirOwnDurations) {
  if (!can_encode()) GTEST_SKIP() << "no AV1 encoder";
  // Three different durations, out of order, would expose a shared, averaged or sorted delay.
  const std::string seq = avif_sequence({40, 250, 120});
  auto a = decode_avif_sequence(seq);
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(a->has_value());
  const Animation& anim = **a;
  EXPECT_EQ(anim.width, 8u);
  EXPECT_EQ(anim.loop_count, 0u);
  ASSERT_EQ(anim.frames.size(), 3u);
  std::vector<uint32_t> delays;
  for (const auto& f : anim.frames) delays.push_back(f.delay_ms);
  EXPECT_EQ(delays, (std::vector<uint32_t>{40, 250, 120}));
  for (size_t f = 0; f < 3; ++f) {
    // The colour conversion and the encode may shift a flat level slightly, hence the tolerance of
    // 3.
    EXPECT_NEAR(anim.frames[f].pixels[0], 40 + 80 * f, 3) << f;
    EXPECT_EQ(anim.frames[f].pixels[3], 255) << f;
  }
  // Three 8 × 8 canvases are 768 bytes.
  auto capped = decode_avif_sequence_within(seq, 700);
  // At 256 bytes a canvas, 700 bytes has room for two frames but not three; the exact total of 768
  // is accepted.
  ASSERT_FALSE(capped.ok());
  EXPECT_EQ(capped.error().error.message, "this animation is too large to process");
  EXPECT_TRUE(decode_avif_sequence_within(seq, 768).ok());
  // One image, or bytes libavif cannot parse: no animation.
  for (const std::string& still : {test::make_avif(8, 8, 1, false), std::string("junk")}) {
    auto none = decode_avif_sequence(still);
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());
  }
}

// A candidate maker that answers the same list every time.
AvifCandidateMaker answering(std::vector<Candidate> list) {
  // The list is captured by value, so the maker stays valid after the argument is gone and gives
  // the same answer on repeated calls. Its inputs are ignored, which leaves the choice between
  // candidates and source copy to the driver alone.
  return [list](ImageEncodeOptions&, const RgbaImage&, const KeptMetadata&,
                const AvifTransform*) -> StopOr<std::vector<Candidate>> {
    return list;
  };
}

TEST(AvifDriver, SourceCopyAndFallbacks) {
  if (!can_encode()) GTEST_SKIP() << "no AV1 encoder";
  AvifTuning tuning;
  const RgbaImage photo = test::rgba8_image(48, 32, test::photo_like(48, 32));
  KeptMetadata with_exif;
  // One EXIF entry: the orientation tag 0x0112 as a single SHORT with value 1, upright. It gives
  // the file metadata to edit without turning the picture.
  with_exif.exif = test::tiff_le({{0x0112, 3, 1, 1}});
  auto source = encode_avif(photo, {80, 8, false, false}, with_exif, tuning);
  ASSERT_TRUE(source.ok());
  ASSERT_TRUE(facts(*source).exif);
  // A hundred bytes longer than the source and not an AVIF at all, yet scored 100: if the driver
  // picked it, the comparisons of size and pixels below would fail.
  const Candidate bigger{std::string(source->size() + 100, 'x'), 100.0, 70};

  // Unparsable and sequence files come back unchanged, whatever the candidates.
  for (const std::string& bytes : {std::string("not an avif"), test::make_avif(8, 8, 3, false)}) {
    auto o = test::encode_options(QualityGoal::target_score(85));
    auto r = compress_avif_with(o, bytes, answering({bigger}));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->bytes, bytes);
    EXPECT_EQ(r->score, 100.0);
    EXPECT_EQ(r->format, FileFormat::avif);
  }
  {  // keep: the source copy is a candidate and, smaller, wins.
    auto o = test::encode_options(QualityGoal::target_score(85));
    auto r = compress_avif_with(o, *source, answering({bigger}));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->bytes, *source);
  }
  // strip and noLocation with EXIF: the source with its metadata items edited, never a bigger
  // re-encode; for every goal.
  for (const QualityGoal goal : {QualityGoal::target_score(85), QualityGoal::lossless()}) {
    for (const MetadataPolicy policy : {MetadataPolicy::strip, MetadataPolicy::noLocation}) {
      auto o = test::encode_options(goal, policy);
      // The empty list shows that the edited source is enough by itself when no re-encode is
      // offered.
      for (const auto& list : {std::vector<Candidate>{bigger}, std::vector<Candidate>{}}) {
        auto r = compress_avif_with(o, *source, answering(list));
        ASSERT_TRUE(r.ok());
        EXPECT_LE(r->bytes.size(), source->size());
        EXPECT_EQ(r->score, 100.0);
        // The EXIF here holds no location, so noLocation keeps it and strip removes it.
        EXPECT_EQ(facts(r->bytes).exif, policy == MetadataPolicy::noLocation);
        auto got = decode_avif(r->bytes);
        ASSERT_TRUE(got.ok());
        // Editing metadata must leave the coded picture alone, so even the lossy source decodes to
        // the same pixels as before.
        EXPECT_TRUE(pixels_identical(*got, *decode_avif(*source)));
      }
    }
  }
  {  // Downscaled, the only candidate at 84.2 for 85: the lossless candidate joins and wins.
    // With half a point allowed, a goal of 85 accepts 84.5 and turns 84.2 down. The edge of 24
    // rules out the 48 × 32 source copy, so a lossless encode of the reduced picture has to step
    // in.
    auto o = test::encode_options(QualityGoal::target_score(85));
    o.max_edge = 24;
    auto r = compress_avif_with(o, *source, answering({Candidate{"small", 84.2, 60}}));
    ASSERT_TRUE(r.ok());
    // The fixed list costs no probe; the one counted is the lossless encode.
    EXPECT_EQ(o.probes, 1u);
    EXPECT_EQ(facts(r->bytes).format, AVIF_PIXEL_FORMAT_YUV444);
    EXPECT_EQ(decode_avif(r->bytes)->width, 24u);
    EXPECT_GT(r->score, 84.2);
    // At 84.5 the candidate passes: no lossless encode.
    o = test::encode_options(QualityGoal::target_score(85));
    o.max_edge = 24;
    r = compress_avif_with(o, *source, answering({Candidate{"small", 84.5, 60}}));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->bytes, "small");
    EXPECT_EQ(o.probes, 0u);
  }
  {  // Cancelled before the lossless fallback.
    auto o = test::encode_options(QualityGoal::target_score(85));
    o.max_edge = 24;
    int asked = 0;
    o.cancel = [&] { return ++asked > 0; };
    auto r = compress_avif_with(o, *source, answering({}));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is_cancelled());
  }
}

TEST(AvifDriver, KeepsRotationAndMirror) {
  if (!can_encode()) GTEST_SKIP() << "no AV1 encoder";
  AvifTuning tuning;
  const RgbaImage photo = test::rgba8_image(64, 48, test::photo_like(64, 48));
  const AvifTransform turned{.rotation = uint8_t{1}, .mirror = uint8_t{1}, .colour = {}};
  // Quality 98 leaves plenty to save at a goal of 75, which is why the result below can be
  // expected to differ from the source.
  auto source = encode_avif(photo, {98, 6, false, false}, {}, tuning, &turned);
  ASSERT_TRUE(source.ok());
  ASSERT_EQ(avif_transform(*source), turned);
  // An unset edge keeps the size and 32 halves the 64 × 48 picture; the transform has to survive
  // both routes.
  for (std::optional<uint32_t> edge : {std::optional<uint32_t>{}, std::optional<uint32_t>{32}}) {
    auto o = test::encode_options(QualityGoal::target_score(75));
    o.max_edge = edge;
    auto r = compress_avif(o, *source);
    ASSERT_TRUE(r.ok());
    EXPECT_NE(r->bytes, *source);
    EXPECT_EQ(avif_transform(r->bytes), turned);  // the stored pixels are re-encoded unturned
  }
  // Without boxes of its own, an encode takes them from the EXIF orientation it carries.
  KeptMetadata six;
  // Orientation 6 asks for a quarter turn for display, so boxes must appear; without EXIF none are
  // written.
  six.exif = test::tiff_le({{0x0112, 3, 1, 6}});
  auto from_exif = encode_avif(photo, {60, 8, false, false}, six, tuning);
  ASSERT_TRUE(from_exif.ok());
  EXPECT_TRUE(avif_transform(*from_exif).has_value());
  EXPECT_EQ(avif_transform(*encode_avif(photo, {60, 8, false, false}, {}, tuning)), std::nullopt);
}

TEST(AvifEncode, SignalsItsColour) {
  if (!can_encode()) GTEST_SKIP() << "no AV1 encoder";
  AvifTuning tuning;
  const RgbaImage photo = test::rgba8_image(48, 40, test::photo_like(48, 40));
  KeptMetadata with_icc;
  // Two hundred equal bytes are no real profile; the test asks only whether one is carried and how
  // that changes the signalled colour.
  with_icc.icc = std::string(200, 'p');
  // AvifColour holds the primaries and then the transfer function as CICP codes: 12 and 13 are the
  // P3 primaries with the sRGB curve, 9 and 16 BT.2020 with PQ.
  const AvifTransform p3{std::nullopt, std::nullopt, AvifColour{12, 13}};
  const AvifTransform pq_turned{uint8_t{1}, std::nullopt, AvifColour{9, 16}};
  struct Case {
    const char* name;
    uint32_t quality;
    const KeptMetadata& kept;
    const AvifTransform* transform;
    avifColorPrimaries primaries;
    avifTransferCharacteristics transfer;
    avifMatrixCoefficients matrix;
  };
  const KeptMetadata none;
  // Without a profile or source colour the file says sRGB. A profile alone leaves primaries and
  // transfer unspecified, so readers take the profile; a source colour is written even beside one.
  // The matrix depends on quality alone here: BT.601 below 100, identity at 100.
  const std::vector<Case> cases = {
      {"sRGB lossy", 60, none, nullptr, AVIF_COLOR_PRIMARIES_BT709, AVIF_TRANSFER_CHARACTERISTICS_SRGB,
       AVIF_MATRIX_COEFFICIENTS_BT601},
      {"sRGB lossless", 100, none, nullptr, AVIF_COLOR_PRIMARIES_BT709, AVIF_TRANSFER_CHARACTERISTICS_SRGB,
       AVIF_MATRIX_COEFFICIENTS_IDENTITY},
      {"a profile says it", 60, with_icc, nullptr, AVIF_COLOR_PRIMARIES_UNSPECIFIED,
       AVIF_TRANSFER_CHARACTERISTICS_UNSPECIFIED, AVIF_MATRIX_COEFFICIENTS_BT601},
      {"the source's colour", 60, none, &p3, avifColorPrimaries(12), AVIF_TRANSFER_CHARACTERISTICS_SRGB,
       AVIF_MATRIX_COEFFICIENTS_BT601},
      {"the source's colour beside a profile", 100, with_icc, &pq_turned, AVIF_COLOR_PRIMARIES_BT2020,
       avifTransferCharacteristics(16), AVIF_MATRIX_COEFFICIENTS_IDENTITY},
  };
  for (const Case& c : cases) {
    auto bytes = encode_avif(photo, {c.quality, 8, false, false}, c.kept, tuning, c.transform);
    ASSERT_TRUE(bytes.ok()) << c.name;
    const AvifFacts f = facts(*bytes);
    EXPECT_EQ(f.primaries, c.primaries) << c.name;
    EXPECT_EQ(f.transfer, c.transfer) << c.name;
    EXPECT_EQ(f.matrix, c.matrix) << c.name;
    EXPECT_EQ(f.icc, c.kept.icc.has_value()) << c.name;
    // What avif_transform reads back: a colour other than sRGB only.
    const std::optional<AvifTransform> back = avif_transform(*bytes);
    // The whole transform is compared, so a rotation or mirror that was never set must read back
    // as unset.
    if (c.transform) EXPECT_EQ(back, *c.transform) << c.name;
    else EXPECT_EQ(back, std::nullopt) << c.name;
  }
  // The matrix written is the one converted with: sRGB lossy encodes decode close to the source.
  auto lossy = encode_avif(photo, {95, 8, false, false}, {}, tuning);
  ASSERT_TRUE(lossy.ok());
  auto back = decode_avif(*lossy);
  ASSERT_TRUE(back.ok());
  const Bits8& a = *photo.bits8();
  const Bits8& b = *back->bits8();
  double error = 0;
  // Sums the absolute difference over each sample, alpha included; the mean must stay below 3 of
  // 255 levels. Converting with one matrix and signalling another would shift the colours and
  // raise it.
  for (size_t i = 0; i < a.size(); ++i) error += std::abs(int(a[i]) - int(b[i]));
  EXPECT_LT(error / double(a.size()), 3.0);
}

TEST(AvifDriver, KeepsTheSourcesColour) {
  if (!can_encode()) GTEST_SKIP() << "no AV1 encoder";
  AvifTuning tuning;
  const RgbaImage photo = test::rgba8_image(64, 48, test::photo_like(64, 48));
  const AvifTransform p3{std::nullopt, std::nullopt, AvifColour{12, 13}};
  // The cast gives both list entries one pointer type, without which the loop's list could not be
  // deduced; null is the sRGB case.
  for (const AvifTransform* source_colour : {&p3, static_cast<const AvifTransform*>(nullptr)}) {
    auto source = encode_avif(photo, {98, 6, false, false}, {}, tuning, source_colour);
    ASSERT_TRUE(source.ok());
    auto o = test::encode_options(QualityGoal::target_score(75));
    auto r = compress_avif(o, *source);
    ASSERT_TRUE(r.ok());
    // A source copy would carry the right colour trivially, so the test insists on a re-encode.
    ASSERT_NE(r->bytes, *source);
    const AvifFacts f = facts(r->bytes);
    EXPECT_EQ(f.primaries, source_colour ? avifColorPrimaries(12) : AVIF_COLOR_PRIMARIES_BT709);
    EXPECT_EQ(f.transfer, AVIF_TRANSFER_CHARACTERISTICS_SRGB);
  }
}

TEST(AvifDriver, SearchesTowardsTheGoal) {
  if (!can_encode()) GTEST_SKIP() << "no AV1 encoder";
  const RgbaImage photo = test::rgba8_image(64, 64, test::photo_like(64, 64));
  {
    // The search's winner at 4:4:4, then the best 4:2:0 from its quality.
    auto o = test::encode_options(QualityGoal::target_score(80));
    auto found = avif_candidates(o, photo, {});
    ASSERT_TRUE(found.ok());
    ASSERT_GE(found->size(), 1u);
    ASSERT_LE(found->size(), 2u);
    for (const Candidate& c : *found) {
      EXPECT_GE(c.score, 79.5);
      // Lossy candidates stay at quality 95 or below, so 100 remains the mark of lossless.
      EXPECT_LE(c.quality, 95u);
    }
    EXPECT_EQ(facts((*found)[0].bytes).format, AVIF_PIXEL_FORMAT_YUV444);
    if (found->size() == 2) EXPECT_EQ(facts((*found)[1].bytes).format, AVIF_PIXEL_FORMAT_YUV420);
    EXPECT_GE(o.probes, 3u);
  }
  {
    auto o = test::encode_options(QualityGoal::lossless());
    auto found = avif_candidates(o, photo, {});
    ASSERT_TRUE(found.ok());
    // A lossless goal needs no search: one encode at quality 100 is the whole list.
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ((*found)[0].score, 100.0);
    EXPECT_EQ((*found)[0].quality, 100u);
  }
  {  // The driver on a real file; the output decodes.
    AvifTuning tuning;
    auto source = encode_avif(photo, {95, 6, false, false}, {}, tuning);
    auto o = test::encode_options(QualityGoal::target_score(75));
    auto r = compress_avif(o, *source);
    ASSERT_TRUE(r.ok());
    // Never larger than the source, because the source copy competes as well.
    EXPECT_LE(r->bytes.size(), source->size());
    EXPECT_TRUE(decode_avif(r->bytes).ok());
  }
}

TEST(AvifSequence, BecomesAnimatedWebpWithItsDurations) {
  if (!can_encode()) GTEST_SKIP() << "no AV1 encoder";
  test::QueueFixture fx;
  const fs::path path = fx.dir / "in.avif", tmp = fx.dir / ".out.tmp", scratch = fx.dir / "scratch";
  test::write_file(path, avif_sequence({40, 250, 120}));
  Item item;
  item.id = "i1";
  item.path = path.string();
  item.format = FileFormat::avif;
  item.info.animated = true;
  Plan plan;
  plan.target_format = FileFormat::webp;
  plan.target_ext = "webp";
  Recipe recipe;
  // Lossless WebP adds no error of its own, so the tolerance of 3 below covers the AVIF encode
  // alone.
  recipe.quality.mode = QualityMode::lossless;
  CancelToken cancel;
  ProgressReporter progress{fx.queue, "i1", std::chrono::steady_clock::now()};
  const ToolContext tools = tool_context_new(EngineLocator{}, fx.roots);
  ImageEngine engine;
  const EngineOutcome out =
      engine.compress(JobContext{item, plan, recipe, tmp, scratch, cancel, progress, *fx.roots, tools});
  ASSERT_TRUE(std::holds_alternative<EngineDone>(out));
  auto a = decode_webp_animation(test::read_file(tmp));
  ASSERT_TRUE(a.ok());
  ASSERT_EQ(a->frames.size(), 3u);
  std::vector<uint32_t> delays;
  for (const auto& f : a->frames) delays.push_back(f.delay_ms);
  EXPECT_EQ(delays, (std::vector<uint32_t>{40, 250, 120}));
  for (size_t f = 0; f < 3; ++f) EXPECT_NEAR(a->frames[f].pixels[0], 40 + 80 * f, 3) << f;
}

TEST(AvifStill, ConversionWritesAvif) {
  if (!can_encode()) GTEST_SKIP() << "no AV1 encoder";
  const std::string png = test::rgba_png(40, 30, test::photo_like(40, 30, true));
  for (QualityGoal goal : {QualityGoal::target_score(85), QualityGoal::lossless()}) {
    auto o = test::encode_options(goal);
    auto r = still_conversion(built_in_image_codecs(), o, png, FileFormat::png, FileFormat::avif);
    ASSERT_TRUE(r.ok()) << r.error().error.message;
    EXPECT_EQ(r->format, FileFormat::avif);
    auto back = decode_avif(r->bytes);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->width, 40u);
    if (goal.mode == QualityGoal::Mode::lossless) {
      EXPECT_EQ(r->score, 100.0);
      EXPECT_TRUE(pixels_identical(*back, decode_still(png, false)->image));
    } else {
      EXPECT_GE(r->score, 84.5);
    }
  }
}

// Antialiased text of 600 near-grey colours: few colours, yet not judged graphics.
RgbaImage antialiased_text(uint32_t w, uint32_t h) {
  std::vector<uint8_t> px(size_t{w} * h * 4);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      // Each block of 3 × 5 pixels shares one k from 0 to 599.
      const uint32_t k = ((x / 3) * 31 + (y / 5) * 17) % 600;
      uint8_t* p = &px[(size_t{y} * w + x) * 4];
      // k % 200 picks the base level and k / 200 a tint of 0 to 2: k = 450 gives red 70, green 72
      // and blue 74. The largest value is 219 + 4 = 223, so no byte wraps.
      p[0] = uint8_t(20 + k % 200), p[1] = uint8_t(p[0] + k / 200), p[2] = uint8_t(p[0] + 2 * (k / 200));
      p[3] = 255;
    }
  return test::rgba8_image(w, h, std::move(px));
}

// Pictures judged graphics, and lossless sources drawn with few colours, get the lossless encode
// (with the screen-content tools) next to the lossy search; the smaller passing one is kept.
// The screen-content tools go to lossy encodes of pictures whose blocks mostly hold few colours.
TEST(AvifDriver, FewColoursPerBlock) {
  const RgbaImage graphic = test::rgba8_image(96, 96, test::blocky_graphic(96, 96));
  const RgbaImage photo = test::rgba8_image(96, 96, test::photo_like(96, 96));
  std::vector<uint8_t> dithered(96 * 96 * 4, 255);  // a flat colour, each sample off by 0 to 3
  // Skips alpha and puts the samples at 60 to 63. Nearly flat to the eye, a block can still hold
  // many different colours, so it is not judged to have few.
  for (size_t i = 0; i < dithered.size(); ++i)
    if (i % 4 != 3) dithered[i] = uint8_t(60 + (i * 2654435761u >> 13) % 4);
  // A width of 15 holds no whole block, so the answer is false although the picture is one flat
  // colour. Sixteen-bit samples have to give the same answer as the 8-bit picture they were
  // widened from.
  const struct Case {
    const char* name;
    RgbaImage image;
    bool expected;
  } cases[] = {
      {"blocky graphic", graphic, true},
      {"photo", photo, false},
      {"dithered flat colour", test::rgba8_image(96, 96, dithered), false},
      {"one flat colour", test::rgba8_image(40, 40, std::vector<uint8_t>(40 * 40 * 4, 200)), true},
      {"smaller than a block", test::rgba8_image(15, 40, std::vector<uint8_t>(15 * 40 * 4, 200)), false},
      {"16-bit graphic", RgbaImage{to_rgba16(graphic), 96, 96, false}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(few_colours_per_block(c.image), c.expected) << c.name;
}

TEST(AvifStill, DrawnPicturesGetTheLosslessCandidate) {
  if (!can_encode()) GTEST_SKIP() << "no AV1 encoder";
  const RgbaImage graphic = test::rgba8_image(96, 96, test::blocky_graphic(96, 96));
  const RgbaImage text = antialiased_text(96, 96);
  const RgbaImage photo = test::rgba8_image(64, 64, test::photo_like(64, 64));
  ASSERT_TRUE(looks_like_graphics(graphic));
  // The text must not pass as graphics, or the source format would no longer decide the cases
  // below.
  ASSERT_FALSE(looks_like_graphics(text));
  struct Case {
    const char* name;
    const RgbaImage* image;
    FileFormat source;
    bool lossless;
  } cases[] = {{"graphic from a JPEG", &graphic, FileFormat::jpeg, true},
               {"text from a PNG", &text, FileFormat::png, true},
               {"text from a GIF", &text, FileFormat::gif, true},
               {"text from a JPEG", &text, FileFormat::jpeg, false},
               {"photo from a PNG", &photo, FileFormat::png, false}};
  for (const Case& c : cases) {
    auto o = test::encode_options(QualityGoal::target_score(85));
    const KeptMetadata kept;
    // Takes the maker registered for AVIF directly, so the candidates can be seen before
    // still_conversion picks among them.
    auto made = built_in_image_codecs().still.at(FileFormat::avif)(o, StillInput{*c.image, kept, "", c.source});
    ASSERT_TRUE(made.ok()) << c.name;
    ASSERT_FALSE(made->empty()) << c.name;
    const Candidate& first = made->front();
    // The lossless candidate comes first when there is one, and quality 100 marks it.
    EXPECT_EQ(first.quality == 100, c.lossless) << c.name;
    if (!c.lossless) continue;
    EXPECT_EQ(first.score, 100.0) << c.name;
    auto back = decode_avif(first.bytes);
    ASSERT_TRUE(back.ok()) << c.name;
    EXPECT_TRUE(pixels_identical(*back, *c.image)) << c.name;
  }
  // The screen-content tools make the blocky drawing far smaller than the plain lossless encode.
  AvifTuning tuning;
  AvifSettings plain{100, 6};
  // A copy with one switch changed, so any difference in size comes from that switch.
  AvifSettings screen = plain;
  screen.screen_content = true;
  const auto plain_bytes = encode_avif(graphic, plain, {}, tuning);
  const auto screen_bytes = encode_avif(graphic, screen, {}, tuning);
  ASSERT_TRUE(plain_bytes.ok() && screen_bytes.ok());
  EXPECT_LT(screen_bytes->size(), plain_bytes->size());
  EXPECT_TRUE(pixels_identical(*decode_avif(*screen_bytes), graphic));
  // Lossy encodes take the tools too, and fewer bytes for them at the same quantiser.
  for (const uint32_t quality : {40u, 70u}) {
    plain.quality = screen.quality = quality;
    const auto plain_lossy = encode_avif(graphic, plain, {}, tuning);
    const auto screen_lossy = encode_avif(graphic, screen, {}, tuning);
    ASSERT_TRUE(plain_lossy.ok() && screen_lossy.ok());
    EXPECT_LT(screen_lossy->size(), plain_lossy->size()) << quality;
    EXPECT_TRUE(decode_avif(*screen_lossy).ok()) << quality;
  }
  const std::string png = test::rgba_png(96, 96, *graphic.bits8());
  auto o = test::encode_options(QualityGoal::target_score(85));
  auto r = still_conversion(built_in_image_codecs(), o, png, FileFormat::png, FileFormat::avif);
  // The conversion keeps the smaller of the exact pixels and the lossy encode that passes.
  ASSERT_TRUE(r.ok());
  EXPECT_GE(r->score, 85.0);
  // The lossless candidate sets the upper bound: a lossy encode is kept only if it is smaller
  // still.
  EXPECT_LE(r->bytes.size(), screen_bytes->size());
  auto back = decode_avif(r->bytes);
  ASSERT_TRUE(back.ok());
  // Checked both ways: a score of 100 requires exact pixels, and exact pixels require a score of
  // 100.
  EXPECT_EQ(pixels_identical(*back, graphic), r->score == 100.0);
}

}  // namespace
}  // namespace qm
