// The TIFF path: the rewrite (every tag carried, the policy applied, the samples checked at their
// stored depth), the driver's choices, and the writer behind downscales.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/image/still_decode.h"
#include "engine/image/metadata/tiff_metadata.h"
#include "engine/image/still_conversion.h"
#include "engine/image/tiff/tiff_driver.h"
#include "imagesource/image_writer.h"
#include "imagesource/tiff_layout.h"
#include "imagesource/tiff_memory.h"
#include "support/encode_options.h"

namespace qm {
namespace {

using namespace imgsrc;

ImageEncodeOptions options_for(MetadataPolicy policy, std::optional<uint32_t> max_edge = std::nullopt) {
  return test::encode_options(QualityGoal::target_score(85), policy, max_edge);
}

// The doubles are copied as they lie in memory, so the output is little-endian when the host is.
// Three values give 24 bytes, which has to agree with the type (12, an eight-byte double) and the
// count of 3 in the pixel scale entry that uses them.
std::string le_doubles(std::initializer_list<double> values) {
  std::string out;
  for (double v : values) out.append(reinterpret_cast<const char*>(&v), 8);
  return out;
}

const std::string kXmp = "<x:xmpmeta><rdf:Description exif:GPSLatitude=\"51,30N\" tiff:Make=\"Cam\"/></x:xmpmeta>";

// An uncompressed little-endian TIFF: smooth samples (so compression pays), GeoTIFF tags, and
// EXIF and GPS directories, XMP and IPTC when `metadata`; strips of `rows` rows.
std::string tiff_source(uint32_t w, uint32_t h, uint16_t samples, uint16_t bits, bool metadata,
                        uint32_t rows = 8, std::vector<imgsrc::TiffEntry> extra = {}) {
  // The directory is described in memory and write_tiff lays it out at the end, so no file offset
  // is worked out here.
  TiffDirectory d;
  // Compression 1 means uncompressed, and photometric is 1 (black is zero) for a single sample or
  // 2 (RGB) otherwise. Bits per sample needs one value for each sample, hence the vector of
  // `samples` copies: RGB at 8 bits stores 8, 8, 8.
  d.entries = {tiff_long_entry(256, {w}, false), tiff_long_entry(257, {h}, false),
               tiff_short_entry(258, std::vector<uint16_t>(samples, bits), false),
               tiff_short_entry(259, {1}, false), tiff_short_entry(262, {uint16_t(samples == 1 ? 1 : 2)}, false),
               tiff_short_entry(277, {samples}, false), tiff_long_entry(278, {rows}, false),
               imgsrc::TiffEntry{33550, 12, 3, le_doubles({0.5, 0.5, 0.0})},
               tiff_short_entry(34735, {1, 1, 0, 0}, false)};
  // Extra sample type 2 declares the fourth channel as unassociated alpha; without it a reader has
  // no statement of what that channel means.
  if (samples == 4) d.entries.push_back(tiff_short_entry(338, {2}, false));
  // `extra` was taken by value, so its entries can be moved out. They land after the GeoTIFF tags
  // whatever their tag number, so the list handed to write_tiff is not in ascending order.
  for (imgsrc::TiffEntry& e : extra) d.entries.push_back(std::move(e));
  if (metadata) {
    TiffDirectory exif, gps;
    // The explicit length of 20 counts the terminating NUL that a TIFF ASCII value must include;
    // building the string from the bare literal would stop before it.
    exif.entries = {tiff_bytes_entry(36867, 2, std::string("2024:01:02 03:04:05\0", 20))};
    gps.entries = {tiff_bytes_entry(1, 2, std::string("N\0", 2))};
    d.subs = {{kTiffTagExifIfd, exif}, {kTiffTagGpsIfd, gps}};
    d.entries.push_back(tiff_bytes_entry(kTiffTagXmp, 1, kXmp));
    // An IPTC dataset: the marker 0x1c, record 2, dataset 5, a two-byte big-endian length of 4,
    // then "name". That is 5 + 4 = 9 bytes, and the length has to be given because a zero byte
    // sits in the middle.
    d.entries.push_back(tiff_bytes_entry(kTiffTagIptc, 7, std::string("\x1c\x02\x05\x00\x04name", 9)));
  }
  // Tags 273 and 279 are the strip offsets and strip byte counts. They are named here instead of
  // being entries because their values depend on where the chunks end up.
  d.offsets_tag = 273;
  d.counts_tag = 279;
  // Widening `w` first keeps the product out of 32-bit arithmetic. A 64-pixel RGB row at 8 bits
  // takes 64 * 3 * 8 / 8 = 192 bytes.
  const size_t row_bytes = size_t{w} * samples * bits / 8;
  // `rows` must be above zero or the loop would not advance. 40 rows in strips of 8 make five
  // strips, `rows` equal to `h` makes a single one, and the std::min shortens a last strip that is
  // not full.
  for (uint32_t y0 = 0; y0 < h; y0 += rows) {
    std::string strip;
    for (uint32_t y = y0; y < std::min(h, y0 + rows); ++y)
      for (size_t i = 0; i < row_bytes; i += bits / 8) {
        // The value climbs by 3 per row, 2 per column and 40 per channel, modulo 256. Row 5,
        // column 3 of a grey image gives 15 + 6 = 21. SixteenBitSamplesDecodeAtSixteenBits repeats
        // this formula, so the two must change together.
        const uint32_t v = (y * 3 + (i / (bits / 8)) / samples * 2 + (i / (bits / 8)) % samples * 40) % 256;
        if (bits == 16) {
          // Multiplying by 257 puts the same value in both bytes, and the row term then makes the
          // low byte differ on two rows out of three. A path that kept just eight bits could not
          // restore those samples.
          const uint16_t s = static_cast<uint16_t>(v * 257 + (y % 3));
          strip.append(reinterpret_cast<const char*>(&s), 2);
        } else {
          strip.push_back(static_cast<char>(v));
        }
      }
    d.chunks.push_back(std::move(strip));
  }
  return *write_tiff(d, false);
}

// A problem is recorded with EXPECT and an empty directory comes back, since gtest's ASSERT macros
// can be used only in functions returning void.
TiffDirectory ifd0_of(const std::string& file) {
  const auto header = imgsrc::tiff_header(file);
  EXPECT_TRUE(header);
  if (!header) return TiffDirectory{};
  auto dir = read_tiff_directory(file, header->big, header->first_ifd, false);
  EXPECT_TRUE(dir.ok());
  return dir.ok() ? *dir : TiffDirectory{};
}

// EXIF and GPS directories are held in `subs`, apart from the plain entries, so the tests look for
// them here and use find() for ordinary tags.
bool has_sub(const TiffDirectory& d, uint16_t tag) {
  for (const TiffSubDirectory& sub : d.subs)
    if (sub.tag == tag) return true;
  return false;
}

TEST(TiffPath, RewriteCarriesTagsAndAppliesThePolicy) {
  const std::string source = tiff_source(64, 40, 3, 8, true);
  // Decoded once, before the loop, as the reference that the output of each policy is compared
  // with.
  const RgbaImage pixels = decode_still(source, true)->image;
  // The expected outcome per policy. noLocation drops the GPS directory and the position inside
  // the XMP yet keeps the rest, which is why `xmp` and `xmp_gps` are separate columns.
  struct Case {
    MetadataPolicy policy;
    bool exif, gps, xmp, xmp_gps, iptc;
  } cases[] = {
      {MetadataPolicy::keep, true, true, true, true, true},
      {MetadataPolicy::noLocation, true, false, true, false, true},
      {MetadataPolicy::strip, false, false, false, false, false},
  };
  for (const Case& c : cases) {
    auto options = options_for(c.policy);
    auto result = compress_tiff(options, source);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result->format, FileFormat::tiff);
    EXPECT_EQ(result->score, 100.0);
    EXPECT_LT(result->bytes.size(), source.size());
    const TiffDirectory d = ifd0_of(result->bytes);
    // The tag is a little-endian SHORT, so its first byte is enough for values below 256. Both LZW
    // (5) and Deflate (8) are accepted because the smaller result may come from either.
    const uint16_t compression = static_cast<uint8_t>(d.find(259)->value[0]);
    EXPECT_TRUE(compression == 5 || compression == 8);
    // GeoTIFF tags survive every policy, unchanged.
    ASSERT_TRUE(d.find(33550) && d.find(34735));
    EXPECT_EQ(d.find(33550)->value, le_doubles({0.5, 0.5, 0.0}));
    EXPECT_EQ(has_sub(d, kTiffTagExifIfd), c.exif);
    EXPECT_EQ(has_sub(d, kTiffTagGpsIfd), c.gps);
    EXPECT_EQ(d.find(kTiffTagXmp) != nullptr, c.xmp);
    if (d.find(kTiffTagXmp)) {
      EXPECT_EQ(d.find(kTiffTagXmp)->value.find("exif:GPS") != std::string::npos, c.xmp_gps);
      // The camera make must outlive the removal of the position, so dropping the whole XMP
      // packet, or its whole description, would not satisfy noLocation.
      EXPECT_NE(d.find(kTiffTagXmp)->value.find("tiff:Make"), std::string::npos);
    }
    EXPECT_EQ(d.find(kTiffTagIptc) != nullptr, c.iptc);
    EXPECT_TRUE(pixels_identical(decode_still(result->bytes, true)->image, pixels));
  }
}

TEST(TiffPath, SingleStripSourcesAreRewritten) {
  // One strip of more than 8 KiB: libtiff reads it back in pieces, and the rows per strip written
  // must follow them.
  struct Case {
    uint16_t samples, bits;
    MetadataPolicy policy;
  } cases[] = {
      {3, 8, MetadataPolicy::keep}, {3, 8, MetadataPolicy::noLocation}, {4, 8, MetadataPolicy::strip},
      {1, 8, MetadataPolicy::noLocation}, {1, 16, MetadataPolicy::strip},
  };
  for (const Case& c : cases) {
    // A strip height equal to the image height gives one strip. Its size is 96 * 96 * 3 = 27,648
    // bytes for RGB and 9,216 for 8-bit grey, the smallest case, so even that one exceeds 8,192.
    const std::string source = tiff_source(96, 96, c.samples, c.bits, true, 96);
    auto options = options_for(c.policy);
    auto result = compress_tiff(options, source);
    ASSERT_TRUE(result.ok());
    EXPECT_LT(result->bytes.size(), source.size()) << c.samples << " " << c.bits;
    const TiffDirectory d = ifd0_of(result->bytes);
    EXPECT_EQ(has_sub(d, kTiffTagGpsIfd), c.policy == MetadataPolicy::keep);
    EXPECT_EQ(has_sub(d, kTiffTagExifIfd), c.policy != MetadataPolicy::strip);
    ASSERT_TRUE(d.find(278));
    // Rows per strip is read as a four-byte value. Anything below 96 means the output has more
    // than one strip, although the source had one.
    uint32_t rows = 0;
    std::memcpy(&rows, d.find(278)->value.data(), 4);
    EXPECT_LT(rows, 96u);
    EXPECT_TRUE(pixels_identical(decode_still(result->bytes, true)->image,
                                 decode_still(source, true)->image));
  }
}

TEST(TiffPath, MetadataRemovalIsNeverSkipped) {
  // A SubIFDs tag the rewrite cannot carry: the pixels are written anew without the metadata.
  const std::vector<imgsrc::TiffEntry> sub_ifds = {tiff_long_entry(330, {8}, false)};
  for (const MetadataPolicy policy : {MetadataPolicy::noLocation, MetadataPolicy::strip}) {
    const std::string source = tiff_source(64, 64, 3, 8, true, 8, sub_ifds);
    // Confirms that the rewrite declines this file. Without this check the assertions below could
    // pass through the ordinary rewrite and say nothing about the second way of writing.
    ASSERT_FALSE(rewrite_tiff(source, 5, policy));
    auto options = options_for(policy);
    auto result = compress_tiff(options, source);
    ASSERT_TRUE(result.ok()) << result.error().error.message;
    const TiffDirectory d = ifd0_of(result->bytes);
    EXPECT_FALSE(has_sub(d, kTiffTagGpsIfd));
    // Writing the pixels anew must not cost more metadata than the policy asks for: noLocation
    // still has its EXIF directory.
    EXPECT_EQ(has_sub(d, kTiffTagExifIfd), policy == MetadataPolicy::noLocation);
    EXPECT_TRUE(pixels_identical(decode_still(result->bytes, true)->image,
                                 decode_still(source, true)->image));
  }
  // Two pages (the directory repeated) holding GPS: never returned with it.
  std::string pages = tiff_source(32, 16, 3, 8, true);
  // In a classic TIFF the offset of the first directory is the four-byte value at byte 4.
  uint32_t first = 0;
  std::memcpy(&first, pages.data() + 4, 4);
  uint16_t entries = 0;
  std::memcpy(&entries, pages.data() + first, 2);
  // A classic directory is a two-byte entry count, 12 bytes per entry and a four-byte offset of
  // the next directory. The copied entries keep their file offsets, so both pages point at the
  // same strips and the same GPS directory.
  std::string copy = pages.substr(first, 2 + 12 * size_t{entries} + 4);
  // A next-directory offset of zero ends the chain, so the copy becomes the last page.
  std::memset(copy.data() + 2 + 12 * size_t{entries}, 0, 4);
  // TIFF directories start on an even offset. The padding has to come before `second` is taken, or
  // the link would point one byte short.
  if (pages.size() % 2) pages.push_back('\0');
  const auto second = static_cast<uint32_t>(pages.size());
  pages += copy;
  // Links the first directory to the copy. The address is taken again from data() because
  // appending may have moved the buffer.
  std::memcpy(pages.data() + first + 2 + 12 * size_t{entries}, &second, 4);
  // The same file is acceptable under keep, where the source is returned byte for byte, and an
  // error under noLocation, where returning it would leak the position.
  for (const MetadataPolicy policy : {MetadataPolicy::keep, MetadataPolicy::noLocation}) {
    auto options = options_for(policy);
    auto result = compress_tiff(options, pages);
    if (policy == MetadataPolicy::keep) {
      ASSERT_TRUE(result.ok());
      EXPECT_EQ(result->bytes, pages);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().error,
                core_error(ErrorCode::engine_failed, "tiff: the metadata cannot be removed from this file"));
    }
  }
  // Nothing to remove: the source stays as it is.
  const std::string bare = tiff_source(64, 64, 3, 8, false, 8, sub_ifds);
  auto options = options_for(MetadataPolicy::strip);
  auto result = compress_tiff(options, bare);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->bytes, bare);
}

TEST(TiffPath, ConversionsCarryTheMetadata) {
  const std::string source = tiff_source(64, 64, 3, 8, true);
  const ImageMetadata read = read_image_metadata(FileFormat::tiff, source);
  ASSERT_TRUE(read.exif && read.xmp);
  EXPECT_TRUE(exif_has_gps(*read.exif));
  EXPECT_EQ(*read.xmp, kXmp);
  for (const FileFormat target : {FileFormat::jpeg, FileFormat::png, FileFormat::webp, FileFormat::avif,
                                  FileFormat::heic}) {
    // HEIC encoding depends on what the machine offers, so the target is left out where no encoder
    // exists.
    if (target == FileFormat::heic && !heic_encoder_available()) continue;
    for (const MetadataPolicy policy : {MetadataPolicy::keep, MetadataPolicy::noLocation}) {
      auto options = options_for(policy);
      auto result = still_conversion(built_in_image_codecs(), options, source, FileFormat::tiff, target);
      ASSERT_TRUE(result.ok()) << format_name(target);
      const ImageMetadata m = read_image_metadata(result->format, result->bytes);
      ASSERT_TRUE(m.exif && m.xmp) << format_name(target);
      EXPECT_EQ(exif_has_gps(*m.exif), policy == MetadataPolicy::keep) << format_name(target);
      // The position must be gone while the camera make survives, which shows the XMP is edited on
      // its way into the other format and not simply dropped.
      EXPECT_EQ(m.xmp->find("exif:GPS") != std::string::npos, policy == MetadataPolicy::keep);
      EXPECT_NE(m.xmp->find("tiff:Make"), std::string::npos);
    }
  }
}

TEST(TiffPath, ChangedSamplesAreRefused) {
  // An 8-bit sample, and the low byte of a 16-bit grey sample that an 8-bit decode cannot see.
  struct Case {
    // Byte 5 of an RGB strip is the blue sample of the second pixel. Byte 0 of a 16-bit grey strip
    // is the low half of the first sample.
    uint16_t samples, bits;
    size_t byte;
  } cases[] = {{3, 8, 5}, {1, 16, 0}};
  for (const Case& c : cases) {
    const std::string source = tiff_source(32, 24, c.samples, c.bits, false);
    auto options = options_for(MetadataPolicy::keep);
    // The control run: with nothing altered the result is smaller than the source. Getting the
    // source back below is therefore due to the altered sample and not to poor compression.
    auto untouched = compress_tiff(options, source);
    ASSERT_TRUE(untouched.ok());
    EXPECT_LT(untouched->bytes.size(), source.size()) << c.bits;
    // Flipping the lowest bit is the smallest change a sample can have, so a comparison with any
    // tolerance would let it through.
    auto result = compress_tiff_with_hook(options, source, [&](std::vector<std::string>& chunks) {
      chunks[0][c.byte] = static_cast<char>(chunks[0][c.byte] ^ 1);
    });
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result->bytes, source) << c.bits;
    EXPECT_EQ(result->score, 100.0);
  }
}

// Two 32 × 16 RGB pages.
std::string two_pages() {
  std::string file;
  {
    // The inner block destroys the handle, and with it the libtiff object, before `file` is
    // returned, so nothing is left unwritten at that point.
    auto h = create_tiff_memory(file, false);
    if (!h || !h->tif) return file;
    TIFF* tif = h->tif.get();
    std::vector<uint8_t> row(32 * 3, 90);
    for (int page = 0; page < 2; ++page) {
      // TIFFSetField is variadic and does not convert its arguments: the 32-bit fields are passed
      // as unsigned values, the 16-bit ones as plain ints.
      TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 32u);
      TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 16u);
      TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
      TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
      TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
      TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 16u);
      for (uint32_t y = 0; y < 16; ++y) TIFFWriteScanline(tif, row.data(), y, 0);
      // Ends the current page. The next one starts with an empty directory, which is why the
      // fields are set again on each pass.
      EXPECT_TRUE(TIFFWriteDirectory(tif));
    }
  }
  return file;
}

TEST(TiffPath, SeveralPagesComeBackUnchanged) {
  const std::string file = two_pages();
  // An edge of 8 would shrink a 32-pixel page, yet several pages take precedence over the size
  // limit and the file is returned as it was.
  for (std::optional<uint32_t> edge : {std::optional<uint32_t>(), std::optional<uint32_t>(8)}) {
    auto options = options_for(MetadataPolicy::keep, edge);
    auto result = compress_tiff(options, file);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result->bytes, file);
  }
}

TEST(TiffPath, ConversionOfSeveralPagesIsNoted) {
  struct Case {
    const char* name;
    std::string file;
    std::vector<Note> notes;
  } cases[] = {
      {"two pages", two_pages(), {Note::firstPageOnly}},
      {"one page", tiff_source(32, 16, 3, 8, false), {}},
  };
  for (const Case& c : cases) {
    auto options = options_for(MetadataPolicy::keep);
    // A lossless goal with PNG as the target leaves no quality to search for, so the case is about
    // the notes alone.
    options.goal = QualityGoal::lossless();
    auto result = still_conversion(built_in_image_codecs(), options, c.file, FileFormat::tiff, FileFormat::png);
    ASSERT_TRUE(result.ok()) << c.name;
    EXPECT_EQ(result->notes, c.notes) << c.name;
  }
}

TEST(TiffPath, DownscaleWritesLzwWithTheSourceMetadata) {
  const std::string source = tiff_source(64, 40, 4, 8, true);
  // An edge of 32 halves the 64 × 40 source, giving the 32 × 20 expected below.
  auto options = options_for(MetadataPolicy::noLocation, 32);
  auto result = compress_tiff(options, source);
  ASSERT_TRUE(result.ok());
  auto decoded = decode_still(result->bytes, true);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->image.width, 32u);
  EXPECT_EQ(decoded->image.height, 20u);
  const TiffDirectory d = ifd0_of(result->bytes);
  EXPECT_EQ(d.find(259)->value[0], 5);
  EXPECT_TRUE(d.find(338));  // the alpha stays
  EXPECT_TRUE(has_sub(d, kTiffTagExifIfd));
  EXPECT_FALSE(has_sub(d, kTiffTagGpsIfd));
  ASSERT_TRUE(d.find(kTiffTagXmp));
  EXPECT_EQ(d.find(kTiffTagXmp)->value.find("exif:GPS"), std::string::npos);
  EXPECT_TRUE(d.find(kTiffTagIptc));

  auto strip = options_for(MetadataPolicy::strip, 32);
  auto bare = compress_tiff(strip, source);
  ASSERT_TRUE(bare.ok());
  const TiffDirectory b = ifd0_of(bare->bytes);
  EXPECT_FALSE(has_sub(b, kTiffTagExifIfd) || has_sub(b, kTiffTagGpsIfd) || b.find(kTiffTagXmp) ||
               b.find(kTiffTagIptc));
}

TEST(TiffPath, WriterDepthsAndProfiles) {
  // 16-bit grey keeps its 16 bits; a grey profile is written only for grey samples.
  DecodedFrame grey;
  grey.width = 8;
  grey.height = 4;
  grey.sixteen_bit = true;
  grey.grey = true;
  // Filling with 65535 first makes the alpha opaque; the loop then overwrites just the three
  // colour samples of each pixel with one equal value. The largest is 124 * 300 + 1 = 37,201, so
  // nothing wraps.
  grey.pixels16.assign(8 * 4 * 4, 65535);
  for (size_t i = 0; i < grey.pixels16.size(); i += 4)
    grey.pixels16[i] = grey.pixels16[i + 1] = grey.pixels16[i + 2] = static_cast<uint16_t>(i * 300 + 1);
  // An ICC header is 128 bytes long and names its colour space at byte 16. That signature is what
  // marks this otherwise blank profile as grey.
  std::string grey_icc(128, '\0');
  grey_icc.replace(16, 4, "GRAY");
  WriterMetadata m;
  m.icc = grey_icc;
  auto bytes = encode_tiff_samples(grey, 6, m);
  ASSERT_TRUE(bytes.ok()) << bytes.error().message;
  const TiffDirectory d = ifd0_of(*bytes);
  // A single SHORT of 16 also shows that one sample per pixel was written, although the frame
  // holds four.
  EXPECT_EQ(d.find(258)->value, std::string("\x10\x00", 2));
  EXPECT_EQ(d.find(274)->value, std::string("\x06\x00", 2));
  EXPECT_TRUE(d.find(kTiffTagIcc));
  auto back = decode_still(*bytes, true);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->orientation, 6);
  EXPECT_TRUE(back->image.grey);

  grey.pixels16[3] = 0;  // one translucent pixel: RGBA, and the grey profile no longer fits
  auto rgba = encode_tiff_samples(grey, 1, m);
  ASSERT_TRUE(rgba.ok());
  const TiffDirectory r = ifd0_of(*rgba);
  EXPECT_EQ(r.find(277)->value, std::string("\x04\x00", 2));
  EXPECT_FALSE(r.find(kTiffTagIcc));
}

TEST(TiffPath, SixteenBitSamplesDecodeAtSixteenBits) {
  // Grey from a file, and RGBA through the writer: every sample comes back exactly.
  const auto grey = decode_still(tiff_source(16, 8, 1, 16, false), true);
  ASSERT_TRUE(grey.ok());
  ASSERT_TRUE(grey->image.sixteen_bit());
  EXPECT_TRUE(grey->image.grey);
  const Bits16& g = *grey->image.bits16();
  // Decoded pixels hold four samples, so the index is (5 * 16 + 3) * 4 = 332. The expected value
  // is 21 * 257 + 2 = 5,399, and the next line checks that grey was copied into green.
  EXPECT_EQ(g[(5 * 16 + 3) * 4], (5 * 3 + 3 * 2) * 257 + 5 % 3);  // row 5, column 3 (tiff_source)
  EXPECT_EQ(g[(5 * 16 + 3) * 4 + 1], g[(5 * 16 + 3) * 4]);

  DecodedFrame rgba;
  rgba.width = 5;
  rgba.height = 3;
  rgba.sixteen_bit = true;
  // The 60 samples all differ, the last being 59 * 1021 + 7 = 60,246. Alpha varies with them, so
  // multiplying colour by alpha on the way would break the exact match.
  for (uint16_t i = 0; i < 5 * 3 * 4; ++i) rgba.pixels16.push_back(static_cast<uint16_t>(i * 1021 + 7));
  auto bytes = encode_tiff_samples(rgba, 1, {});
  ASSERT_TRUE(bytes.ok());
  auto back = decode_still(*bytes, true);
  ASSERT_TRUE(back.ok());
  ASSERT_TRUE(back->image.sixteen_bit());
  EXPECT_EQ(*back->image.bits16(), rgba.pixels16);
}

TEST(TiffPath, MetadataBlocksOfASource) {
  const TiffMetadata m = read_tiff_metadata(tiff_source(16, 8, 3, 8, true));
  ASSERT_TRUE(m.exif && m.xmp && m.iptc);
  EXPECT_TRUE(exif_has_gps(*m.exif));
  EXPECT_EQ(*m.xmp, kXmp);
  // Unreadable input yields empty metadata, not a failure the caller has to handle.
  EXPECT_FALSE(read_tiff_metadata("II*\0garbage").exif);
}

}  // namespace
}  // namespace qm
