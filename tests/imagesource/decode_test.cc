#include <gtest/gtest.h>

#include "imagesource/fixtures.h"
#include "imagesource/image_source.h"
#include "support/temp_dir.h"

namespace qm {
namespace {

DecodedFrame decode(const std::string& bytes, size_t index = 0) {
  auto source = open_image_source(bytes);
  EXPECT_TRUE(source.ok()) << source.error().message;
  if (!source.ok()) return {};
  auto frame = decode_frame(*source, index);
  EXPECT_TRUE(frame.ok()) << frame.error().message;
  if (!frame.ok()) return {};
  return std::move(frame).value();
}

std::vector<int> pixel8(const DecodedFrame& f, uint32_t x, uint32_t y) {
  const size_t i = (size_t{y} * f.width + x) * 4;
  return {f.pixels8[i], f.pixels8[i + 1], f.pixels8[i + 2], f.pixels8[i + 3]};
}

TEST(DecodeFrame, PngLayouts) {
  const DecodedFrame rgba = decode(test::make_png(3, 4, PNG_FORMAT_RGBA));
  ASSERT_EQ(rgba.pixels8.size(), 3u * 4 * 4);
  EXPECT_EQ(pixel8(rgba, 1, 0), (std::vector<int>{28, 35, 42, 49}));  // bytes written as i × 7
  EXPECT_FALSE(rgba.grey);

  const DecodedFrame palette = decode(test::make_png(2, 1, PNG_FORMAT_RGBA_COLORMAP));
  EXPECT_EQ(pixel8(palette, 0, 0), (std::vector<int>{255, 0, 0, 255}));
  EXPECT_EQ(pixel8(palette, 1, 0), (std::vector<int>{0, 0, 255, 0}));  // tRNS made alpha

  const DecodedFrame grey16 = decode(test::make_png(2, 2, PNG_FORMAT_LINEAR_Y));
  ASSERT_TRUE(grey16.sixteen_bit);
  ASSERT_EQ(grey16.pixels16.size(), 16u);
  EXPECT_TRUE(grey16.grey);
  EXPECT_EQ(grey16.pixels16[0], grey16.pixels16[2]);
  EXPECT_EQ(grey16.pixels16[3], 65535);  // no alpha in the file: full alpha
}

TEST(DecodeFrame, JpegWebpTiff) {
  const DecodedFrame jpeg = decode(test::make_jpeg(33, 17));
  EXPECT_EQ(jpeg.width, 33u);
  EXPECT_EQ(jpeg.height, 17u);
  EXPECT_EQ(pixel8(jpeg, 32, 16)[3], 255);

  const DecodedFrame webp = decode(test::make_webp(5, 3, true, true));
  ASSERT_EQ(webp.width, 5u);
  EXPECT_EQ(pixel8(webp, 1, 0), (std::vector<int>{4, 5, 6, 1}));  // lossless: exact

  const DecodedFrame third = decode(test::make_animated_webp(4, 6, 3), 2);
  EXPECT_EQ(third.width, 4u);
  EXPECT_EQ(third.height, 6u);

  test::TempDir dir;
  test::write_tiff((dir / "a.tif").string(), 7, 3, 2, true);
  const DecodedFrame tiff = decode(test::read_file(dir / "a.tif"), 1);
  ASSERT_EQ(tiff.width, 7u);
  const auto px = pixel8(tiff, 6, 2);
  EXPECT_EQ(px[3], 0x80);
  EXPECT_NEAR(px[0], 0x80, 1);  // straight alpha again after libtiff's premultiplication
}

TEST(DecodeFrame, HeicWithAlpha) {
  const std::string heic = test::make_heic_with_alpha(64, 32);
  if (heic.empty()) GTEST_SKIP() << "libheif has no HEVC encoder here";
  const DecodedFrame f = decode(heic);
  ASSERT_EQ(f.width, 64u);
  ASSERT_EQ(f.height, 32u);
  EXPECT_LT(pixel8(f, 2, 10)[3], 16);   // left half transparent
  EXPECT_GT(pixel8(f, 60, 10)[3], 240);  // right half opaque
}

TEST(DecodeFrame, RefusalsAreCodedErrors) {
  auto ico = open_image_source(std::string("\0\0\1\0\1\0\x10\x10\0\0\1\0\x20\0\x30\0\0\0\x16\0\0\0", 22) +
                               test::make_png(16, 16, PNG_FORMAT_RGBA));
  ASSERT_TRUE(ico.ok()) << ico.error().message;
  auto none = decode_frame(*ico, 0);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().code, "unsupported");

  auto png = open_image_source(test::make_png(100, 100, PNG_FORMAT_RGBA));
  ASSERT_TRUE(png.ok());
  EXPECT_FALSE(decode_frame(*png, 1).ok());
  SourceLimits tight;
  tight.max_memory = 100 * 100 * 4 - 1;
  auto big = decode_frame(*png, 0, tight);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().code, "unsupported");

  std::string broken = test::make_png(64, 64, PNG_FORMAT_RGB);
  broken.resize(broken.size() - 40);  // the image data is cut short
  auto cut = open_image_source(broken);
  ASSERT_TRUE(cut.ok());
  auto failed = decode_frame(*cut, 0);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code, "engine_failed");
  EXPECT_EQ(failed.error().message.rfind("png: ", 0), 0u);

  std::string jpeg = test::make_jpeg(200, 200, {}, true);
  jpeg.resize(jpeg.size() / 2);
  auto half = open_image_source(jpeg);
  ASSERT_TRUE(half.ok());
  EXPECT_TRUE(decode_frame(*half, 0).ok());  // libjpeg fills a cut-short scan (a warning only)
}

}  // namespace
}  // namespace qm
