/*
 * Checks how ICC, EXIF and XMP data are read out of JPEG, WebP, PNG and HEIF containers, what each
 * metadata policy leaves of them, and how PNG chunks are rewritten or carried to another file.
 * Small helpers assemble the input bytes, so a test can place one exact defect in an otherwise
 * well-formed file; the TIFF samples go through libtiff and a temporary file instead. The reading
 * tests start from container bytes, while the policy tests fill an ImageMetadata by hand and need
 * no container. The PNG tests share one tiny picture with extra chunks inserted, and compare
 * either whole files or the order of chunk types.
 */
#include <gtest/gtest.h>

#include <tiffio.h>
#include <zlib.h>

#include "engine/image/metadata/file_facts.h"
#include "engine/image/metadata/image_metadata.h"
#include "engine/image/metadata/png_metadata.h"
#include "support/metadata_bytes.h"
#include "support/png_bytes.h"
#include "platform/deflate.h"
#include "support/temp_dir.h"

namespace qm {
namespace {

using namespace test;

// TIFF field type codes. A value of at most four bytes sits in the directory entry itself; a
// longer one is stored elsewhere and the entry holds its offset.
constexpr uint16_t kShort = 3, kLong = 4, kAscii = 2, kRational = 5;

TEST(ReadMetadata, JpegProfilesExifAndXmp) {
  // The optionals hold the expected blocks, with {} meaning absent, which is not the same as an
  // empty string.
  struct Case {
    const char* name;
    std::vector<std::string> segments;
    std::optional<std::string> icc, exif, xmp;
    uint16_t orientation;
  };
  const std::string six = tiff_le({{0x0112, kShort, 1, 6}});
  // A part number above the declared count voids the whole profile, so "ab" alone must not come
  // back. Parts are joined by their number, not by their place in the file. Orientation 9 lies
  // outside 1 to 8 and reads as 1, yet its EXIF block is still returned unchanged.
  const std::vector<Case> cases = {
      {"parts 1 and 3 of 2", {icc_segment(1, 2, "ab"), icc_segment(3, 2, "cd")}, {}, {}, {}, 1},
      {"parts 2 then 1", {icc_segment(2, 2, "cd"), icc_segment(1, 2, "ab")}, "abcd", {}, {}, 1},
      {"single part", {icc_segment(1, 1, "xyz")}, "xyz", {}, {}, 1},
      {"empty exif dropped", {jpeg_segment(0xE1, std::string("Exif\0\0", 6))}, {}, {}, {}, 1},
      {"orientation 6", {exif_segment(six)}, {}, six, {}, 6},
      {"orientation 9 reads 1", {exif_segment(tiff_le({{0x0112, kShort, 1, 9}}))}, {},
       tiff_le({{0x0112, kShort, 1, 9}}), {}, 1},
      {"big-endian", {exif_segment(tiff_be_orientation(3))}, {}, tiff_be_orientation(3), {}, 3},
      {"xmp", {xmp_segment_of("<x:xmpmeta/>")}, {}, {}, "<x:xmpmeta/>", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto m = read_image_metadata(FileFormat::jpeg, jpeg_with(c.segments));
    EXPECT_EQ(m.icc, c.icc);
    EXPECT_EQ(m.exif, c.exif);
    EXPECT_EQ(m.xmp, c.xmp);
    EXPECT_EQ(m.orientation, c.orientation);
  }
  // A segment length running past the end: no metadata at all.
  const std::string broken = std::string{char(0xFF), char(0xD8)} + icc_segment(1, 1, "xyz") +
                             std::string{char(0xFF), char(0xE1), char(0x7F), char(0x00)};
  // The last segment claims 0x7F00 = 32,512 bytes and the file ends right there. The profile
  // segment before it is complete, so this shows that intact earlier segments do not survive a
  // broken later one.
  EXPECT_FALSE(read_image_metadata(FileFormat::jpeg, broken).icc);
}

TEST(ReadMetadata, WebpChunks) {
  const std::string be = tiff_be_orientation(8);
  // The VP8X payload is all zeros, so its flags announce no profile, EXIF or XMP: the chunks must
  // be found by their own names. The EXIF chunk carries the six-byte "Exif" prefix, which the
  // expected block no longer has.
  const auto m = read_image_metadata(
      FileFormat::webp, webp_with({riff_chunk("VP8X", std::string(10, '\0')), riff_chunk("ICCP", "prof"),
                                   riff_chunk("EXIF", std::string("Exif\0\0", 6) + be),
                                   riff_chunk("XMP ", "<xmp/>")}));
  EXPECT_EQ(m.icc, "prof");
  EXPECT_EQ(m.exif, be);
  EXPECT_EQ(m.orientation, 8);
  EXPECT_EQ(m.xmp, "<xmp/>");
}

std::string png_with_chunks(const std::vector<std::pair<std::string, std::string>>& before_idat) {
  PngSpec s;
  s.width = 2;
  s.height = 2;
  // 2 × 2 pixels of three bytes each.
  s.rows.assign(12, 100);
  std::string png = write_png(s);
  auto chunks = *read_png_chunks(png);
  // Index 0 is IHDR, which PNG requires to come first. Advancing the index with each insertion
  // keeps the chunks in the caller's order; a fixed index would reverse them.
  size_t at = 1;
  for (const auto& [type, data] : before_idat) chunks.insert(chunks.begin() + at++, PngChunk{type, data, {}});
  return write_png_chunks(chunks);
}

// An iCCP payload is a NUL-terminated profile name, a compression method byte (0 for zlib) and the
// compressed profile. The explicit length 5 is needed because the literal contains NULs.
std::string iccp_data(std::string_view profile) {
  return std::string("icc\0\0", 5) + zlib_compress_best(profile);
}

TEST(ReadMetadata, PngChunks) {
  const std::string six = tiff_le({{0x0112, kShort, 1, 6}});
  // The first iTXt has its compression flag set to 1, and its text is not a zlib stream. The
  // reader must pass over it and go on to the uncompressed packet in the second one.
  const auto m = read_image_metadata(
      FileFormat::png,
      png_with_chunks({{"iCCP", iccp_data("profile bytes")},
                       {"eXIf", std::string("Exif\0\0", 6) + six},
                       {"iTXt", std::string("XML:com.adobe.xmp\0\1\0\0\0", 22) + "compressed"},
                       {"iTXt", xmp_itxt_payload("<packet/>")}}));
  EXPECT_EQ(m.icc, "profile bytes");
  EXPECT_EQ(m.exif, six);
  EXPECT_EQ(m.orientation, 6);
  EXPECT_EQ(m.xmp, "<packet/>");
}

// A profile that inflates beyond 64 MiB reads as absent (a small stream can inflate hugely).
TEST(ReadMetadata, OversizedProfileIsAbsent) {
  const std::string huge(kMaxIccBytes + 1, 'a');
  const std::string png = png_with_chunks({{"iCCP", iccp_data(huge)}});
  // The file itself stays small because deflate can shrink a run of one letter about a
  // thousandfold, so a limit on file size would not catch this profile; the inflated size has to
  // be bounded.
  EXPECT_LT(png.size(), 200000u);
  EXPECT_FALSE(read_image_metadata(FileFormat::png, png).icc);
  // The same chunk construction with a short profile reads back, so the absence above comes from
  // the size and not from a malformed chunk.
  const std::string fits(1000, 'a');
  EXPECT_EQ(read_image_metadata(FileFormat::png, png_with_chunks({{"iCCP", iccp_data(fits)}})).icc, fits);
}

// content_type is written for items of type "mime" alone. An item with no extents is listed in
// both iinf and iloc but has no data.
struct HeifItem {
  uint32_t id;
  std::string type;
  int infe_version;
  std::string content_type;
  std::vector<std::pair<uint32_t, uint32_t>> extents;  // offsets relative to the data start
};

// ftyp, meta (iinf, iloc version 0 with 4-byte offsets and lengths, iprp/ipco/colr), then the
// data at the end of the file.
std::string heif_with(const std::vector<HeifItem>& items, std::string_view data,
                      std::string_view profile) {
  std::string entries;
  be16(entries, static_cast<uint32_t>(items.size()));
  for (const auto& it : items) {
    // The body follows the infe version 2 layout: item id, protection index, four-character type,
    // NUL-terminated name, then the content type for "mime". It is written this way whatever
    // infe_version says, so a version 1 entry differs here by its version alone.
    std::string p;
    be16(p, it.id);
    be16(p, 0);
    p += it.type;
    p += std::string("name\0", 5);
    if (it.type == "mime") p += it.content_type + std::string(1, '\0');
    entries += full_box("infe", static_cast<uint8_t>(it.infe_version), p);
  }
  const std::string ftyp = box("ftyp", "heic\0\0\0\0mif1heic");
  auto build = [&](uint32_t data_at) {
    std::string iloc;
    iloc.push_back(char(0x44));  // offset size 4, length size 4
    iloc.push_back(0);           // base offset size 0
    be16(iloc, static_cast<uint32_t>(items.size()));
    for (const auto& it : items) {
      be16(iloc, it.id);
      be16(iloc, 0);  // data reference
      be16(iloc, static_cast<uint32_t>(it.extents.size()));
      for (auto [off, len] : it.extents) {
        be32(iloc, data_at + off);
        be32(iloc, len);
      }
    }
    // The colour type "prof" marks an embedded ICC profile; the profile proper starts after these
    // four bytes.
    std::string colr = "prof" + std::string(profile);
    std::string meta = full_box("meta", 0,
                                full_box("iinf", 0, entries) + full_box("iloc", 0, iloc) +
                                    box("iprp", box("ipco", box("colr", colr))));
    return ftyp + meta;
  };
  // The iloc offsets count from the start of the file, but the data's position depends on the size
  // of the boxes before it. Offsets always take four bytes, so a first pass with 0 has the final
  // length. The extra 8 is the mdat header: with a head of 300 bytes the data starts at 308, and
  // an extent at offset 36 is written as 344.
  const std::string head = build(0);
  const uint32_t data_at = static_cast<uint32_t>(head.size() + 8);
  return build(data_at) + box("mdat", data);
}

TEST(ReadMetadata, HeifItems) {
  const std::string six = tiff_le({{0x0112, kShort, 1, 6}});
  std::string exif_data;
  // A HEIF Exif item opens with a 32-bit offset to its TIFF header. The expected block starts at
  // the TIFF header, so both these four bytes and the "Exif" prefix must be taken off.
  be32(exif_data, 0);
  exif_data += std::string("Exif\0\0", 6) + six;
  const std::string data = exif_data + "<rdf/>";
  // 4 + 6 + 26 = 36 bytes, so the XMP item's extent is the 6 bytes from 36 on.
  const uint32_t n = static_cast<uint32_t>(exif_data.size());
  const auto m = read_image_metadata(
      FileFormat::heic, heif_with({{1, "hvc1", 2, "", {}},
                                   {2, "Exif", 2, "", {{0, n}}},
                                   {3, "mime", 2, "application/rdf+xml", {{n, 6}}}},
                                  data, "the profile"));
  EXPECT_EQ(m.exif, six);
  EXPECT_EQ(m.orientation, 6);
  EXPECT_EQ(m.xmp, "<rdf/>");
  EXPECT_EQ(m.icc, "the profile");

  // Entries of version 1 are ignored; the colour profile is still read.
  const auto v1 = read_image_metadata(FileFormat::avif, heif_with({{2, "Exif", 1, "", {{0, n}}}}, data, "p"));
  EXPECT_FALSE(v1.exif);
  EXPECT_FALSE(v1.xmp);
  EXPECT_EQ(v1.icc, "p");

  // One extent repeated until the item adds up to more than the file: the item is skipped.
  std::vector<std::pair<uint32_t, uint32_t>> repeated(200, {0, n});
  // Each extent lies inside the file, so checking them singly finds nothing wrong; only the sum,
  // 200 × 36 = 7,200 bytes, exceeds the file.
  const auto bomb = read_image_metadata(FileFormat::heic, heif_with({{2, "Exif", 2, "", repeated}}, data, "p"));
  EXPECT_FALSE(bomb.exif);
}

TEST(MetadataPolicy, StripKeepsOnlyOrientation) {
  ImageMetadata m;
  m.icc = "icc";
  m.exif = tiff_le({{0x0112, kShort, 1, 6}, {0x010F, kAscii, 4, 0x00657563}});
  m.xmp = "<x/>";
  m.orientation = 6;
  // The last argument says whether the pixels are already upright. The profile stays even under
  // strip, since the colours are read through it.
  auto kept = apply_metadata_policy(m, MetadataPolicy::strip, false);
  EXPECT_EQ(kept.icc, "icc");
  EXPECT_FALSE(kept.xmp);
  ASSERT_TRUE(kept.exif);
  // 8 header bytes, 2 for the entry count, 12 for the one entry and 4 for the next-directory
  // offset.
  EXPECT_EQ(kept.exif->size(), 26u);
  EXPECT_EQ(*kept.exif, build_orientation_exif(6));
  EXPECT_EQ(exif_orientation(*kept.exif), 6);
  // Upright pixels, or orientation 1 as below, need no turning, so no EXIF block is left at all.
  EXPECT_FALSE(apply_metadata_policy(m, MetadataPolicy::strip, true).exif);
  m.orientation = 1;
  EXPECT_FALSE(apply_metadata_policy(m, MetadataPolicy::strip, false).exif);
}

TEST(MetadataPolicy, NoLocationCutsGpsDirectory) {
  // IFD0 at 8 with 5 entries (GPS pointer third) ends at 8 + 2 + 60 + 4 = 74; the GPS directory
  // follows at 74 with one RATIONAL × 3 entry whose value sits at 92.
  std::string tail;
  // This directory takes 2 + 12 + 4 = 18 bytes, which puts its values at 74 + 18 = 92; three
  // rationals of 8 bytes end the block at 116.
  le16(tail, 1);
  le16(tail, 2);  // GPSLatitude
  le16(tail, kRational);
  le32(tail, 3);
  le32(tail, 92);
  le32(tail, 0);
  // A non-zero filler, so that the zeroing checked below can be seen.
  tail += std::string(24, '\x7f');
  const std::string block = tiff_le({{0x010F, kAscii, 4, 0x11111111},
                                     {0x0110, kAscii, 4, 0x22222222},
                                     {0x8825, kLong, 1, 74},
                                     {0x0112, kShort, 1, 3},
                                     {0x0131, kAscii, 4, 0x55555555}},
                                    tail);
  ImageMetadata m;
  m.exif = block;
  m.orientation = 3;
  const auto kept = apply_metadata_policy(m, MetadataPolicy::noLocation, false);
  ASSERT_TRUE(kept.exif);
  const std::string& b = *kept.exif;
  // The size must not change: the entries after the pointer move up by 12 bytes and the freed
  // space is zeroed, so offsets held by other entries stay valid.
  ASSERT_EQ(b.size(), block.size());
  const auto entries = read_ifd0_entries(b);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[2].tag, 0x0112);
  EXPECT_EQ(entries[3].tag, 0x0131);
  // Four entries now take 48 bytes, so the next-directory offset moves from 70 to 58 and bytes 62
  // to 73 are left over.
  EXPECT_EQ(b.substr(8 + 2 + 48, 4), std::string(4, '\0'));  // next-directory offset
  EXPECT_EQ(b.substr(8 + 2 + 48 + 4, 12), std::string(12, '\0'));
  EXPECT_EQ(b.substr(74), std::string(b.size() - 74, '\0'));  // directory and values zeroed
  EXPECT_FALSE(exif_has_gps(b));
  EXPECT_EQ(exif_orientation(b), 3);
}

// A block that ends inside its GPS pointer entry cannot be cut: it is dropped, leaving an
// orientation-only block when the pixels still need it.
TEST(MetadataPolicy, NoLocationBlockEndingInsidePointer) {
  std::string block = tiff_le({{0x0112, kShort, 1, 6}, {0x8825, kLong, 1, 40}});
  block.resize(8 + 2 + 12 + 10);  // ten of the pointer entry's twelve bytes
  ImageMetadata m;
  m.exif = block;
  m.orientation = 6;
  // The orientation comes from the separate field, so it outlives the dropped block.
  EXPECT_EQ(apply_metadata_policy(m, MetadataPolicy::noLocation, false).exif, build_orientation_exif(6));
  EXPECT_FALSE(apply_metadata_policy(m, MetadataPolicy::noLocation, true).exif);
  m.orientation = 1;
  EXPECT_FALSE(apply_metadata_policy(m, MetadataPolicy::noLocation, false).exif);
  EXPECT_EQ(apply_metadata_policy(m, MetadataPolicy::keep, false).exif, block);
}

TEST(MetadataPolicy, NoLocationXmp) {
  struct Case {
    const char* name;
    std::string in, out;
  };
  // An attribute goes together with the whitespace before it, and an element with its content. A
  // GPS name in running text is no attribute without an equals sign, and an element with no
  // closing tag has no end to cut to, so both stay.
  const std::vector<Case> cases = {
      {"attribute", "<rdf:Description exif:GPSLatitude=\"51,30N\" tiff:Make=\"Cam\"/>",
       "<rdf:Description tiff:Make=\"Cam\"/>"},
      {"element with text", "<a><exif:GPSAltitude>12/1</exif:GPSAltitude><b/></a>", "<a><b/></a>"},
      {"self-closing element", "<a><exif:GPSVersionID rdf:parseType='x'/><b/></a>", "<a><b/></a>"},
      {"text without equals", "<a>see exif:GPS docs</a>", "<a>see exif:GPS docs</a>"},
      {"unclosed element stays", "<exif:GPSAreaInformation>no end", "<exif:GPSAreaInformation>no end"},
      {"single quotes and newline", "<d\n\texif:GPSLongitude='1'/>", "<d/>"},
  };
  for (const auto& c : cases) {
    ImageMetadata m;
    m.xmp = c.in;
    EXPECT_EQ(apply_metadata_policy(m, MetadataPolicy::noLocation, false).xmp, c.out) << c.name;
    EXPECT_EQ(apply_metadata_policy(m, MetadataPolicy::keep, false).xmp, c.in) << c.name;
  }
  ImageMetadata bad;
  // The byte 0xFF never occurs in UTF-8; a packet holding it is expected back unchanged.
  bad.xmp = std::string("exif:GPSLatitude=\"1\" \xff", 22);
  EXPECT_EQ(apply_metadata_policy(bad, MetadataPolicy::noLocation, false).xmp, bad.xmp);
}

TEST(MetadataPolicy, UprightResetsOrientation) {
  ImageMetadata m;
  m.exif = tiff_be_orientation(6);
  m.orientation = 6;
  m.xmp = "<d tiff:Orientation=\"6\"/><e tiff:Orientation=\"6\"/><tiff:Orientation>8</tiff:Orientation>";
  // Once the pixels are turned, a leftover 6 would make a viewer turn them again. The EXIF value
  // is reset in the block's own big-endian order. In the XMP the first attribute and the element
  // are reset, while the second attribute keeps its 6.
  const auto kept = apply_metadata_policy(m, MetadataPolicy::keep, true);
  EXPECT_EQ(exif_orientation(*kept.exif), 1);
  EXPECT_EQ(kept.xmp, "<d tiff:Orientation=\"1\"/><e tiff:Orientation=\"6\"/><tiff:Orientation>1</tiff:Orientation>");
  const auto not_upright = apply_metadata_policy(m, MetadataPolicy::keep, false);
  EXPECT_EQ(not_upright.exif, m.exif);
  EXPECT_EQ(not_upright.xmp, m.xmp);
}

std::vector<std::string> chunk_types(const std::string& png) {
  std::vector<std::string> out;
  // The result is dereferenced unchecked, so the argument must parse as a PNG.
  const auto chunks = read_png_chunks(png);
  for (const auto& c : *chunks) out.push_back(c.type);
  return out;
}

TEST(RewritePngChunks, SameProfileKeepsChunksByteForByte) {
  const std::string png = png_with_chunks({{"iCCP", iccp_data("P")}, {"sRGB", std::string(1, '\0')}});
  KeptMetadata kept;
  // This equals what the iCCP chunk inflates to, so the chunk is left alone; compressing the
  // profile anew could give different bytes.
  kept.icc = "P";
  EXPECT_EQ(rewrite_png_chunks(png, kept, true), png);
}

TEST(RewritePngChunks, ReplacesProfileExifAndText) {
  const std::string png =
      png_with_chunks({{"iCCP", iccp_data("old")}, {"sRGB", std::string(1, '\0')}, {"tEXt", "k\0v"},
                       {"zTXt", "z"}, {"tIME", "1234567"}, {"iTXt", xmp_itxt_payload("<old/>")}});
  KeptMetadata kept;
  kept.icc = "new";
  kept.exif = build_orientation_exif(3);
  kept.xmp = "<new/>";
  const std::string out = rewrite_png_chunks(png, kept, false);
  // The new chunks stand before IDAT, where PNG requires iCCP to be. The sRGB chunk goes with the
  // replaced profile, and without keep-text the text chunks and tIME go too.
  EXPECT_EQ(chunk_types(out), (std::vector<std::string>{"IHDR", "eXIf", "iCCP", "iTXt", "IDAT", "IEND"}));
  const auto m = read_image_metadata(FileFormat::png, out);
  EXPECT_EQ(m.icc, "new");
  EXPECT_EQ(m.exif, kept.exif);
  EXPECT_EQ(m.xmp, "<new/>");
  // Every chunk carries a correct CRC: libpng-level check through a full read.
  const auto written = read_png_chunks(out);
  ASSERT_TRUE(written);
  for (const auto& c : *written) {
    const std::string body = c.type + c.data;
    // A PNG chunk's CRC covers its type and data but not its length, and is stored big-endian in
    // the last four bytes.
    const uint32_t crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
    const std::string tail = c.raw.substr(c.raw.size() - 4);
    EXPECT_EQ(uint32_t(uint8_t(tail[0])) << 24 | uint32_t(uint8_t(tail[1])) << 16 |
                  uint32_t(uint8_t(tail[2])) << 8 | uint32_t(uint8_t(tail[3])),
              crc)
        << c.type;
  }
  // No kept profile removes the old one; keep-text keeps the text chunks.
  const std::string kept_text = rewrite_png_chunks(png, KeptMetadata{}, true);
  // sRGB stays here because no new profile takes its place. The XMP iTXt goes despite keep-text,
  // since XMP follows the kept metadata, which has none.
  EXPECT_EQ(chunk_types(kept_text), (std::vector<std::string>{"IHDR", "sRGB", "tEXt", "zTXt", "tIME", "IDAT", "IEND"}));
  EXPECT_EQ(rewrite_png_chunks("not a png", kept, true), "not a png");
}

TEST(CarryPngMetadata, TextChunksBeforeFirstIdat) {
  const std::string source =
      png_with_chunks({{"tEXt", "a"}, {"iTXt", xmp_itxt_payload("<x/>")}, {"tIME", "t"}, {"iTXt", "Title\0\0\0\0\0T"}});
  const std::string fresh = png_with_chunks({});
  const std::string out = carry_png_metadata(source, fresh);
  // The one iTXt in the result comes after tIME, as the title does in the source; the XMP packet,
  // which stood before tIME, is not carried.
  EXPECT_EQ(chunk_types(out), (std::vector<std::string>{"IHDR", "tEXt", "tIME", "iTXt", "IDAT", "IEND"}));
  // With nothing to carry, or a source that is not a PNG, the fresh file comes back unchanged.
  EXPECT_EQ(carry_png_metadata(fresh, fresh), fresh);
  EXPECT_EQ(carry_png_metadata("junk", fresh), fresh);
}

// A 4 × 4 RGB TIFF through libtiff, with a GPS directory pointer in its IFD0 when asked.
std::string tiff_file(bool gps) {
  TempDir dir;
  const std::string path = (dir / "t.tif").string();
  TIFF* t = TIFFOpen(path.c_str(), "w");
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 4);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, 4);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 4);
  // No GPS directory is written, so the pointer tag alone must count as a location.
  if (gps) TIFFSetField(t, TIFFTAG_GPSIFD, uint64_t{8});
  std::vector<uint8_t> row(12, 90);
  for (uint32_t y = 0; y < 4; ++y) TIFFWriteScanline(t, row.data(), y, 0);
  // Closing writes the TIFF directory, so the file can be read only afterwards, and while dir is
  // still in scope.
  TIFFClose(t);
  return read_file(path);
}

TEST(FileFacts, StrippableAndLocation) {
  struct Case {
    const char* name;
    FileFormat format;
    std::string bytes;
    bool location, strippable;
  };
  // An orientation alone is not strippable, since strip would keep it. A GPS pointer counts as a
  // location even with the value 0, and GPS data in XMP counts as well as in EXIF.
  const std::vector<Case> cases = {
      {"jpeg orientation only", FileFormat::jpeg, jpeg_with({exif_segment(tiff_le({{0x0112, kShort, 1, 6}}))}), false, false},
      {"jpeg with make", FileFormat::jpeg, jpeg_with({exif_segment(tiff_le({{0x010F, kAscii, 4, 0}}))}), false, true},
      {"jpeg gps pointer", FileFormat::jpeg, jpeg_with({exif_segment(tiff_le({{0x8825, kLong, 1, 0}}))}), true, true},
      {"jpeg xmp gps", FileFormat::jpeg, jpeg_with({xmp_segment_of("<a exif:GPSLatitude='1'/>")}), true, true},
      {"png plain", FileFormat::png, png_with_chunks({}), false, false},
      {"png text", FileFormat::png, png_with_chunks({{"tEXt", "k\0v"}}), false, true},
      {"tiff ifd0 gps", FileFormat::tiff, tiff_file(true), true, true},
      {"tiff plain", FileFormat::tiff, tiff_file(false), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(has_location(c.format, c.bytes), c.location) << c.name;
    EXPECT_EQ(has_strippable_metadata(c.format, c.bytes), c.strippable) << c.name;
  }
}

TEST(FileFacts, ImageDimensions) {
  PngSpec s;
  s.width = 30;
  s.height = 70;
  s.rows.assign(30 * 70 * 3, 1);
  // The result is a single number, here the longer side of 30 × 70. The same bytes declared as SVG
  // give no size.
  EXPECT_EQ(image_dimensions(FileFormat::png, write_png(s)), 70u);
  EXPECT_EQ(image_dimensions(FileFormat::svg, write_png(s)), std::nullopt);
  EXPECT_EQ(image_dimensions(FileFormat::png, "nothing"), std::nullopt);
}

}  // namespace
}  // namespace qm
