// The HEIC path: the writer, the candidate search, the item editor of the source copy and the
// driver. Skipped where libheif has no HEVC encoder.
#include <gtest/gtest.h>
#include <libheif/heif.h>

#include <memory>

#include "engine/image/heic/heic_driver.h"
#include "engine/image/heic/heif_item_editor.h"
#include "engine/image/still_decode.h"
#include "engine/image/still_write.h"
#include "engine/image/quality_search.h"
#include "support/encode_options.h"
#include "support/metadata_bytes.h"
#include "support/png_images.h"
#include "imagesource/image_source.h"
#include "imagesource/image_writer.h"
#include "imagesource/raster/orientation.h"

namespace qm {
namespace {

using test::le16;
using test::le32;

// GTEST_SKIP returns from the function it stands in, so this has to be a macro used directly in
// the test body. Inside a helper function it would leave just the helper, and the test would run
// on without an encoder.
#define SKIP_WITHOUT_HEVC() \
  if (!heic_encoder_available()) GTEST_SKIP() << "libheif has no HEVC encoder here"

RgbaImage photo_like_image(uint32_t w, uint32_t h) {
  return RgbaImage{test::photo_like(w, h), w, h, false};
}

// EXIF with an Orientation and a GPS directory holding GPSLatitudeRef "N".
std::string exif_with_gps(uint16_t orientation) {
  // The tail is a complete TIFF directory by itself: an entry count of 1, one 12-byte entry, then
  // a zero link meaning that no directory follows.
  std::string tail;
  le16(tail, 1);
  le16(tail, 1);  // GPSLatitudeRef
  le16(tail, 2);  // ASCII
  le32(tail, 2);
  // The count of 2 covers the letter and its closing NUL. A value of up to four bytes sits inside
  // the entry, padded to four, and the explicit length keeps the string constructor from stopping
  // at the first NUL.
  tail += std::string("N\0\0\0", 4);
  le32(tail, 0);
  // Tag 0x8825 holds the offset of the GPS directory from the start of the TIFF header: 8 bytes of
  // header, 2 of entry count, 2 entries of 12 bytes and 4 for the next link give 38, where the
  // tail begins. One more entry in this list would move the tail by 12, so the sum has to change
  // with the list.
  return test::tiff_le({{0x0112, 3, 1, orientation}, {0x8825, 4, 1, 8 + 2 + 24 + 4}}, tail);
}

// A location attribute next to a harmless one lets a test tell removing the location from dropping
// the whole block.
const std::string kXmpWithGps =
    "<x:xmpmeta><rdf:Description exif:GPSLatitude=\"51,30N\" tiff:Make=\"Cam\"/></x:xmpmeta>";

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. When encoding
// fails the failure is recorded and an empty string comes back, so the calling test goes on with
// empty bytes.
std::string heic_file(const RgbaImage& image, uint16_t orientation, std::optional<std::string> exif,
                      std::optional<std::string> xmp, int quality = 50) {
  // The last field asks for GPS removal; false leaves the location in the file, which the source
  // copy tests need as their starting point.
  MetadataCarry carry{std::move(exif), std::move(xmp), std::nullopt, std::nullopt, false};
  auto bytes = encode_heic(image, std::nullopt, quality, orientation, carry);
  EXPECT_TRUE(bytes.ok()) << (bytes.ok() ? "" : bytes.error().message);
  return bytes.ok() ? *bytes : std::string();
}

TEST(HeicPath, WriterOrientationQualityAndMetadata) {
  SKIP_WITHOUT_HEVC();
  // Unequal sides make a quarter turn visible in the size: orientation 6 has to come out as 24 by
  // 48.
  const RgbaImage image = photo_like_image(48, 24);
  // The picture is stored upright: 0 reads as 1, 9 as 8. A flat-bottomed gradient tells the
  // turns apart; quality 100 keeps it close.
  struct Case {
    uint16_t given, applied;
  } cases[] = {{0, 1}, {1, 1}, {3, 3}, {6, 6}, {9, 8}};
  for (const Case& c : cases) {
    auto bytes = encode_heic(image, std::nullopt, 100, c.given, std::nullopt);
    ASSERT_TRUE(bytes.ok());
    auto decoded = decode_still(*bytes, false);
    ASSERT_TRUE(decoded.ok()) << decoded.error().message;
    // The turn is already in the pixels, so the file must read as upright; a 6 reported here would
    // make a viewer turn the picture a second time.
    EXPECT_EQ(decoded->orientation, 1) << c.given;
    const RgbaImage expected = orient_upright(image, c.applied);
    ASSERT_EQ(decoded->image.width, expected.width) << c.given;
    ASSERT_EQ(decoded->image.height, expected.height) << c.given;
    auto score = compare_images(prepare_reference(expected), decoded->image, never_cancelled);
    EXPECT_GT(*score, 80.0) << c.given;
  }
  // Quality is clamped to 0..100.
  auto size_at = [&](int q) { return encode_heic(image, std::nullopt, q, 1, std::nullopt)->size(); };
  // Quality is the one argument that differs between these calls, so equal byte counts show that
  // 130 was handled like 100 and -5 like 0.
  EXPECT_EQ(size_at(130), size_at(100));
  EXPECT_EQ(size_at(-5), size_at(0));

  // Carried blocks arrive, GPS removed when asked; the profile only when it describes RGB.
  MetadataCarry carry{exif_with_gps(1), kXmpWithGps, std::nullopt, std::nullopt, true};
  auto with = encode_heic(image, srgb_icc_profile(), 60, 1, carry);
  ASSERT_TRUE(with.ok());
  const ImageMetadata m = read_image_metadata(FileFormat::heic, *with);
  ASSERT_TRUE(m.exif && m.xmp && m.icc);
  EXPECT_FALSE(exif_has_gps(*m.exif));
  EXPECT_EQ(m.xmp->find("exif:GPS"), std::string::npos);
  EXPECT_EQ(*m.icc, *srgb_icc_profile());
}

TEST(HeicPath, SixteenBitAndAlphaRoundTrip) {
  SKIP_WITHOUT_HEVC();
  RgbaImage image{test::photo_like(32, 32, true), 32, 32, false};
  image.pixels = to_rgba16(image);
  auto bytes = encode_heic(image, std::nullopt, 90, 1, std::nullopt);
  ASSERT_TRUE(bytes.ok());
  auto decoded = decode_still(*bytes, false);
  ASSERT_TRUE(decoded.ok());
  auto source = image_source_from_bytes(*bytes);
  ASSERT_TRUE(source);
  // Sixteen-bit samples are expected to land in a 10-bit file; a depth of 8 would mean that the
  // extra precision was lost on the way to the encoder.
  EXPECT_EQ(source->properties(0)->depth, 10u);
  EXPECT_TRUE(source->properties(0)->has_alpha);
}

TEST(HeicPath, CandidatesByGoal) {
  SKIP_WITHOUT_HEVC();
  const RgbaImage image = photo_like_image(64, 64);
  auto lossless = test::encode_options(QualityGoal::lossless());
  auto one = heic_candidates(lossless, image, std::nullopt, 1, std::nullopt);
  ASSERT_TRUE(one.ok());
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].quality, 100u);
  // The lossless goal gives the top quality setting here, not a promise of exact pixels, so the
  // score is not required to be 100.
  EXPECT_GT((*one)[0].score, 50.0);

  auto score = test::encode_options(QualityGoal::target_score(80));
  auto found = heic_candidates(score, image, std::nullopt, 1, std::nullopt);
  ASSERT_TRUE(found.ok());
  ASSERT_EQ(found->size(), 1u);
  // Half a point under the goal still counts as reaching it, the same margin that the fallback
  // rule below applies (84.5 passes for 85).
  EXPECT_GE((*found)[0].score, 79.5);
  EXPECT_LE((*found)[0].quality, 95u);
  EXPECT_GE((*found)[0].quality, 20u);
}

TEST(HeicPath, FullChromaWhenSubsampledCannotReachTheGoal) {
  SKIP_WITHOUT_HEVC();
  // 4:2:0 stays far under 75 on the saturated patch at any quality; 4:4:4 reaches it.
  const RgbaImage image = test::photo_with_saturated_patch();
  auto options = test::encode_options(QualityGoal::target_score(75));
  auto found = heic_candidates(options, image, std::nullopt, 1, std::nullopt);
  ASSERT_TRUE(found.ok());
  ASSERT_EQ(found->size(), 1u);
  EXPECT_GE((*found)[0].score, 74.5);
  auto top = heic_top_quality(options, image, std::nullopt, 1, std::nullopt);
  ASSERT_TRUE(top.ok());
  // Since subsampled chroma cannot even reach 75 on this picture, a score of 85 shows that full
  // chroma was used. The fallback below is held to the same bar.
  EXPECT_GE(top->score, 85.0);
  const KeptMetadata none;
  const StillInput input{image, none, "", FileFormat::png};
  auto fallback = heic_still_fallback(options, input);
  ASSERT_TRUE(fallback.ok());
  EXPECT_GE(fallback->score, 85.0);
}

// The rule compares scores with the goal and encodes nothing, so this test needs no skip. With a
// score goal, an empty list or a best score more than half a point short asks for the fallback.
// With a byte goal a score of 10 is accepted, because size was what was asked for, and just the
// empty list triggers it.
TEST(HeicPath, TopQualityFallbackRule) {
  struct Case {
    QualityGoal goal;
    std::vector<double> scores;
    bool fallback;
  } cases[] = {
      {QualityGoal::target_score(85), {84.4}, true},
      {QualityGoal::target_score(85), {84.5}, false},
      {QualityGoal::target_score(85), {}, true},
      {QualityGoal::max_bytes(1000), {10.0}, false},
      {QualityGoal::max_bytes(1000), {}, true},
  };
  for (const Case& c : cases) {
    std::vector<Candidate> candidates;
    for (double s : c.scores) candidates.push_back(Candidate{"x", s, 50});
    EXPECT_EQ(needs_top_quality_fallback(test::encode_options(c.goal), candidates), c.fallback);
  }
}

TEST(HeicPath, SourceCopyByPolicy) {
  SKIP_WITHOUT_HEVC();
  const RgbaImage image = photo_like_image(40, 24);
  const std::string plain = heic_file(image, 1, exif_with_gps(1), kXmpWithGps);
  // The writer is told orientation 1, so the pixels are not turned, while the EXIF block handed
  // over says 6.
  const std::string turned = heic_file(image, 1, exif_with_gps(6), kXmpWithGps);
  const auto pixels_of = [](const std::string& b) { return decode_still(b, false)->image; };

  // keep: the source itself.
  EXPECT_EQ(heic_source_copy(plain, MetadataPolicy::keep, 1), plain);

  // noLocation: same length, GPS gone from both blocks, pixels untouched.
  auto no_location = heic_source_copy(plain, MetadataPolicy::noLocation, 1);
  ASSERT_TRUE(no_location);
  // HEIF locates its items by offsets stored in the file, so an edit that keeps the length leaves
  // the positions of the coded picture valid.
  EXPECT_EQ(no_location->size(), plain.size());
  ImageMetadata m = read_image_metadata(FileFormat::heic, *no_location);
  ASSERT_TRUE(m.exif && m.xmp);
  EXPECT_FALSE(exif_has_gps(*m.exif));
  EXPECT_EQ(m.xmp->find("exif:GPS"), std::string::npos);
  EXPECT_NE(m.xmp->find("tiff:Make"), std::string::npos);
  EXPECT_TRUE(pixels_identical(pixels_of(*no_location), pixels_of(plain)));

  // noLocation whose XMP keeps "exif:GPS" after the cut: no copy.
  const std::string stubborn = heic_file(image, 1, exif_with_gps(1), "<a>see exif:GPS docs</a>");
  // The name sits in element text here, not in an attribute. Getting nothing back tells the caller
  // that the source cannot be offered under this policy.
  EXPECT_FALSE(heic_source_copy(stubborn, MetadataPolicy::noLocation, 1));

  // strip at orientation 6: an Exif item with only Orientation 6, no XMP, and smaller.
  auto stripped = heic_source_copy(turned, MetadataPolicy::strip, 6);
  ASSERT_TRUE(stripped);
  m = read_image_metadata(FileFormat::heic, *stripped);
  EXPECT_FALSE(m.xmp);
  ASSERT_TRUE(m.exif);
  EXPECT_TRUE(exif_orientation_only(*m.exif));
  EXPECT_EQ(exif_orientation(*m.exif), 6);
  EXPECT_LT(stripped->size(), turned.size());
  EXPECT_TRUE(pixels_identical(pixels_of(*stripped), pixels_of(turned)));
  // Searches the raw bytes, not the parsed metadata: the old XMP has to be gone from the file, not
  // just unlinked from its item table.
  EXPECT_EQ(stripped->find("exif:GPS"), std::string::npos);

  // strip upright: neither block is left.
  auto bare = heic_source_copy(plain, MetadataPolicy::strip, 1);
  ASSERT_TRUE(bare);
  m = read_image_metadata(FileFormat::heic, *bare);
  EXPECT_FALSE(m.exif);
  EXPECT_FALSE(m.xmp);
  EXPECT_TRUE(pixels_identical(pixels_of(*bare), pixels_of(plain)));
}

TEST(HeicPath, ItemEditorRefusesWhatItCannotRead) {
  // The third case is a bare box header: a big-endian size of 8, which covers the header alone,
  // and the type "meta". The length is given because the string starts with NUL bytes, and the hex
  // escape ends at the "m", which is no hex digit.
  const std::string cases[] = {"", "not a heif file", std::string("\0\0\0\x08meta", 8)};
  for (const std::string& c : cases) {
    EXPECT_FALSE(edit_heif_metadata_items(c, HeifItemEdit::strip, 1));
    EXPECT_FALSE(edit_heif_metadata_items(c, HeifItemEdit::no_location, 1));
  }
}

TEST(HeicPath, DriverKeepsOffersAndDownscales) {
  SKIP_WITHOUT_HEVC();
  const RgbaImage image = photo_like_image(64, 48);
  const std::string source = heic_file(image, 1, std::nullopt, std::nullopt, 30);

  // A ceiling at the source's own size: the source copy (score 100) is the best under it.
  auto keep = test::encode_options(QualityGoal::max_bytes(source.size()));
  auto kept = compress_heic(keep, source);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->bytes, source);
  EXPECT_EQ(kept->format, FileFormat::heic);

  // Downscaled: never the source, and the output has the fitted size.
  auto small = test::encode_options(QualityGoal::target_score(80));
  small.max_edge = 32;
  auto fitted = compress_heic(small, source);
  ASSERT_TRUE(fitted.ok());
  EXPECT_NE(fitted->bytes, source);
  auto decoded = decode_still(fitted->bytes, false);
  ASSERT_TRUE(decoded.ok());
  // The long edge goes from 64 to 32, and 48 is halved with it to 24.
  EXPECT_EQ(decoded->image.width, 32u);
  EXPECT_EQ(decoded->image.height, 24u);
}

TEST(HeicPath, TwoImagesComeBackUnchanged) {
  SKIP_WITHOUT_HEVC();
  const RgbaImage image = photo_like_image(32, 32);
  // The context is owned by the pointer, so an ASSERT that returns early still frees it.
  std::unique_ptr<heif_context, void (*)(heif_context*)> ctx(heif_context_alloc(), heif_context_free);
  heif_encoder* encoder = nullptr;
  ASSERT_EQ(heif_context_get_encoder_for_format(ctx.get(), heif_compression_HEVC, &encoder).code, heif_error_Ok);
  for (int i = 0; i < 2; ++i) {
    heif_image* img = nullptr;
    heif_image_create(32, 32, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &img);
    heif_image_add_plane(img, heif_channel_interleaved, 32, 32, 8);
    int stride = 0;
    uint8_t* plane = heif_image_get_plane(img, heif_channel_interleaved, &stride);
    // Rows may be padded, so a row starts at y times the stride, not at y times 96. The term with
    // i makes the two pictures differ, and sums above 255 wrap: 190 + 31 + 40 = 261 is stored as
    // 5.
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 32 * 3; ++x) plane[y * stride + x] = static_cast<uint8_t>(x * 2 + y + i * 40);
    ASSERT_EQ(heif_context_encode_image(ctx.get(), img, encoder, nullptr, nullptr).code, heif_error_Ok);
    heif_image_release(img);
  }
  heif_encoder_release(encoder);
  std::string bytes;
  // The callback is a plain C function pointer, so the lambda cannot capture; the target string
  // travels through the user pointer given to heif_context_write.
  heif_writer writer{1, [](heif_context*, const void* d, size_t n, void* u) {
                       static_cast<std::string*>(u)->append(static_cast<const char*>(d), n);
                       return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
                     }};
  ASSERT_EQ(heif_context_write(ctx.get(), &writer, &bytes).code, heif_error_Ok);
  auto options = test::encode_options(QualityGoal::target_score(85));
  auto result = compress_heic(options, bytes);
  ASSERT_TRUE(result.ok());
  // Encoding one picture would lose the other, so the source has to come back byte for byte with a
  // score of 100, although the goal was 85.
  EXPECT_EQ(result->bytes, bytes);
  EXPECT_EQ(result->score, 100.0);
  (void)image;
}

}  // namespace
}  // namespace qm
