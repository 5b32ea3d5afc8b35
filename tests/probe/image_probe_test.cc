/*
 * Checks which facts the image probe reports for many formats: size as shown, animation, alpha,
 * bit depth and HDR kind. The fixture writes the bytes to an allowed temporary folder and calls
 * probe_image with the path and the first 64 KiB, so tests can place data beyond that head and see
 * whether the file is read again. Results are mostly compared whole, and an absent value means not
 * learned. Where a helper returns an empty string for want of an encoder, that check is skipped.
 * Two tests call the head parsers directly on hand-made bytes.
 */
#include "probe/image_probe.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <vector>

#include "support/image_fixtures.h"
#include "probe/image_head.h"
#include "support/temp_dir.h"

namespace qm {

// Readable failures: a MediaInfo prints as its JSON.
void PrintTo(const MediaInfo& m, std::ostream* os) { *os << media_info_to_json(m).dump(); }

namespace {

// Builds the whole expected result, so a comparison also fails when a field is set that should be
// absent.
MediaInfo facts(std::optional<uint32_t> w, std::optional<uint32_t> h, std::optional<bool> animated,
                std::optional<bool> alpha, std::optional<uint32_t> depth,
                std::optional<HdrKind> hdr = std::nullopt) {
  MediaInfo m;
  m.width = w;
  m.height = h;
  m.animated = animated;
  m.has_alpha = alpha;
  m.bit_depth = depth;
  m.hdr = hdr;
  return m;
}

// The acTL chunk marks an animated PNG: the frame count, then the number of plays, where 0 means
// without end.
std::string actl(uint32_t frames) {
  std::string data;
  test::put_be32(data, frames);
  test::put_be32(data, 0);
  return test::png_chunk("acTL", data);
}

struct ProbeCase {
  std::string name;
  std::string bytes;
  FileFormat format;
  MediaInfo expected;
};

class ImageProbe : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(add_allowed_root(roots_, dir_.str()).ok()); }

  // Passes at most the first 65,536 bytes as the head while the complete file lies on disk; tests
  // of later data depend on that split.
  MediaInfo probe(const std::string& name, const std::string& bytes, FileFormat format) {
    const auto path = dir_ / name;
    test::write_file(path, bytes);
    return probe_image(roots_, path.string(), format, std::string_view(bytes).substr(0, 65536));
  }

  test::TempDir dir_;
  AllowedRoots roots_;
};

TEST_F(ImageProbe, FactsByFormat) {
  const std::string rgb = test::make_png(6, 4, PNG_FORMAT_RGB);
  const std::string gain_xmp = test::xmp_segment("<x:xmpmeta hdrgm:Version=\"1.0\"/>");
  const std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\"/>";
  // An acTL chunk counts only before the image data, so the one placed before IEND leaves the PNG
  // still. The 12-byte GIF holds its width and height but not the whole 13-byte header, so its
  // other facts stay absent. The BMP has 10 and 5 at offsets 18 and 22; its length is given
  // because the bytes contain zeros. The SVG sets nothing, though it states a size.
  const std::vector<ProbeCase> cases = {
      {"actl_before_idat.png", test::png_insert_before(rgb, "IDAT", actl(2)), FileFormat::png,
       facts(6, 4, true, false, 8)},
      {"actl_after_idat.png", test::png_insert_before(rgb, "IEND", actl(2)), FileFormat::png,
       facts(6, 4, false, false, 8)},
      {"palette_trns.png", test::make_png(5, 5, PNG_FORMAT_RGBA_COLORMAP), FileFormat::png,
       facts(5, 5, false, true, 1)},  // two colours: a 1-bit palette
      {"rgba16.png", test::make_png(2, 3, PNG_FORMAT_LINEAR_RGB_ALPHA), FileFormat::png,
       facts(2, 3, false, true, 16)},
      {"one_frame.gif", test::make_gif(9, 4, 1, false), FileFormat::gif, facts(9, 4, false, false, 8)},
      {"two_frames.gif", test::make_gif(9, 4, 2, true), FileFormat::gif, facts(9, 4, true, true, 8)},
      {"short.gif", test::make_gif(9, 4, 1, false).substr(0, 12), FileFormat::gif,
       facts(9, 4, std::nullopt, std::nullopt, std::nullopt)},
      {"lossy.webp", test::make_webp(16, 8, false, false), FileFormat::webp,
       facts(16, 8, false, false, std::nullopt)},
      {"lossless_alpha.webp", test::make_webp(5, 3, true, true), FileFormat::webp,
       facts(5, 3, false, true, std::nullopt)},
      {"animated.webp", test::make_animated_webp(4, 4, 2), FileFormat::webp,
       facts(4, 4, true, false, std::nullopt)},
      {"plain.jpg", test::make_jpeg(33, 17), FileFormat::jpeg, facts(33, 17, false, false, std::nullopt)},
      {"gain_in_head.jpg", test::make_jpeg(8, 8, {{JPEG_APP0 + 1, gain_xmp}}), FileFormat::jpeg,
       facts(8, 8, false, false, std::nullopt, HdrKind::gainmap)},
      {"picture.bmp", std::string("BM\0\0\0\0\0\0\0\0\x36\0\0\0\x28\0\0\0\x0A\0\0\0\x05\0\0\0\x01\0\x18\0", 30),
       FileFormat::bmp, facts(10, 5, false, std::nullopt, std::nullopt)},
      {"drawing.svg", svg, FileFormat::svg, MediaInfo{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(probe(c.name, c.bytes, c.format), c.expected);
  }
}

// An 8-bit RGBA PNG of w × h whose pixel `clear` (when given) has alpha `alpha`, the rest opaque.
std::string rgba_png(uint32_t w, uint32_t h, std::optional<size_t> clear, uint8_t alpha) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = w;
  image.height = h;
  image.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> pixels(size_t{w} * h * 4);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = i % 4 == 3 ? 255 : uint8_t(i * 13);
  if (clear) pixels[*clear * 4 + 3] = alpha;
  png_alloc_size_t size = 0;
  // This call only finds the size for the buffer; the next one writes. A row stride of 0 means
  // rows without padding.
  EXPECT_TRUE(png_image_write_get_memory_size(image, size, 0, pixels.data(), 0, nullptr));
  std::string out(size, '\0');
  EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr));
  out.resize(size);
  return out;
}

// Alpha for planning means a pixel below full opacity, not a format that could hold one.
TEST_F(ImageProbe, PngAlphaMeansATranslucentPixel) {
  // Alpha 254 in pixel 1,199 is the very last byte, so the check has to reach the end and treat
  // one step below 255 as translucent. The cut at 60 bytes keeps the 33 bytes of signature and
  // header, which still give size, depth and colour type.
  const std::vector<ProbeCase> cases = {
      {"opaque_rgba.png", rgba_png(40, 30, std::nullopt, 255), FileFormat::png,
       facts(40, 30, false, false, 8)},
      {"last_pixel_254.png", rgba_png(40, 30, 40 * 30 - 1, 254), FileFormat::png,
       facts(40, 30, false, true, 8)},
      {"first_pixel_clear.png", rgba_png(40, 30, 0, 0), FileFormat::png, facts(40, 30, false, true, 8)},
      // An animation keeps the header's answer: its other frames are not read.
      {"opaque_apng.png", test::png_insert_before(rgba_png(8, 8, std::nullopt, 255), "IDAT", actl(2)),
       FileFormat::png, facts(8, 8, true, true, 8)},
      // A file that does not decode keeps it too.
      {"cut_rgba.png", rgba_png(40, 30, std::nullopt, 255).substr(0, 60), FileFormat::png,
       facts(40, 30, false, true, 8)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(probe(c.name, c.bytes, c.format), c.expected);
  }
}

// The size as the picture shows: an EXIF orientation that turns it by a quarter exchanges width
// and height; the others keep them.
TEST_F(ImageProbe, JpegSizeFollowsTheExifOrientation) {
  // Builds the EXIF block by hand: a big-endian TIFF header with its directory at offset 8, then
  // one entry, tag 0x0112 of type SHORT, whose two value bytes are added below. The length 24 is
  // passed because the text contains zero bytes.
  const auto exif = [](uint16_t orientation) {
    std::string block("Exif\0\0MM\0\x2A\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01", 24);
    block += static_cast<char>(orientation >> 8);
    block += static_cast<char>(orientation & 0xFF);
    block += std::string(6, '\0');  // the value's padding, then no next directory
    return block;
  };
  // Values 5 to 8 include a quarter turn, so 30 × 20 is reported as 20 × 30. 9 is outside the
  // defined range of 1 to 8 and is treated as no turn.
  const std::vector<std::pair<uint16_t, MediaInfo>> cases = {
      {1, facts(30, 20, false, false, std::nullopt)}, {3, facts(30, 20, false, false, std::nullopt)},
      {5, facts(20, 30, false, false, std::nullopt)}, {6, facts(20, 30, false, false, std::nullopt)},
      {8, facts(20, 30, false, false, std::nullopt)}, {9, facts(30, 20, false, false, std::nullopt)},
  };
  for (const auto& [orientation, expected] : cases) {
    SCOPED_TRACE(orientation);
    EXPECT_EQ(probe("turned.jpg", test::make_jpeg(30, 20, {{JPEG_APP0 + 1, exif(orientation)}}), FileFormat::jpeg),
              expected);
  }
}

// TIFF, WebP and HEIC carry the orientation in their own places (the TIFF tag, an EXIF chunk after
// the picture data, the irot and imir boxes): each is listed at its shown size too.
TEST_F(ImageProbe, TurnedPicturesListAtTheirShownSize) {
  // The same block as in the JPEG test without the 6 bytes of the Exif marker, hence 18 and not
  // 24.
  const auto exif = [](uint16_t orientation) {
    std::string block("MM\0\x2A\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01", 18);
    block += static_cast<char>(orientation >> 8);
    block += static_cast<char>(orientation & 0xFF);
    return block + std::string(6, '\0');
  };
  const auto tiff = [&](uint16_t orientation) {
    const auto path = dir_ / "turned.tiff";
    test::write_tiff(path.string(), 30, 20, 1, false, orientation);
    return test::read_file(path);
  };
  const std::string plain_heic = test::make_heic_with_alpha(30, 20);
  for (const uint16_t orientation : {1, 3, 5, 6, 7, 8}) {
    SCOPED_TRACE(orientation);
    const bool turned = orientation >= 5;
    const uint32_t w = turned ? 20 : 30, h = turned ? 30 : 20;
    const MediaInfo t = probe("turned.tiff", tiff(orientation), FileFormat::tiff);
    EXPECT_EQ(std::pair(t.width, t.height), std::pair(std::optional(w), std::optional(h))) << "tiff";
    const MediaInfo webp = probe("turned.webp", test::make_webp_with_exif(30, 20, exif(orientation)), FileFormat::webp);
    EXPECT_EQ(webp, facts(w, h, false, false, 8));
    if (plain_heic.empty()) continue;  // no HEVC encoder in this build of libheif
    // libheif stores the picture it is given turned back (20 × 30 for a quarter turn), so that
    // it shows as given: 30 × 20 whatever the orientation.
    const MediaInfo heic = probe("turned.heic", test::make_heic_with_alpha(30, 20, orientation), FileFormat::heic);
    EXPECT_EQ(std::pair(heic.width, heic.height), std::pair(std::optional(30u), std::optional(20u))) << "heic";
  }
}

TEST_F(ImageProbe, JpegGainMapBehindMpfBeyondTheHead) {
  const std::string gain =
      test::make_jpeg(8, 8, {{JPEG_APP0 + 1, test::xmp_segment("<x hdrgm:Version=\"1.0\"/>")}});
  const std::string file = test::make_mpf_jpeg(400, 400, gain, true);
  ASSERT_GT(file.size() - gain.size(), 65536u);  // the gain map's metadata lies past the head
  EXPECT_EQ(probe("mpf.jpg", file, FileFormat::jpeg),
            facts(400, 400, false, false, std::nullopt, HdrKind::gainmap));
  // A second picture alone is no gain map: without the metadata hdr stays absent.
  const std::string plain = test::make_mpf_jpeg(40, 40, test::make_jpeg(4, 4), false);
  EXPECT_EQ(probe("mpf_plain.jpg", plain, FileFormat::jpeg), facts(40, 40, false, false, std::nullopt));
}

TEST_F(ImageProbe, JpegFrameHeaderPastTheHead) {
  // Two 40 kB APP segments push the frame header beyond the 64 KiB head: the file is read again.
  const std::string big_app(40000, 'x');
  // One segment could not do it: a JPEG segment holds at most 65,533 bytes of data, less than the
  // head.
  const std::string jpeg = test::make_jpeg(21, 12, {{JPEG_APP0 + 1, big_app}, {JPEG_APP0 + 3, big_app}});
  ASSERT_GT(jpeg.size(), 65536u);
  EXPECT_EQ(probe("late_sof.jpg", jpeg, FileFormat::jpeg), facts(21, 12, false, false, std::nullopt));
}

TEST_F(ImageProbe, IconFileReportsItsLargestImage) {
  std::string dir;
  test::put_le16(dir, 0);
  test::put_le16(dir, 1);
  test::put_le16(dir, 3);
  std::string data;
  // The largest image is in the middle, so taking simply the first or the last entry would fail.
  for (uint32_t side : {16u, 48u, 32u}) {
    const std::string png = test::make_png(side, side, PNG_FORMAT_RGBA);
    dir.push_back(static_cast<char>(side));
    dir.push_back(static_cast<char>(side));
    dir += std::string(2, '\0');
    test::put_le16(dir, 1);
    test::put_le16(dir, 32);
    test::put_le32(dir, static_cast<uint32_t>(png.size()));
    // Offsets count from the start of the file: 6 header bytes and three 16-byte entries put the
    // first image at 54. This must be computed before the image is appended to data.
    test::put_le32(dir, 6 + 16 * 3 + static_cast<uint32_t>(data.size()));
    data += png;
  }
  EXPECT_EQ(probe("icon.ico", dir + data, FileFormat::otherImage), facts(48, 48, false, true, 8));
}

TEST_F(ImageProbe, TiffFromLibtiff) {
  const auto path = dir_ / "pages.tif";
  test::write_tiff(path.string(), 21, 13, 2, true);
  const std::string bytes = test::read_file(path);
  EXPECT_EQ(probe_image(roots_, path.string(), FileFormat::tiff, bytes.substr(0, 65536)),
            facts(21, 13, false, true, 8));
}

TEST_F(ImageProbe, HeicWithAlphaFromLibheif) {
  const std::string heic = test::make_heic_with_alpha(64, 32);
  if (heic.empty()) GTEST_SKIP() << "libheif has no HEVC encoder here";
  EXPECT_EQ(probe("alpha.heic", heic, FileFormat::heic), facts(64, 32, false, true, 8));
}

TEST_F(ImageProbe, CutHeicTakesItsFactsFromTheItemMetadata) {
  const std::string heic = test::make_heic_with_alpha(64, 32);
  if (heic.empty()) GTEST_SKIP() << "libheif has no HEVC encoder here";
  const size_t mdat = heic.find("mdat");
  ASSERT_NE(mdat, std::string::npos);
  // Keeps the item metadata in front of the mdat box and just 16 bytes of its content, so the
  // picture cannot be decoded and the facts must come from the metadata.
  EXPECT_EQ(probe("cut.heic", heic.substr(0, mdat + 20), FileFormat::heic), facts(64, 32, false, true, 8));
}

TEST_F(ImageProbe, TiffDirectoryPastTheFirst16MiB) {
  // A sparse file: the header, then the only directory 17 MiB in; in both byte orders.
  const uint32_t at = 17u << 20;
  for (const bool big : {false, true}) {
    SCOPED_TRACE(big ? "MM" : "II");
    // Appends the low n bytes of v in the file's byte order: 300 (0x012C) in two bytes is 01 2C
    // for MM and 2C 01 for II.
    auto put = [&](std::string& s, uint32_t v, int n) {
      for (int i = 0; i < n; ++i) s += char((v >> (8 * (big ? n - 1 - i : i))) & 0xFF);
    };
    std::string head = big ? std::string("MM\0*", 4) : std::string("II*\0", 4);
    put(head, at, 4);
    std::string dir;
    // Two entries follow, each with tag, type, count and value. The width is a SHORT (type 3),
    // which takes the first two bytes of the 4-byte value field in both byte orders, so two zero
    // bytes pad it; the height is a LONG (type 4). The final 0 says that no further directory
    // follows.
    put(dir, 2, 2);
    put(dir, 256, 2), put(dir, 3, 2), put(dir, 1, 4), put(dir, 300, 2), put(dir, 0, 2);
    put(dir, 257, 2), put(dir, 4, 2), put(dir, 1, 4), put(dir, 200, 4);
    put(dir, 0, 4);
    const auto path = dir_ / (big ? "big-endian.tif" : "little-endian.tif");
    {
      // The inner block closes the stream, so the data is written out before the probe opens the
      // file. Seeking past the end leaves a hole instead of 17 MiB of data.
      std::ofstream out(path, std::ios::binary);
      out << head;
      out.seekp(at);
      out << dir;
    }
    EXPECT_EQ(probe_image(roots_, path.string(), FileFormat::tiff, head),
              facts(300, 200, std::nullopt, std::nullopt, std::nullopt));
  }
}

TEST_F(ImageProbe, UnreadableFilesLeaveFactsAbsent) {
  // Outside the allowed folders: nothing beyond what the head alone decides.
  test::TempDir other;
  const auto path = other / "x.gif";
  const std::string gif = test::make_gif(3, 3, 2, false);
  test::write_file(path, gif);
  // Width and height come from the head although the file may not be opened. Animation stays
  // absent, even though the GIF has two frames and this head holds all its bytes.
  EXPECT_EQ(probe_image(roots_, path.string(), FileFormat::gif, gif), facts(3, 3, std::nullopt, std::nullopt, std::nullopt));
  // A TIFF-named file that no reader takes gets nothing from the source step.
  EXPECT_EQ(probe("broken.tif", std::string("II*\0\xFF\xFF\xFF\x7F", 8), FileFormat::tiff), MediaInfo{});
}

TEST(ImageHead, HeifMarkersInTheHead) {
  // The literal is split after \x18 because the f of ftyp would otherwise be read as another hex
  // digit. 0x18 = 24 is the box length: size, type, main brand, version and two compatible brands
  // of 4 bytes each.
  std::string avis("\0\0\0\x18" "ftypavis\0\0\0\0avifmsf1", 24);
  EXPECT_EQ(heif_head_facts(avis).animated, true);
  std::string still("\0\0\0\x18" "ftypheic\0\0\0\0mif1heic", 24);
  EXPECT_EQ(heif_head_facts(still).animated, false);
  // Without the marker alpha is absent rather than false; the auxiliary type name below turns it
  // to true.
  EXPECT_EQ(heif_head_facts(still).has_alpha, std::nullopt);
  EXPECT_EQ(heif_head_facts(still + "urn:mpeg:mpegB:cicp:systems:auxiliary:alpha").has_alpha, true);
  EXPECT_TRUE(heif_head_facts(still + "urn:com:apple:photo:2020:aux:hdrgainmap").gain_map);
  EXPECT_EQ(heif_head_facts("abc").animated, false);
}

TEST(ImageHead, GifWalkEdges) {
  // Signature and screen descriptor take 13 bytes; with fewer there is no result at all.
  EXPECT_FALSE(gif_block_walk("GIF89a\x01\0\x01\0\0\0").has_value());
  // An image descriptor cut before its flags byte still counts as the first image.
  std::string cut("GIF89a\x01\0\x01\0\0\0\0\x2C\0\0", 16);
  EXPECT_EQ(gif_block_walk(cut), (GifWalk{false, false}));
  // A colour-table flag naming more bytes than the file holds ends the walk without harm.
  std::string huge("GIF89a\x01\0\x01\0\xFF\0\0", 13);
  EXPECT_EQ(gif_block_walk(huge), (GifWalk{false, false}));
}

}  // namespace
}  // namespace qm

namespace qm {
namespace {

// Adds nothing to ImageProbe; it only gives the AVIF test a suite name of its own.
class AvifProbe : public ImageProbe {};

TEST_F(AvifProbe, AlphaAndSequenceFromLibavif) {
  const std::string still = test::make_avif(24, 16, 1, true);
  if (still.empty()) GTEST_SKIP() << "libavif has no AV1 encoder here";
  EXPECT_EQ(probe("alpha.avif", still, FileFormat::avif), facts(24, 16, false, true, 8));
  EXPECT_EQ(probe("seq.avif", test::make_avif(8, 8, 2, false), FileFormat::avif),
            facts(8, 8, true, false, 8));
}

}  // namespace
}  // namespace qm

namespace qm {
namespace {

TEST_F(ImageProbe, CameraRawTakesItsSizeFromLibraw) {
  const auto path = dir_ / "x.dng";
  test::write_dng(path.string(), 64, 48, 1);
  const std::string bytes = test::read_file(path);
  // Passed as raw, the file is reported at its 64 × 48 pixels and 16 bits; animation and alpha are
  // false here, not absent.
  EXPECT_EQ(probe_image(roots_, path.string(), FileFormat::raw, bytes.substr(0, 65536)),
            facts(64, 48, false, false, 16));
}

}  // namespace
}  // namespace qm
