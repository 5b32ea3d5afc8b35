/*
 * Opens images held in memory through every reader and checks the type, frame count, primary
 * frame, pixel properties and gain map that come back, or the refusal. Fixtures come from real
 * encoders or are put together byte by byte here, and each test builds its own, so no state passes
 * between tests. One table of small files is read twice: whole, against its expected properties,
 * and cut short at many lengths. The remaining tests cover limits, damaged files, extreme lengths,
 * the mapping of HEIF transforms and the separate header-only size reader.
 */
#include "imagesource/image_source.h"

#include <gtest/gtest.h>

#include "imagesource/header_size.h"
#include "imagesource/isobmff.h"
#include "base/frame_cap.h"
#include "support/apng_bytes.h"
#include "support/image_fixtures.h"
#include "support/temp_dir.h"

namespace qm {
namespace {

using test::put_be32;
using test::put_le16;
using test::put_le32;

// ---- fixtures built by hand for the readers of our own ----

std::string tga_header(uint16_t w, uint16_t h, uint8_t type, uint8_t depth, uint8_t descriptor) {
  // All fields not set here stay zero, and the two-byte sides are little-endian. The 64 filler
  // bytes are no full picture for each case: 12 × 7 pixels at 32 bits would take 336 bytes, so the
  // table's expected success rests on the header alone.
  std::string t(18, '\0');
  t[2] = static_cast<char>(type);
  t[12] = static_cast<char>(w & 0xFF);
  t[13] = static_cast<char>(w >> 8);
  t[14] = static_cast<char>(h & 0xFF);
  t[15] = static_cast<char>(h >> 8);
  t[16] = static_cast<char>(depth);
  t[17] = static_cast<char>(descriptor);
  return t + std::string(64, '\x7F');
}

// Fields are big-endian and the height comes before the width, in the parameters as in the file:
// psd_header(4, 20, 30, 16, 3) is 30 wide and 20 high. The header takes 26 bytes, and the zeros
// after it read as empty section lengths.
std::string psd_header(uint16_t channels, uint32_t h, uint32_t w, uint16_t depth, uint16_t mode) {
  std::string p = "8BPS";
  p += std::string("\0\x01", 2);
  p += std::string(6, '\0');
  p.push_back(static_cast<char>(channels >> 8));
  p.push_back(static_cast<char>(channels & 0xFF));
  put_be32(p, h);
  put_be32(p, w);
  p.push_back(static_cast<char>(depth >> 8));
  p.push_back(static_cast<char>(depth & 0xFF));
  p.push_back(static_cast<char>(mode >> 8));
  p.push_back(static_cast<char>(mode & 0xFF));
  return p + std::string(16, '\0');
}

// The big-endian length counts its own four bytes and the four of the type as well as the body, so
// a 14-byte ihdr body gives 22. The type must be exactly four characters, or the length no longer
// fits the box.
std::string box(std::string_view type, const std::string& body) {
  std::string b;
  put_be32(b, static_cast<uint32_t>(8 + body.size()));
  return b + std::string(type) + body;
}

// The jp2c box holds nothing but a start-of-codestream marker, so size, depth and alpha can come
// only from the boxes inside jp2h. As in the format, ihdr stores the height first.
std::string jp2_file(uint32_t w, uint32_t h, uint16_t nc, bool cdef_alpha) {
  std::string ihdr;
  put_be32(ihdr, h);
  put_be32(ihdr, w);
  ihdr.push_back(static_cast<char>(nc >> 8));
  ihdr.push_back(static_cast<char>(nc & 0xFF));
  ihdr += std::string("\x07\x07\x00\x00", 4);  // 8 bits, compression 7, no colourspace flags
  std::string jp2h = box("ihdr", ihdr);
  // One channel definition: channel 3, type 1 (opacity), association 0 (the whole image). With nc
  // at 4 this makes the last channel alpha, which is what the jp2_alpha case expects.
  if (cdef_alpha) jp2h += box("cdef", std::string("\x00\x01\x00\x03\x00\x01\x00\x00", 8));
  std::string file("\x00\x00\x00\x0C\x6A\x50\x20\x20\x0D\x0A\x87\x0A", 12);
  return file + box("ftyp", "jp2 \0\0\0\0jp2 ") + box("jp2h", jp2h) + box("jp2c", "\xFF\x4F");
}

// A bare codestream with no boxes round it. The image offsets are zero, so the two extents written
// first are the width and height themselves. Each component's depth byte holds the bits less one:
// 0x0B is 11, read back as depth 12.
std::string j2k_codestream(uint32_t w, uint32_t h, uint16_t components) {
  std::string c("\xFF\x4F\xFF\x51", 4);
  c += std::string("\x00\x29\x00\x00", 4);  // Lsiz, Rsiz
  put_be32(c, w);
  put_be32(c, h);
  c += std::string(24, '\0');  // XOsiz, YOsiz, tile size and offsets
  c.push_back(static_cast<char>(components >> 8));
  c.push_back(static_cast<char>(components & 0xFF));
  for (uint16_t i = 0; i < components; ++i) c += std::string("\x0B\x01\x01", 3);  // 12 bits
  return c;
}

// A negative height marks rows stored top down. The cast keeps its two's complement bits, so -30
// is written as 0xFFFFFFE2 and readers must report 30. The pixel offset 54 is the 14-byte file
// header plus the 40-byte info header; the trailing zeros fill the rest of that info header,
// compression 0 included, before they count as pixels.
std::string bmp_file(int32_t w, int32_t h, uint16_t bpp) {
  std::string b = "BM";
  put_le32(b, 0);
  put_le32(b, 0);
  put_le32(b, 54);
  put_le32(b, 40);
  put_le32(b, static_cast<uint32_t>(w));
  put_le32(b, static_cast<uint32_t>(h));
  put_le16(b, 1);
  put_le16(b, bpp);
  return b + std::string(64, '\0');
}

// ICO/CUR holding PNG images of the given sides, in that order.
std::string icon_file(const std::vector<uint32_t>& sides, uint16_t kind = 1) {
  std::string dir;
  put_le16(dir, 0);
  put_le16(dir, kind);
  put_le16(dir, static_cast<uint16_t>(sides.size()));
  std::string data;
  // Entries hold offsets from the start of the file, so the first image lies behind the 6-byte
  // header and one 16-byte entry per side: 54 for three sides. Images are gathered in their own
  // string because the directory must be complete before they are appended.
  const uint32_t first = 6 + 16 * static_cast<uint32_t>(sides.size());
  for (uint32_t side : sides) {
    const std::string png = test::make_png(side, side, PNG_FORMAT_RGBA);
    // The side has a single byte in the entry, and the format writes 256 as 0. The true size is in
    // the PNG itself.
    dir.push_back(static_cast<char>(side >= 256 ? 0 : side));
    dir.push_back(static_cast<char>(side >= 256 ? 0 : side));
    dir += std::string(2, '\0');
    put_le16(dir, 1);
    put_le16(dir, 32);
    put_le32(dir, static_cast<uint32_t>(png.size()));
    put_le32(dir, first + static_cast<uint32_t>(data.size()));
    data += png;
  }
  return dir + data;
}

// Every chunk length, like the file's total, includes its own 8-byte tag and length. The mask sits
// between the two pictures, so a reader that counts it would report three frames where the table
// expects two.
std::string icns_file() {
  std::string body;
  auto chunk = [&](std::string_view tag, const std::string& payload) {
    body += std::string(tag);
    put_be32(body, static_cast<uint32_t>(8 + payload.size()));
    body += payload;
  };
  chunk("is32", std::string(100, '\1'));
  chunk("s8mk", std::string(256, '\xFF'));  // a mask: not an image
  chunk("ic08", test::make_png(256, 256, PNG_FORMAT_RGBA));
  std::string file = "icns";
  put_be32(file, static_cast<uint32_t>(8 + body.size()));
  return file + body;
}

// ---- the table ----

struct Case {
  std::string name;
  std::string bytes;
  ImageType type;
  size_t frames;
  // These describe the primary frame, which need not be the largest: ico_three_sizes expects 16 ×
  // 16 although the file also holds 48 × 48. The depth is per channel, so a 24-bit BMP is listed
  // as 8.
  uint32_t width, height, depth;
  bool alpha;
};

// Builds every file afresh on each call, encoders included. A row added here is also cut short by
// the truncation test, so its bytes should stay small.
std::vector<Case> cases() {
  const std::string gain_xmp = test::xmp_segment("<x:xmpmeta hdrgm:Version=\"1.0\"/>");
  return {
      {"png_rgb", test::make_png(7, 5, PNG_FORMAT_RGB), ImageType::png, 1, 7, 5, 8, false},
      {"png_rgba", test::make_png(3, 4, PNG_FORMAT_RGBA), ImageType::png, 1, 3, 4, 8, true},
      {"png_palette_trns", test::make_png(6, 6, PNG_FORMAT_RGBA_COLORMAP), ImageType::png, 1, 6, 6, 8, true},
      {"png_grey16", test::make_png(2, 2, PNG_FORMAT_LINEAR_Y), ImageType::png, 1, 2, 2, 16, false},
      {"gif_one_frame", test::make_gif(9, 4, 1, false), ImageType::gif, 1, 9, 4, 8, false},
      {"gif_two_frames_transparent", test::make_gif(9, 4, 2, true), ImageType::gif, 2, 9, 4, 8, true},
      {"webp_lossy", test::make_webp(16, 8, false, false), ImageType::webp, 1, 16, 8, 8, false},
      {"webp_lossless_alpha", test::make_webp(5, 3, true, true), ImageType::webp, 1, 5, 3, 8, true},
      {"webp_animated", test::make_animated_webp(4, 4, 3), ImageType::webp, 3, 4, 4, 8, false},
      {"jpeg", test::make_jpeg(33, 17), ImageType::jpeg, 1, 33, 17, 8, false},
      {"jpeg_gain_map_xmp", test::make_jpeg(8, 8, {{JPEG_APP0 + 1, gain_xmp}}), ImageType::jpeg, 1, 8, 8, 8, false},
      {"bmp_24", bmp_file(40, -30, 24), ImageType::bmp, 1, 40, 30, 8, false},
      {"psd_rgb_alpha", psd_header(4, 20, 30, 16, 3), ImageType::psd, 1, 30, 20, 16, true},
      {"psd_grey", psd_header(1, 2, 3, 8, 1), ImageType::psd, 1, 3, 2, 8, false},
      {"tga_rgba", tga_header(12, 7, 2, 32, 8), ImageType::tga, 1, 12, 7, 8, true},
      {"tga_grey", tga_header(3, 3, 3, 8, 0), ImageType::tga, 1, 3, 3, 8, false},
      {"jp2_alpha", jp2_file(64, 48, 4, true), ImageType::jpeg2000, 1, 64, 48, 8, true},
      {"jp2_rgb", jp2_file(10, 11, 3, false), ImageType::jpeg2000, 1, 10, 11, 8, false},
      {"j2k_codestream", j2k_codestream(100, 50, 3), ImageType::jpeg2000, 1, 100, 50, 12, false},
      {"ico_three_sizes", icon_file({16, 48, 32}), ImageType::ico, 3, 16, 16, 8, true},
      {"cur_one", icon_file({32}, 2), ImageType::cur, 1, 32, 32, 8, true},
      {"icns", icns_file(), ImageType::icns, 2, 16, 16, 8, true},
  };
}

TEST(ImageSource, ReadsTypeFramesAndPrimaryProperties) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    auto source = open_image_source(c.bytes);
    ASSERT_TRUE(source.ok()) << source.error().message;
    EXPECT_EQ(source->type(), c.type);
    EXPECT_EQ(source->frame_count(), c.frames);
    auto props = image_source_pixel_size(*source, source->primary_index());
    ASSERT_TRUE(props.has_value());
    EXPECT_EQ(props->width, c.width);
    EXPECT_EQ(props->height, c.height);
    EXPECT_EQ(props->depth, c.depth);
    EXPECT_EQ(props->has_alpha, c.alpha);
    // The frame count is the first index out of range, and it must give no value instead of a size
    // or a read past the last frame.
    EXPECT_FALSE(image_source_pixel_size(*source, c.frames).has_value());
  }
}

TEST(ImageSource, EveryCutShortPrefixIsRefusedOrReadWithoutHarm) {
  // Under ASan this walks every reader over every truncation of its own files.
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    // Files up to 4096 bytes are cut at every length. Longer ones get a little over 512 evenly
    // spaced cuts: 10000 bytes give a step of 19 and 527 cuts.
    const size_t step = c.bytes.size() > 4096 ? c.bytes.size() / 512 : 1;
    for (size_t n = 0; n < c.bytes.size(); n += step) {
      auto source = image_source_from_bytes(c.bytes.substr(0, n));
      // A prefix may still open, since some formats need no more than their header. Such a source
      // must hold at least one frame, because callers go on to ask for the primary one.
      if (source) {
        EXPECT_GE(source->frame_count(), 1u);
      }
    }
  }
}

TEST(ImageSource, IconFilesShowTheirLargestImage) {
  auto ico = image_source_from_bytes(icon_file({16, 48, 32}));
  ASSERT_TRUE(ico);
  EXPECT_EQ(ico->type_identifier(), "com.microsoft.ico");
  // The 48 × 48 image is at index 1. The choice differs from primary_index(), which for the same
  // file leads to the 16 × 16 image in the table test.
  EXPECT_EQ(pick_primary_frame(*ico), 1u);
  // Equal areas keep the earlier (primary) image.
  auto tie = image_source_from_bytes(icon_file({32, 32}));
  ASSERT_TRUE(tie);
  EXPECT_EQ(pick_primary_frame(*tie), 0u);
  auto icns = image_source_from_bytes(icns_file());
  ASSERT_TRUE(icns);
  EXPECT_EQ(icns->type_identifier(), "com.apple.icns");
  EXPECT_EQ(image_source_pixel_size(*icns, pick_primary_frame(*icns))->width, 256u);
  // Other multi-frame types keep their primary frame.
  auto gif = image_source_from_bytes(test::make_gif(4, 4, 2, false));
  ASSERT_TRUE(gif);
  EXPECT_EQ(pick_primary_frame(*gif), 0u);
}

TEST(ImageSource, JpegOrientationAndGainMapBehindMpf) {
  // A big-endian TIFF block behind the Exif prefix: the offset 8, counted from "MM", leads to a
  // directory with one entry, tag 0x0112, a single 16-bit value of 6 padded to four bytes, and
  // then a zero for no further directory. Lengths are given explicitly because the literals
  // contain NUL bytes.
  std::string exif("Exif\0\0MM\0*", 10);
  put_be32(exif, 8);
  exif += std::string("\x00\x01\x01\x12\x00\x03\x00\x00\x00\x01\x00\x06\x00\x00", 14);  // Orientation 6
  put_be32(exif, 0);
  auto rotated = image_source_from_bytes(test::make_jpeg(8, 8, {{JPEG_APP0 + 1, exif}}));
  ASSERT_TRUE(rotated);
  EXPECT_EQ(rotated->properties(0)->orientation, 6);
  EXPECT_EQ(rotated->gain_map(0), GainMapKind::none);

  // The three MPF files below differ only in the second picture they embed, so the kind of gain
  // map has to be found from that picture's own XMP: the hdrgm marker gives iso, the HDRGainMap
  // marker apple_hdr.
  const std::string gain = test::make_jpeg(8, 8, {{JPEG_APP0 + 1, test::xmp_segment("<x hdrgm:Version=\"1.0\"/>")}});
  auto iso = image_source_from_bytes(test::make_mpf_jpeg(16, 16, gain, false));
  ASSERT_TRUE(iso);
  EXPECT_EQ(iso->gain_map(0), GainMapKind::iso);
  const std::string apple = test::make_jpeg(8, 8, {{JPEG_APP0 + 1, test::xmp_segment("<x HDRGainMap:HDRGainMapVersion=\"65536\"/>")}});
  auto hdr = image_source_from_bytes(test::make_mpf_jpeg(16, 16, apple, false));
  ASSERT_TRUE(hdr);
  EXPECT_EQ(hdr->gain_map(0), GainMapKind::apple_hdr);
  // A second picture without gain-map metadata is no gain map.
  auto plain = image_source_from_bytes(test::make_mpf_jpeg(16, 16, test::make_jpeg(4, 4), false));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->gain_map(0), GainMapKind::none);
}

TEST(ImageSource, TiffPagesFromLibtiff) {
  test::TempDir dir;
  const std::string path = (dir / "pages.tif").string();
  test::write_tiff(path, 21, 13, 2, true);
  auto source = image_source_from_bytes(test::read_file(path));
  ASSERT_TRUE(source);
  EXPECT_EQ(source->type_identifier(), "public.tiff");
  EXPECT_EQ(source->frame_count(), 2u);
  // The second page is compared, so the reader has to follow the chain of TIFF directories beyond
  // the first. Comparing the whole struct makes a change in any of its fields show up here.
  EXPECT_EQ(*source->properties(1), (FrameProperties{21, 13, 8, 1, true, false, "RGB"}));
}

TEST(ImageSource, HeicWithAlphaFromLibheif) {
  const std::string heic = test::make_heic_with_alpha(64, 32);
  if (heic.empty()) GTEST_SKIP() << "libheif has no HEVC encoder here";
  auto source = open_image_source(heic);
  ASSERT_TRUE(source.ok()) << source.error().message;
  EXPECT_EQ(source->type_identifier(), "public.heic");
  EXPECT_EQ(source->frame_count(), 1u);
  const auto& p = *source->properties(source->primary_index());
  EXPECT_EQ(p.width, 64u);
  EXPECT_EQ(p.height, 32u);
  EXPECT_TRUE(p.has_alpha);
  EXPECT_EQ(p.orientation, 1);
  EXPECT_EQ(source->gain_map(0), GainMapKind::none);
}

TEST(ImageSource, LimitsAndBrokenInputsAreCodedErrors) {
  SourceLimits small;
  // The picture has 11 × 10 = 110 pixels, just over this limit. A find from the back limited to
  // position 0, as below, tests that the message starts with the format's name.
  small.max_pixels = 100;
  auto big = open_image_source(test::make_png(11, 10, PNG_FORMAT_RGB), std::nullopt, small);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().code, ErrorCode::unsupported);
  EXPECT_EQ(big.error().message.rfind("png: ", 0), 0u);

  // Every animation format counts its frames against the cap, whatever their size.
  SourceLimits few;
  few.max_frames = 2;
  EXPECT_FALSE(image_source_from_bytes(test::make_gif(2, 2, 3, false), std::nullopt, few));
  const test::ApngFrameSpec frame{0, 0, 2, 2, std::vector<uint8_t>(16, 0x80)};
  const std::pair<const char*, std::string> animations[] = {
      {"apng", test::make_apng(2, 2, {frame, frame, frame})},
      {"webp", test::make_animated_webp(2, 2, 3)},
      {"avif", test::make_avif(16, 16, 3, false)},
  };
  for (const auto& [name, bytes] : animations) {
    if (bytes.empty()) continue;  // no AVIF encoder in this libavif
    auto capped = open_image_source(bytes, std::nullopt, few);
    ASSERT_FALSE(capped.ok()) << name;
    EXPECT_EQ(capped.error(), animation_too_many_frames(2)) << name;
    SourceLimits enough;
    // The same bytes open with a cap equal to their frame count. This shows that the cap is
    // inclusive and that the refusal above came from the count, not from a broken fixture.
    enough.max_frames = 3;
    auto opened = open_image_source(bytes, std::nullopt, enough);
    ASSERT_TRUE(opened.ok()) << name << ": " << opened.error().message;
    EXPECT_EQ(opened->frame_count(), 3u) << name;
  }

  std::string bad_crc = test::make_png(4, 4, PNG_FORMAT_RGB);
  // The signature takes 8 bytes, the chunk's length and type 4 each and the IHDR data 13, so the
  // checksum starts at 8 + 8 + 13 = 29. XOR with a nonzero value is sure to change the byte,
  // whatever the encoder wrote.
  bad_crc[29] ^= 0x55;  // inside IHDR's CRC
  auto crc = open_image_source(bad_crc);
  ASSERT_FALSE(crc.ok());
  EXPECT_EQ(crc.error().message,
            "The PNG file is damaged: a chunk fails its checksum (libpng: IHDR: CRC error)");

  // An empty APP0 segment, then a baseline frame header whose length of 3 leaves one byte, the
  // precision, and no room for the sides. Only the fixed parts of the message are compared, so
  // libjpeg's own wording may vary.
  auto jpeg = open_image_source(std::string("\xFF\xD8\xFF\xE0\x00\x02\xFF\xC0\x00\x03\x08", 11));
  ASSERT_FALSE(jpeg.ok());
  EXPECT_EQ(jpeg.error().message.rfind("The JPEG file ", 0), 0u) << jpeg.error().message;
  EXPECT_NE(jpeg.error().message.find(" (libjpeg: "), std::string::npos) << jpeg.error().message;

  EXPECT_FALSE(image_source_from_bytes(""));
  EXPECT_FALSE(image_source_from_bytes("hello, not a picture at all"));
  EXPECT_FALSE(image_source_from_bytes(tga_header(0, 5, 2, 24, 0)));  // no width: not a TGA
  EXPECT_FALSE(image_source_from_bytes(icon_file({})));               // empty directory
}

TEST(ImageSource, HostileLengthsStayInsideTheBuffer) {
  // Lengths near 2^32 and 2^64 must end walks, never wrap an offset.
  std::string icns = "icns";
  put_be32(icns, 0xFFFFFFFF);
  icns += "ic08";
  // The chunk begins at offset 8, so its claimed end is 0xFFFFFFF8. Adding another 8-byte chunk
  // header to that in 32 bits would give 0, back at the start of the file.
  put_be32(icns, 0xFFFFFFF0);
  EXPECT_FALSE(image_source_from_bytes(icns));

  std::string jp2("\x00\x00\x00\x0C\x6A\x50\x20\x20\x0D\x0A\x87\x0A", 12);
  // A box length of 1 says that the real length follows the type as 64 bits. Here that is 2^64 -
  // 16, which from offset 12 leaves only 4 before the sum wraps.
  jp2 += std::string("\x00\x00\x00\x01jp2h\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xF0", 16);
  EXPECT_FALSE(image_source_from_bytes(jp2));

  std::string heif = box("ftyp", "heic\0\0\0\0mif1heic");
  // Adding 2^64 - 1 to a box's offset wraps to the byte before it, so a walk that used the sum
  // unchecked would step backwards. The metadata reader is also called directly, as it answers
  // with an empty result where opening fails.
  heif += std::string("\x00\x00\x00\x01meta\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 16);
  EXPECT_EQ(imgsrc::read_heif_meta(heif).gain_map, GainMapKind::none);
  EXPECT_FALSE(image_source_from_bytes(heif));

  std::string ico;
  put_le16(ico, 0);
  put_le16(ico, 1);
  put_le16(ico, 1);
  ico += std::string(8, '\0');
  // Offset plus size is 0x1FFFFFFFE, which 32 bits would cut to 0xFFFFFFFE. The file itself ends
  // after 22 bytes, so neither value can be used.
  put_le32(ico, 0xFFFFFFFF);  // bytes
  put_le32(ico, 0xFFFFFFFF);  // offset
  EXPECT_FALSE(image_source_from_bytes(ico));
}

TEST(ImageSource, HeifTransformsMapToExifOrientation) {
  EXPECT_EQ(imgsrc::orientation_from_transforms(0, std::nullopt), 1);
  EXPECT_EQ(imgsrc::orientation_from_transforms(1, std::nullopt), 8);  // a quarter turn anticlockwise
  EXPECT_EQ(imgsrc::orientation_from_transforms(2, std::nullopt), 3);
  EXPECT_EQ(imgsrc::orientation_from_transforms(3, std::nullopt), 6);
  EXPECT_EQ(imgsrc::orientation_from_transforms(0, 1u), 2);  // left and right exchanged
  EXPECT_EQ(imgsrc::orientation_from_transforms(0, 0u), 4);  // top and bottom exchanged
  // The rotation, in anticlockwise quarter turns, applies before the mirror, and the order
  // matters. Three turns take the rows a b / c d to c a / d b, and exchanging left and right gives
  // a c / b d, orientation 5. Mirroring first would give 7.
  EXPECT_EQ(imgsrc::orientation_from_transforms(3, 1u), 5);
  EXPECT_EQ(imgsrc::orientation_from_transforms(1, 1u), 7);
}

TEST(HeaderSize, ReadsTheCommonRasterHeaders) {
  struct Row {
    std::string name;
    std::string bytes;
    HeaderSizeStatus status;
    PixelSize size;
  };
  const std::string jpeg = test::make_jpeg(31, 9);
  // need_more means that the format is recognised but its size lies beyond the bytes given;
  // unknown means that no signature matched, and more bytes are not asked for. Empty input counts
  // as unknown. TGA does too, although open_image_source reads it. The sizes of rows that are not
  // found are placeholders and are not compared.
  const std::vector<Row> rows = {
      {"png", test::make_png(7, 5, PNG_FORMAT_RGB), HeaderSizeStatus::found, {7, 5}},
      {"gif", test::make_gif(9, 4, 1, false), HeaderSizeStatus::found, {9, 4}},
      {"jpeg", jpeg, HeaderSizeStatus::found, {31, 9}},
      {"jpeg_cut_before_sof", jpeg.substr(0, 22), HeaderSizeStatus::need_more, {}},
      {"jpeg_cut_inside_app", test::make_jpeg(8, 8, {{JPEG_APP0 + 1, std::string(40000, 'x')}}).substr(0, 30000),
       HeaderSizeStatus::need_more, {}},
      {"webp_lossy", test::make_webp(16, 8, false, false), HeaderSizeStatus::found, {16, 8}},
      {"webp_lossless", test::make_webp(5, 3, true, true), HeaderSizeStatus::found, {5, 3}},
      {"webp_vp8x", test::make_animated_webp(4, 6, 2), HeaderSizeStatus::found, {4, 6}},
      {"bmp_top_down", bmp_file(40, -30, 24), HeaderSizeStatus::found, {40, 30}},
      {"psd", psd_header(3, 20, 30, 8, 3), HeaderSizeStatus::found, {30, 20}},
      {"tga_has_no_signature", tga_header(3, 3, 2, 24, 0), HeaderSizeStatus::unknown, {}},
      {"empty", "", HeaderSizeStatus::unknown, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const HeaderSize hs = read_header_size(row.bytes);
    EXPECT_EQ(hs.status, row.status);
    if (row.status == HeaderSizeStatus::found) {
      EXPECT_EQ(hs.size, row.size);
    }
  }
  test::TempDir dir;
  test::write_tiff((dir / "a.tif").string(), 21, 13, 1, false);
  const HeaderSize tiff = read_header_size(test::read_file(dir / "a.tif"));
  EXPECT_EQ(tiff.status, HeaderSizeStatus::found);
  EXPECT_EQ(tiff.size, (PixelSize{21, 13}));
}

}  // namespace
}  // namespace qm

namespace qm {
namespace {

TEST(ImageSource, AvifFromLibavif) {
  const std::string still = test::make_avif(24, 16, 1, true);
  if (still.empty()) GTEST_SKIP() << "libavif has no AV1 encoder here";
  auto source = open_image_source(still);
  ASSERT_TRUE(source.ok()) << source.error().message;
  EXPECT_EQ(source->type_identifier(), "public.avif");
  EXPECT_EQ(*source->properties(0), (FrameProperties{24, 16, 8, 1, true, false, "RGB"}));
  auto frame = decode_frame(*source, 0);
  ASSERT_TRUE(frame.ok()) << frame.error().message;
  // Sample 3 is the first pixel's alpha, which must come through the decode as fully transparent.
  EXPECT_EQ(frame->pixels8[3], 0);

  auto sequence = open_image_source(test::make_avif(8, 8, 3, false));
  ASSERT_TRUE(sequence.ok()) << sequence.error().message;
  EXPECT_EQ(sequence->frame_count(), 3u);
  // The last frame is asked for directly, without decoding frames 0 and 1 first, so decode_frame
  // has to reach it from a fresh source.
  EXPECT_TRUE(decode_frame(*sequence, 2).ok());
}

TEST(ImageSource, JxlFromLibjxl) {
  auto source = open_image_source(test::make_jxl(9, 5, true));
  ASSERT_TRUE(source.ok()) << source.error().message;
  EXPECT_EQ(source->type_identifier(), "public.jpeg-xl");
  EXPECT_EQ(*source->properties(0), (FrameProperties{9, 5, 8, 1, true, false, "RGB"}));
  auto frame = decode_frame(*source, 0);
  ASSERT_TRUE(frame.ok()) << frame.error().message;
  EXPECT_EQ(frame->pixels8[4], 20);  // lossless: the second pixel's red sample, written as 4 × 5
}

}  // namespace
}  // namespace qm
