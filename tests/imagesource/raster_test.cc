/*
 * Checks the pixel work behind image reading on small pictures built in memory: size limits,
 * conversion between 8 and 16 bits, cropping, comparison, the search for translucent pixels, PNG
 * decoding, resizing and turning upright. An RgbaImage holds four samples per pixel, in either 8
 * or 16 bits, beside its sides and a grey flag. Many tests therefore build an 8-bit picture, widen
 * it with to_rgba16 and expect the same outcome from both kinds, often narrowing the result with
 * pixels_to_8bit to compare it.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>

#include "support/png_bytes.h"
#include "imagesource/raster/orientation.h"
#include "imagesource/raster/png_decode.h"
#include "imagesource/raster/resize.h"
#include "imagesource/raster/rgba_image.h"

namespace qm {
namespace {

// The grey flag is taken as given and not worked out from px, so a caller that wants a grey
// picture must say so. The width is widened before the multiplication, which keeps the sample
// count out of 32-bit arithmetic.
RgbaImage solid8(uint32_t w, uint32_t h, std::array<uint8_t, 4> px, bool grey = false) {
  Bits8 s(size_t{w} * h * 4);
  for (size_t i = 0; i < s.size(); ++i) s[i] = px[i % 4];
  return RgbaImage{std::move(s), w, h, grey};
}

TEST(CheckDimensions, LimitsAndMessages) {
  // 400 million pixels are the most shown to pass; one more row is refused below, with both sides
  // named in the message. A side of zero has its own message, whichever side it is.
  EXPECT_TRUE(check_dimensions(20000, 20000).ok());
  EXPECT_TRUE(check_dimensions(1, 1).ok());
  auto big = check_dimensions(20000, 20001);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error(), core_error(ErrorCode::engine_failed, "image too large (20000\u00d720001)"));
  for (auto [w, h] : {std::pair{0u, 5u}, {0u, 0u}, {7u, 0u}}) {
    auto e = check_dimensions(w, h);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error(), core_error(ErrorCode::engine_failed, "image has no pixels"));
  }
}

TEST(PixelsTo8Bit, RoundsToNearest) {
  // One 8-bit step is 257 in 16 bits, so the pairs sit on both sides of a rounding boundary: 128 /
  // 257 is 0.498 and gives 0, 129 / 257 is 0.502 and gives 1. Dropping the low byte would instead
  // turn 129 into 0.
  const std::vector<std::pair<uint16_t, uint8_t>> cases = {
      {0, 0}, {128, 0}, {129, 1}, {32767, 127}, {32768, 128}, {65535, 255}};
  Bits16 s;
  for (auto [v, _] : cases) s.push_back(v);
  // Six values are padded to eight samples, the two whole RGBA pixels that the 2 × 1 image below
  // claims.
  s.resize(8, 0);
  RgbaImage img{s, 2, 1, false};
  auto out = pixels_to_8bit(img);
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(out[i], cases[i].second) << cases[i].first;
}

TEST(CropRegion, ClampsAndKeepsKind) {
  Bits16 s(4 * 3 * 4);
  // Each sample holds its own index, so a value in the crop tells where it was copied from.
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint16_t>(i);
  RgbaImage img{s, 4, 3, true};
  auto c = crop_region(img, 2, 1, 10, 10);
  EXPECT_EQ(c.width, 2u);
  EXPECT_EQ(c.height, 2u);
  EXPECT_TRUE(c.grey);
  ASSERT_TRUE(c.sixteen_bit());
  EXPECT_EQ((*c.bits16())[0], (1 * 4 + 2) * 4);
  // Sample 8 opens the second output row, as a row is two pixels of four samples. It must be
  // source pixel (2, 2), index (2 * 4 + 2) * 4 = 40; a copy that ignored the source's row length
  // would miss it.
  EXPECT_EQ((*c.bits16())[8], (2 * 4 + 2) * 4);
  // Each axis is clamped on its own: x = 9 lies beyond the 4 columns and leaves no width, while
  // the 3 rows still fit and stay.
  auto outside = crop_region(img, 9, 0, 3, 3);
  EXPECT_EQ(outside.width, 0u);
  EXPECT_EQ(outside.height, 3u);
}

TEST(PixelsIdentical, WidensEightBit) {
  auto a = solid8(3, 3, {10, 20, 30, 255});
  RgbaImage b{to_rgba16(a), 3, 3, false};
  EXPECT_TRUE(pixels_identical(a, b));
  auto c = a;
  std::get<Bits8>(c.pixels)[7] = 254;  // alpha of the second pixel
  EXPECT_FALSE(pixels_identical(a, c));
  EXPECT_FALSE(pixels_identical(a, solid8(3, 4, {10, 20, 30, 255})));
}

// Decoded PNGs: colour type, depth and transparency in, samples and grey flag out.
// One pixel under full alpha (the least and the most translucent) anywhere: the first, at the
// end of a run of 256 pixels and the start of the next, in the pixels after the last whole run,
// the last; in 8 and 16 bits. Opaque pictures of every size, none of the colour samples at full.
TEST(HasTranslucentPixel, FindsAnyPixelAtAnyPlace) {
  for (uint32_t pixels : {1u, 255u, 256u, 257u, 600u}) {
    const RgbaImage opaque8 = solid8(pixels, 1, {0, 0, 0, 255});
    Bits16 samples16(size_t{pixels} * 4, 0);
    for (size_t i = 3; i < samples16.size(); i += 4) samples16[i] = 65535;
    const RgbaImage opaque16{std::move(samples16), pixels, 1, false};
    EXPECT_FALSE(has_translucent_pixel(opaque8)) << pixels;
    EXPECT_FALSE(has_translucent_pixel(opaque16)) << pixels;
    for (uint32_t at : {0u, 255u, 256u, 512u, 599u}) {
      if (at >= pixels) continue;
      for (int alpha : {0, 254}) {
        SCOPED_TRACE(std::to_string(pixels) + " pixels, alpha " + std::to_string(alpha) + " at " +
                     std::to_string(at));
        RgbaImage a = opaque8, b = opaque16;
        std::get<Bits8>(a.pixels)[size_t{at} * 4 + 3] = uint8_t(alpha);
        // 254 * 257 = 65278, the 16-bit value that matches alpha 254. Both images are fresh copies
        // of the opaque ones, so exactly one pixel is translucent in each round.
        std::get<Bits16>(b.pixels)[size_t{at} * 4 + 3] = uint16_t(alpha * 257);
        EXPECT_TRUE(has_translucent_pixel(a));
        EXPECT_TRUE(has_translucent_pixel(b));
      }
    }
  }
  EXPECT_FALSE(has_translucent_pixel(RgbaImage{Bits8{}, 0, 0, false}));
}

TEST(DecodePng, ExpansionTable) {
  using test::PngSpec;
  struct Case {
    const char* name;
    PngSpec spec;
    bool sixteen;
    bool grey;
    // Listed at the picture's own depth. The check widens every result to 16 bits, so for 8-bit
    // pictures the expected value is multiplied by 257: 1 becomes 257 and 255 becomes 65535.
    std::vector<uint16_t> first_pixels;  // samples of the first pixels
  };
  PngSpec one_px;
  one_px.rows = {1, 2, 3};
  PngSpec palette;
  palette.width = 2;
  palette.colour_type = PNG_COLOR_TYPE_PALETTE;
  // Both entries are neutral greys, yet the case expects grey to be false: the flag follows the
  // PNG's colour type and not the sample values.
  palette.palette = {{50, 50, 50}, {200, 200, 200}};
  palette.trns_alpha = {0, 255};
  palette.rows = {0x01};  // 8-bit indices 0 then 1
  palette.rows = {0, 1};
  PngSpec grey16;
  grey16.width = 1;
  grey16.colour_type = PNG_COLOR_TYPE_GRAY;
  grey16.bit_depth = 16;
  grey16.rows = {0x12, 0x34};
  PngSpec grey2;
  grey2.width = 4;
  grey2.colour_type = PNG_COLOR_TYPE_GRAY;
  grey2.bit_depth = 2;
  // Two-bit samples are packed four to a byte, the highest bits first, and scaled by 85 to the
  // full range: 0, 85, 170, 255.
  grey2.rows = {0b00011011};  // 0, 1, 2, 3
  PngSpec grey_trns;
  grey_trns.width = 2;
  grey_trns.colour_type = PNG_COLOR_TYPE_GRAY;
  grey_trns.rows = {7, 9};
  // The last field is the grey level that counts as transparent. The pixel of value 7 gets alpha 0
  // but keeps its colour, and the pixel of value 9 stays opaque.
  grey_trns.trns_colour = png_color_16{0, 0, 0, 0, 7};
  PngSpec interlaced = one_px;
  interlaced.interlaced = true;

  const std::vector<Case> cases = {
      {"1x1 rgb", one_px, false, false, {1, 2, 3, 255}},
      {"palette with tRNS", palette, false, false, {50, 50, 50, 0, 200, 200, 200, 255}},
      {"16-bit grey", grey16, true, true, {0x1234, 0x1234, 0x1234, 65535}},
      {"2-bit grey", grey2, false, true,
       {0, 0, 0, 255, 85, 85, 85, 255, 170, 170, 170, 255, 255, 255, 255, 255}},
      {"grey with tRNS", grey_trns, false, true, {7, 7, 7, 0, 9, 9, 9, 255}},
      {"interlaced", interlaced, false, false, {1, 2, 3, 255}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto img = decode_png(test::write_png(c.spec));
    ASSERT_TRUE(img.ok()) << img.error().message;
    EXPECT_EQ(img->width, c.spec.width);
    EXPECT_EQ(img->height, c.spec.height);
    EXPECT_EQ(img->sixteen_bit(), c.sixteen);
    EXPECT_EQ(img->grey, c.grey);
    auto s = to_rgba16(*img);
    ASSERT_EQ(s.size(), size_t{c.spec.width} * c.spec.height * 4);
    for (size_t i = 0; i < c.first_pixels.size(); ++i)
      EXPECT_EQ(s[i], c.sixteen ? c.first_pixels[i] : c.first_pixels[i] * 257) << i;
  }
}

TEST(DecodePng, Failures) {
  test::PngSpec big;
  big.width = 64;
  big.height = 64;
  big.rows.assign(64 * 64 * 3, 0x5a);
  for (size_t i = 0; i < big.rows.size(); ++i) big.rows[i] = static_cast<uint8_t>(i * 31);
  const std::string png = test::write_png(big);
  const size_t idat = png.find("IDAT");
  // Were the chunk not found, npos + 40 would wrap to 39 and the case would cut the file at an
  // unrelated place. With it found, the cut leaves 36 bytes of image data after the chunk's name.
  ASSERT_NE(idat, std::string::npos);
  const std::pair<std::string, std::string> cases[] = {
      {png.substr(0, idat + 40), "The PNG file is cut short (libpng: the file is cut short)"},
      {"not a png at all", "png: not a PNG file"},
  };
  for (const auto& [bad, message] : cases) {
    auto r = decode_png(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, ErrorCode::engine_failed);
    EXPECT_EQ(r.error().message, message);
  }
}

// The cancel test is polled between rows: one that turns true at its sixth call ends the decode
// there with "cancelled".
TEST(DecodePng, CancelPolledBetweenRows) {
  const std::string png = test::rgba_png(8, 64, std::vector<uint8_t>(8 * 64 * 4, 90));
  int calls = 0;
  auto r = decode_png(png, [&] { return ++calls > 5; });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, ErrorCode::cancelled);
  // Exactly six calls: once the test has returned true it is not asked again. The decode below
  // runs the same bytes to the end, so the failure came from the cancel alone.
  EXPECT_EQ(calls, 6);
  ASSERT_TRUE(decode_png(png, [] { return false; }).ok());
}

TEST(ResizePixels, Sizes) {
  struct Case {
    uint32_t w, h;
    std::optional<uint32_t> max_edge;
    bool changed;
    uint32_t ow, oh;
  };
  // No limit and a limit of 0 both leave the size alone, and a picture is never enlarged. The
  // shorter side is rounded to nearest, 2000 * 625 / 3000 = 416.7 giving 417, but does not fall
  // below 1, as 1 × 4000 shows.
  const std::vector<Case> cases = {
      {30, 20, std::nullopt, false, 30, 20}, {30, 20, 0u, false, 30, 20},
      {30, 20, 30u, false, 30, 20},          {30, 20, 31u, false, 30, 20},
      {3000, 2000, 625u, true, 625, 417},    {1, 4000, 100u, true, 1, 100},
      {1000, 500, 333u, true, 333, 167},
  };
  for (const auto& c : cases) {
    auto f = fit_size(c.w, c.h, c.max_edge);
    EXPECT_EQ(f.changed, c.changed);
    EXPECT_EQ(f.width, c.ow);
    EXPECT_EQ(f.height, c.oh);
  }
  auto small = solid8(30, 20, {1, 2, 3, 255});
  auto same = resize_pixels(small, 30u);
  ASSERT_TRUE(same.ok());
  // Success with an empty optional means that nothing had to change, so the caller goes on with
  // its own image.
  EXPECT_FALSE(*same);
}

TEST(ResizePixels, KeepsKindGreyAndFlatColour) {
  for (bool sixteen : {false, true}) {
    auto img = solid8(40, 30, {90, 90, 90, 200}, true);
    if (sixteen) img.pixels = to_rgba16(img);
    auto r = resize_pixels(img, 10u);
    ASSERT_TRUE(r.ok());
    const auto& out = **r;
    EXPECT_EQ(out.width, 10u);
    EXPECT_EQ(out.height, 8u);
    EXPECT_TRUE(out.grey);
    EXPECT_EQ(out.sixteen_bit(), sixteen);
    auto s = pixels_to_8bit(out);
    // A flat picture must stay flat through the filter, with its alpha of 200 intact and the
    // colour neither darkened nor brightened by it.
    for (size_t i = 0; i < s.size(); ++i) ASSERT_EQ(s[i], i % 4 == 3 ? 200 : 90) << i;
  }
}

// Transparent pixels carry a colour nobody sees; it must not bleed into visible neighbours.
TEST(ResizePixels, NoHaloFromTransparentPixels) {
  const uint32_t w = 64, h = 64;
  Bits8 s(size_t{w} * h * 4);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = &s[(size_t{y} * w + x) * 4];
      // Squares of 4 × 4 pixels alternate. Going from 64 to 21 is no whole ratio, so output pixels
      // straddle opaque and transparent squares, where a plain average would mix in much red.
      if ((x / 4 + y / 4) % 2) {
        p[0] = 0, p[1] = 0, p[2] = 255, p[3] = 255;  // opaque blue
      } else {
        p[0] = 255, p[1] = 0, p[2] = 0, p[3] = 0;  // transparent red
      }
    }
  auto r = resize_pixels(RgbaImage{s, w, h, false}, 21u);
  ASSERT_TRUE(r.ok());
  const auto& out = **r;
  const auto& o = *out.bits8();
  // Nearly transparent results are left out, since at so low an alpha the 8-bit colour is coarse
  // and hardly visible.
  for (size_t i = 0; i < o.size(); i += 4)
    if (o[i + 3] > 8) {
      EXPECT_LE(o[i], 2) << "red at " << i / 4;
    }
}

// A 3 × 2 image whose red samples number the pixels row by row: 0 1 2 / 3 4 5.
TEST(OrientUpright, EveryOrientation) {
  const std::vector<std::pair<uint16_t, std::vector<uint8_t>>> cases = {
      {1, {0, 1, 2, 3, 4, 5}}, {2, {2, 1, 0, 5, 4, 3}}, {3, {5, 4, 3, 2, 1, 0}},
      {4, {3, 4, 5, 0, 1, 2}}, {5, {0, 3, 1, 4, 2, 5}}, {6, {3, 0, 4, 1, 5, 2}},
      {7, {5, 2, 4, 1, 3, 0}}, {8, {2, 5, 1, 4, 0, 3}}, {9, {0, 1, 2, 3, 4, 5}},
  };
  for (bool sixteen : {false, true}) {
    Bits8 s(6 * 4, 255);
    // Only the red sample numbers the pixel; the others stay 255. Value 9 in the table lies
    // outside the EXIF range 1 to 8 and must leave the picture as it is.
    for (uint8_t i = 0; i < 6; ++i) s[i * 4] = i;
    RgbaImage img{s, 3, 2, true};
    if (sixteen) img.pixels = to_rgba16(img);
    for (const auto& [o, order] : cases) {
      const RgbaImage out = orient_upright(img, o);
      // Orientations 5 to 8 exchange the sides, so 3 × 2 becomes 2 × 3. For 6, a clockwise quarter
      // turn, the rows read 3 0 / 4 1 / 5 2.
      EXPECT_EQ(out.width, o >= 5 && o <= 8 ? 2u : 3u) << o;
      EXPECT_TRUE(out.grey);
      EXPECT_EQ(out.sixteen_bit(), sixteen);
      const auto px = pixels_to_8bit(out);
      for (size_t i = 0; i < 6; ++i) EXPECT_EQ(px[i * 4], order[i]) << "orientation " << o << " pixel " << i;
    }
  }
}

TEST(ResizePixels, ShortBufferFails) {
  // The buffer holds 10 samples where 40 × 40 pixels need 6400. The mismatch must come back as an
  // error before any row is read past the end.
  RgbaImage img{Bits8(10), 40, 40, false};
  auto r = resize_pixels(img, 10u);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, ErrorCode::engine_failed);
  EXPECT_TRUE(r.error().message.starts_with("resize: "));
}

}  // namespace
}  // namespace qm
