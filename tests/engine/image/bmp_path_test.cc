// The BMP driver: the source comes back unchanged unless a smaller maximum edge downscales it.
#include <gtest/gtest.h>

#include "engine/image/bmp/bmp_driver.h"
#include "engine/image/still_decode.h"
#include "imagesource/bmp_writer.h"

namespace qm {
namespace {

// A 40 × 20 bitmap, left half opaque red, right half half-transparent blue.
std::string two_halves() {
  DecodedFrame f;
  f.width = 40;
  f.height = 20;
  f.pixels8.resize(40 * 20 * 4);
  for (uint32_t y = 0; y < 20; ++y)
    for (uint32_t x = 0; x < 40; ++x) {
      uint8_t* p = f.pixels8.data() + (size_t{y} * 40 + x) * 4;
      const bool left = x < 20;
      // Columns 0 to 19 are red and 20 to 39 blue, so halving the width puts the seam at output
      // column 10.
      p[0] = left ? 255 : 0, p[1] = 0, p[2] = left ? 0 : 255, p[3] = left ? 255 : 128;
    }
  return *imgsrc::encode_bmp(f);
}

TEST(CompressBmp, KeepsTheBytesUnlessDownscaled) {
  const std::string bmp = two_halves();
  // None of these edges is below the longer side: no limit, exactly 40, and far above it. The 40
  // case pins the boundary, where an equal edge must not cause a re-encode.
  for (std::optional<uint32_t> edge : {std::optional<uint32_t>{}, std::optional<uint32_t>{40},
                                       std::optional<uint32_t>{5000}}) {
    ImageEncodeOptions options;
    options.max_edge = edge;
    auto r = compress_bmp(options, bmp);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->bytes, bmp) << edge.value_or(0);
    EXPECT_EQ(r->score, 100.0);
    EXPECT_EQ(r->format, FileFormat::bmp);
  }
  // Without a maximum edge the bytes are not even read.
  ImageEncodeOptions none;
  auto junk = compress_bmp(none, "BM not a bitmap");
  ASSERT_TRUE(junk.ok());
  EXPECT_EQ(junk->bytes, "BM not a bitmap");
  // With a limit set the source has to be read to learn its size, so the same junk now fails.
  none.max_edge = 10;
  auto bad = compress_bmp(none, "BM not a bitmap");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().error.code, ErrorCode::engine_failed);
}

TEST(CompressBmp, DownscalesWithAlpha) {
  ImageEncodeOptions options;
  options.max_edge = 20;
  auto r = compress_bmp(options, two_halves());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->score, 100.0);
  EXPECT_EQ(r->format, FileFormat::bmp);
  EXPECT_TRUE(r->notes.empty() && !r->extension);
  auto back = decode_still(r->bytes, false);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->image.width, 20u);
  EXPECT_EQ(back->image.height, 10u);
  const Bits8& px = *back->image.bits8();
  // Byte offsets of pixels (2, 5) and (17, 5) in the 20 × 10 result, 408 and 468. Both lie clear
  // of the seam, where resampling may blend the two colours.
  const size_t left = (5 * 20 + 2) * 4, right = (5 * 20 + 17) * 4;
  EXPECT_EQ(px[left], 255);
  EXPECT_EQ(px[left + 3], 255);
  EXPECT_EQ(px[right + 2], 255);
  EXPECT_NEAR(px[right + 3], 128, 1);
}

// A 64 × 64 run-length bitmap (8 or 4 bits): bands of 8 × 8 blocks in four palette colours.
std::string run_length_bitmap(uint16_t bpp) {
  std::string data;
  for (uint32_t y = 0; y < 64; ++y) {
    for (uint32_t block = 0; block < 8; ++block) {
      const uint8_t index = static_cast<uint8_t>((block + y / 8) % 4);
      data += '\x08';
      // A run is a count and a value byte. At 4 bits the value holds two pixels, so the index
      // fills both halves: 3 becomes 0x33. Eight runs of 8 fill the row.
      data += static_cast<char>(bpp == 8 ? index : index << 4 | index);
    }
    // The pair 0, 0 ends a row, and 0, 1 below ends the bitmap. Without the explicit lengths the
    // literals would stop at their first zero byte.
    data += std::string("\0\0", 2);
  }
  data += std::string("\0\1", 2);
  const std::string palette("\0\0\0\0\0\0\xFF\0\0\xFF\0\0\xFF\0\0\0", 16);
  std::string b = "BM";
  auto le32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) b += static_cast<char>(v >> (8 * i)); };
  auto le16 = [&](uint16_t v) { b += static_cast<char>(v & 0xFF), b += static_cast<char>(v >> 8); };
  // A row takes 8 * 2 + 2 = 18 bytes, so data is 64 * 18 + 2 = 1154 and the file 54 + 16 + 1154 =
  // 1224 bytes.
  le32(static_cast<uint32_t>(54 + palette.size() + data.size()));
  le32(0);
  le32(static_cast<uint32_t>(54 + palette.size()));
  // The positive height means rows are stored bottom up. The compression field must agree with the
  // depth: 1 for 8-bit runs, 2 for 4-bit runs.
  le32(40), le32(64), le32(64), le16(1), le16(bpp), le32(bpp == 8 ? 1 : 2);
  le32(static_cast<uint32_t>(data.size())), le32(2835), le32(2835), le32(4), le32(0);
  return b + palette + data;
}

TEST(CompressBmp, RunLengthSourcesDownscale) {
  for (const uint16_t bpp : {uint16_t{8}, uint16_t{4}}) {
    ImageEncodeOptions options;
    options.max_edge = 32;
    auto r = compress_bmp(options, run_length_bitmap(bpp));
    ASSERT_TRUE(r.ok()) << bpp << ": " << r.error().error.message;
    auto back = decode_still(r->bytes, false);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->image.width, 32u);
    const Bits8& px = *back->image.bits8();
    // Top-left block: the last stored row (shown on top) is band (0 + 63 / 8) % 4 = 3, blue.
    EXPECT_EQ(px[0], 0);
    EXPECT_EQ(px[2], 255);
  }
}

}  // namespace
}  // namespace qm
