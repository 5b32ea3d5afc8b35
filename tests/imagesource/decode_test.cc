#include <gtest/gtest.h>

#include "support/image_fixtures.h"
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
  // A JPEG 2000 codestream: no pixel decoder for the type yet.
  std::string j2k("\xFF\x4F\xFF\x51\x00\x29\x00\x00\x00\x00\x00\x02\x00\x00\x00\x02", 16);
  j2k += std::string(24, '\0') + std::string("\x00\x01\x07\x01\x01", 5);
  auto no_decoder = open_image_source(j2k);
  ASSERT_TRUE(no_decoder.ok()) << no_decoder.error().message;
  auto none = decode_frame(*no_decoder, 0);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().code, ErrorCode::unsupported);

  auto png = open_image_source(test::make_png(100, 100, PNG_FORMAT_RGBA));
  ASSERT_TRUE(png.ok());
  EXPECT_FALSE(decode_frame(*png, 1).ok());
  SourceLimits tight;
  tight.max_memory = 100 * 100 * 4 - 1;
  auto big = decode_frame(*png, 0, tight);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().code, ErrorCode::unsupported);

  std::string broken = test::make_png(64, 64, PNG_FORMAT_RGB);
  broken.resize(broken.size() - 40);  // the image data is cut short
  auto cut = open_image_source(broken);
  ASSERT_TRUE(cut.ok());
  auto failed = decode_frame(*cut, 0);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code, ErrorCode::engine_failed);
  EXPECT_EQ(failed.error().message, "The PNG file is cut short (libpng: the file is cut short)");

  std::string jpeg = test::make_jpeg(200, 200, {}, true);
  jpeg.resize(jpeg.size() / 2);
  auto half = open_image_source(jpeg);
  ASSERT_TRUE(half.ok());
  EXPECT_TRUE(decode_frame(*half, 0).ok());  // libjpeg fills a cut-short scan (a warning only)
}

}  // namespace
}  // namespace qm

namespace qm {
namespace {

// A BMP with a 40-byte header; `pixels` are the rows as stored (bottom row first when h > 0).
std::string bmp(int32_t w, int32_t h, uint16_t bpp, const std::string& palette, const std::string& pixels) {
  std::string b = "BM";
  test::put_le32(b, 0);
  test::put_le32(b, 0);
  test::put_le32(b, static_cast<uint32_t>(54 + palette.size()));
  test::put_le32(b, 40);
  test::put_le32(b, static_cast<uint32_t>(w));
  test::put_le32(b, static_cast<uint32_t>(h));
  test::put_le16(b, 1);
  test::put_le16(b, bpp);
  test::put_le32(b, 0);
  b += std::string(20, '\0');
  return b + palette + pixels;
}

TEST(DecodeFrame, BitmapsAndIcons) {
  // 2 × 2, 24 bits, bottom-up: stored rows are (bottom) blue, green / (top) red, white.
  const std::string rows = std::string("\xFF\0\0\0\xFF\0\0\0", 8) + std::string("\0\0\xFF\xFF\xFF\xFF\0\0", 8);
  const DecodedFrame rgb = decode(bmp(2, 2, 24, "", rows));
  EXPECT_EQ(pixel8(rgb, 0, 0), (std::vector<int>{255, 0, 0, 255}));
  EXPECT_EQ(pixel8(rgb, 1, 0), (std::vector<int>{255, 255, 255, 255}));
  EXPECT_EQ(pixel8(rgb, 0, 1), (std::vector<int>{0, 0, 255, 255}));

  // 8-bit palette, top-down (negative height), 3 pixels wide: rows padded to 4 bytes.
  const std::string palette = std::string("\0\0\0\0\0\xFF\0\0", 8);  // black, green
  const DecodedFrame pal = decode(bmp(3, -1, 8, palette, std::string("\1\0\1\0", 4)));
  EXPECT_EQ(pixel8(pal, 0, 0), (std::vector<int>{0, 255, 0, 255}));
  EXPECT_EQ(pixel8(pal, 1, 0), (std::vector<int>{0, 0, 0, 255}));

  // An ICO whose image is a 32-bit DIB with alpha (height doubled for the AND mask).
  std::string dib;
  test::put_le32(dib, 40);
  test::put_le32(dib, 1);
  test::put_le32(dib, 2);
  test::put_le16(dib, 1);
  test::put_le16(dib, 32);
  dib += std::string(24, '\0');
  dib += std::string("\x10\x20\x30\x80", 4);  // BGRA
  dib += std::string(4, '\0');                // AND mask row
  std::string ico("\0\0\1\0\1\0\1\1\0\0\1\0\x20\0", 14);
  test::put_le32(ico, static_cast<uint32_t>(dib.size()));
  test::put_le32(ico, 22);
  const DecodedFrame icon = decode(ico + dib);
  EXPECT_EQ(pixel8(icon, 0, 0), (std::vector<int>{0x30, 0x20, 0x10, 0x80}));

}

// A run-length bitmap: `compression` 1 (8 bits) or 2 (4 bits), palette black, red, green, blue.
std::string rle_bmp(int32_t w, int32_t h, uint16_t bpp, uint32_t compression, const std::string& data) {
  std::string b = bmp(w, h, bpp, std::string("\0\0\0\0\0\0\xFF\0\0\xFF\0\0\xFF\0\0\0", 16), data);
  b[30] = static_cast<char>(compression);
  return b;
}

TEST(DecodeFrame, RunLengthBitmaps) {
  const std::vector<int> k{0, 0, 0, 255}, r{255, 0, 0, 255}, g{0, 255, 0, 255}, b{0, 0, 255, 255};
  struct Case {
    const char* name;
    int32_t w, h;
    uint16_t bpp;
    uint32_t compression;
    std::string data;
    std::vector<std::vector<int>> top_row, bottom_row;  // as shown
  } cases[] = {
      // Bottom row: a run of 2 red, 3 literal indices (padded), end of line; top row: a move
      // right by 2, one blue, end of bitmap.
      {"rle8", 5, 2, 8, 1, std::string("\2\1\0\3\2\3\1\0\0\0\0\2\2\0\1\3\0\1", 18),
       {k, k, b, k, k}, {r, r, g, b, r}},
      // Alternating run of 5 (red, green, ...), literal of 3 nibbles; a run of 8 blue on top.
      {"rle4", 8, 2, 4, 2, std::string("\5\x12\0\3\x31\x20\0\0\x08\x33\0\1", 12),
       {b, b, b, b, b, b, b, b}, {r, g, r, g, r, b, r, g}},
      // Runs longer than the row are cut at its edge; no end-of-bitmap after the last row.
      {"clipped", 2, 2, 8, 1, std::string("\7\1\0\0\3\2\0\0", 8), {g, g}, {r, r}},
  };
  for (const Case& c : cases) {
    const DecodedFrame f = decode(rle_bmp(c.w, c.h, c.bpp, c.compression, c.data));
    ASSERT_EQ(f.width, static_cast<uint32_t>(c.w)) << c.name;
    for (int x = 0; x < c.w; ++x) {
      EXPECT_EQ(pixel8(f, x, 0), c.top_row[x]) << c.name << " " << x;
      EXPECT_EQ(pixel8(f, x, c.h - 1), c.bottom_row[x]) << c.name << " " << x;
    }
  }
  struct Bad {
    const char* name;
    int32_t h;
    uint16_t bpp;
    uint32_t compression;
    std::string data;
  } bad[] = {
      {"cut short", 2, 8, 1, std::string("\2\1\0\0", 4)},
      {"literal cut short", 2, 8, 1, std::string("\0\5\1\2", 4)},
      {"rle8 at 4 bits", 2, 4, 1, std::string("\0\1", 2)},
      {"rle4 at 8 bits", 2, 8, 2, std::string("\0\1", 2)},
      {"top down", -2, 8, 1, std::string("\0\1", 2)},
  };
  for (const Bad& c : bad) {
    auto source = open_image_source(rle_bmp(2, c.h, c.bpp, c.compression, c.data));
    ASSERT_TRUE(source.ok()) << c.name;
    auto refused = decode_frame(*source, 0);
    ASSERT_FALSE(refused.ok()) << c.name;
    EXPECT_EQ(refused.error().code, ErrorCode::engine_failed) << c.name;
    EXPECT_EQ(refused.error().message.rfind("bmp: ", 0), 0u) << refused.error().message;
  }
}

TEST(DecodeFrame, GifFramesAreComposited) {
  // make_gif draws (x + y + f) & 1 over a black/white map; frame 0 marks colour 0 transparent.
  const std::string gif = test::make_gif(4, 2, 2, true);
  const DecodedFrame first = decode(gif, 0);
  EXPECT_EQ(pixel8(first, 0, 0)[3], 0);
  EXPECT_EQ(pixel8(first, 1, 0), (std::vector<int>{255, 255, 255, 255}));
  const DecodedFrame second = decode(gif, 1);
  EXPECT_EQ(pixel8(second, 0, 0), (std::vector<int>{255, 255, 255, 255}));
  EXPECT_EQ(pixel8(second, 1, 0), (std::vector<int>{0, 0, 0, 255}));
  auto source = open_image_source(gif);
  ASSERT_TRUE(source.ok());
  EXPECT_FALSE(decode_frame(*source, 2).ok());
}

}  // namespace
}  // namespace qm

namespace qm {
namespace {

TEST(DecodeFrame, TgaAndPsd) {
  // 3 × 2 true-colour RLE TGA, bottom row first: a run of 3 red, then 3 literal pixels.
  std::string tga(18, '\0');
  tga[2] = 10;
  tga[12] = 3;
  tga[14] = 2;
  tga[16] = 24;
  tga += std::string("\x82\0\0\xFF", 4);
  tga += std::string("\x02\xFF\0\0\0\xFF\0\0\0\0", 10);
  const DecodedFrame t = decode(tga);
  EXPECT_EQ(pixel8(t, 0, 1), (std::vector<int>{255, 0, 0, 255}));  // stored first, shown at the bottom
  EXPECT_EQ(pixel8(t, 0, 0), (std::vector<int>{0, 0, 255, 255}));
  EXPECT_EQ(pixel8(t, 1, 0), (std::vector<int>{0, 255, 0, 255}));

  // A true-colour picture of 1-byte pixels (found by the fuzzer): refused, never read past.
  const std::string one_byte("\0\0\x02\0\0\0\x15\0\0\0\x01\0\x03\0\x01\0\x08\0\0\x01\xFF", 21);
  auto odd = open_image_source(one_byte, ImageType::tga);
  ASSERT_TRUE(odd.ok());
  auto refused = decode_frame(*odd, 0);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "tga: unknown bits per pixel");

  // 2 × 1 RGB + alpha PSD: raw planes, then the same picture PackBits-compressed.
  auto psd = [](uint16_t compression, const std::string& data) {
    std::string p = "8BPS";
    p += std::string("\0\x01", 2) + std::string(6, '\0') + std::string("\0\x04", 2);
    test::put_be32(p, 1);
    test::put_be32(p, 2);
    p += std::string("\0\x08\0\x03", 4);
    p += std::string(12, '\0');  // colour data, resources, layers: empty
    p.push_back(static_cast<char>(compression >> 8));
    p.push_back(static_cast<char>(compression & 0xFF));
    return p + data;
  };
  const std::string raw = std::string("\x10\x20\x30\x40\x50\x60\xFF\x00", 8);
  const DecodedFrame plain = decode(psd(0, raw));
  EXPECT_EQ(pixel8(plain, 0, 0), (std::vector<int>{0x10, 0x30, 0x50, 0xFF}));
  EXPECT_EQ(pixel8(plain, 1, 0), (std::vector<int>{0x20, 0x40, 0x60, 0x00}));
  std::string packed(8, '\0');
  for (int c = 0; c < 4; ++c) packed[2 * c + 1] = 3;  // four rows of 3 bytes each
  packed += std::string("\x01\x10\x20\x01\x30\x40\x01\x50\x60\xFF\xFF\x00", 12);
  packed[packed.size() - 3] = 0x01;  // literal run for the alpha row: FF 00
  const DecodedFrame rle = decode(psd(1, packed));
  EXPECT_EQ(rle.pixels8, plain.pixels8);
}

}  // namespace
}  // namespace qm

namespace qm {
namespace {

TEST(DecodeFrame, CameraRawThroughLibraw) {
  test::TempDir dir;
  test::write_dng((dir / "x.dng").string(), 64, 48, 6);
  const std::string dng = test::read_file(dir / "x.dng");
  // TIFF-shaped: read as raw only when the caller says so (the probe passes its sniffed format).
  auto as_tiff = open_image_source(dng);
  ASSERT_TRUE(as_tiff.ok());
  EXPECT_EQ(as_tiff->type(), ImageType::tiff);
  auto source = open_image_source(dng, ImageType::raw);
  ASSERT_TRUE(source.ok()) << source.error().message;
  EXPECT_EQ(source->type(), ImageType::raw);
  EXPECT_EQ(source->properties(0)->width, 64u);
  EXPECT_EQ(source->properties(0)->orientation, 6);
  auto frame = decode_frame(*source, 0);
  ASSERT_TRUE(frame.ok()) << frame.error().message;
  EXPECT_EQ(frame->width, 64u);  // stored orientation: not turned
  EXPECT_EQ(frame->height, 48u);
  EXPECT_TRUE(frame->sixteen_bit);
  EXPECT_EQ(frame->orientation, 6);
}

}  // namespace
}  // namespace qm

namespace qm {
namespace {

TEST(DecodeFrame, AppleIcons) {
  // is32 (16 × 16, run-length RGB planes) with its s8mk mask, then a PNG-coded ic08.
  std::string rgb;
  for (char v : {'\x11', '\x22', '\x33'}) rgb += std::string("\xFF", 1) + v + std::string("\xFB", 1) + v;
  std::string body;
  auto chunk = [&](std::string_view tag, const std::string& payload) {
    body += std::string(tag);
    test::put_be32(body, static_cast<uint32_t>(8 + payload.size()));
    body += payload;
  };
  chunk("is32", rgb);
  chunk("s8mk", std::string(256, '\x7F'));
  chunk("ic08", test::make_png(256, 256, PNG_FORMAT_RGBA));
  std::string icns = "icns";
  test::put_be32(icns, static_cast<uint32_t>(8 + body.size()));
  icns += body;
  const DecodedFrame small = decode(icns, 0);
  EXPECT_EQ(pixel8(small, 15, 15), (std::vector<int>{0x11, 0x22, 0x33, 0x7F}));
  const DecodedFrame large = decode(icns, 1);
  EXPECT_EQ(large.width, 256u);
}

}  // namespace
}  // namespace qm

namespace qm {
namespace {

TEST(DecodeFrame, CancelStopsTheDecode) {
  test::TempDir dir;
  test::write_dng((dir / "x.dng").string(), 64, 48, 1);
  const std::vector<std::pair<std::string, std::optional<ImageType>>> files = {
      {test::make_png(64, 64, PNG_FORMAT_RGBA), std::nullopt},
      {test::make_jpeg(64, 64), std::nullopt},
      {test::make_gif(16, 16, 3, false), std::nullopt},
      {test::make_animated_webp(8, 8, 3), std::nullopt},
      {test::read_file(dir / "x.dng"), ImageType::raw},
  };
  for (const auto& [bytes, hint] : files) {
    auto source = open_image_source(bytes, hint);
    ASSERT_TRUE(source.ok()) << source.error().message;
    SCOPED_TRACE(std::string(source->type_identifier()));
    // Answers true from the second poll on: the decode is stopped part-way, not at its start.
    int polls = 0;
    SourceLimits limits;
    limits.cancelled = [&polls] { return ++polls >= 2; };
    auto frame = decode_frame(*source, source->frame_count() - 1, limits);
    ASSERT_FALSE(frame.ok());
    EXPECT_EQ(frame.error().code, ErrorCode::cancelled);
  }
}

}  // namespace
}  // namespace qm
