/*
 * Feeds damaged, cut-short and unsupported pictures to the image reader and decoder, and checks
 * the error code and message that come back. The helpers take a valid picture and change one place
 * in it, so that one known fault is behind each failure. A message is a plain sentence about the
 * file, followed in brackets by the library's name and its own text. Because that text is compared
 * too, a library that rewords its errors can fail these tests. The last test builds messages
 * directly from fault values, with no picture involved.
 */
#include "imagesource/decoder_fault.h"

#include <gtest/gtest.h>

#include "imagesource/image_source.h"
#include "support/image_fixtures.h"
#include "support/temp_dir.h"

namespace qm {
namespace {

using namespace std::string_literals;

// The error of opening the bytes, or of decoding their first frame once they open.
std::optional<CoreError> failure(const std::string& bytes) {
  // Some faults show up on opening and others only in the pixels, so both stages are tried in
  // turn. An empty result means that the damage was tolerated.
  auto source = open_image_source(bytes);
  if (!source.ok()) return source.error();
  auto frame = decode_frame(*source, 0);
  if (!frame.ok()) return frame.error();
  return std::nullopt;
}

// Works on its own copy, so one valid picture can serve many cases. An index past the end throws
// instead of writing outside the string.
std::string with_byte(std::string bytes, size_t at, char value) {
  bytes.at(at) = value;
  return bytes;
}

// The first byte of the first `marker` segment's body (after its length).
size_t jpeg_segment_body(const std::string& jpeg, std::string_view marker) {
  const size_t at = jpeg.find(marker);
  EXPECT_NE(at, std::string::npos);
  // Skips the 2-byte marker and the 2-byte length. Three bytes before the result is therefore the
  // marker's second byte, which the lossless case changes from C0 to C3.
  return at + 4;
}

std::string png_with_ihdr(const std::string& png, uint32_t w, uint32_t h, uint8_t colour) {
  std::string ihdr;
  test::put_be32(ihdr, w);
  test::put_be32(ihdr, h);
  // Bit depth 8, then the colour type, then zero for compression, filter and interlace: with the
  // two sides this makes the 13 bytes of an IHDR.
  ihdr += static_cast<char>(8);
  ihdr += static_cast<char>(colour);
  ihdr += "\0\0\0"s;
  // The signature takes 8 bytes and the old IHDR chunk 4 + 4 + 13 + 4 = 25, so the rest of the
  // file starts at 33. The new chunk needs a matching checksum, or libpng would report that before
  // looking at the values.
  return png.substr(0, 8) + test::png_chunk("IHDR", ihdr) + png.substr(33);
}

std::string tiff_file(const test::TempDir& dir) {
  const auto path = dir / "plain.tif";
  test::write_tiff(path.string(), 16, 16, 1, false);
  return test::read_file(path);
}

// `tiff` (little-endian, as libtiff writes here) with the one-value field `tag` of `type` set to
// `value`.
std::string tiff_with_field(std::string tiff, uint16_t tag, uint16_t type, uint32_t value) {
  // Tag, type and a count of 1 form the first 8 bytes of a directory entry, and the value follows
  // them. A field stored with another type or count is not matched.
  std::string entry;
  test::put_le16(entry, tag);
  test::put_le16(entry, type);
  test::put_le32(entry, 1);
  const size_t at = tiff.find(entry);
  EXPECT_NE(at, std::string::npos) << tag;
  std::string field;
  test::put_le32(field, value);
  // A SHORT fills only the first two bytes of the value field. Little-endian order puts the low
  // bytes first, so 99 is cut from 63 00 00 00 to 63 00.
  tiff.replace(at + 8, type == TIFF_SHORT ? 2 : 4, field.substr(0, type == TIFF_SHORT ? 2 : 4));
  return tiff;
}

// Each library's failures reach the caller in plain words about the file, the library's own text
// kept after them as the detail, under the code the reader or the decoder gives.
TEST(DecoderFault, EachLibrarysFailuresInPlainWords) {
  const test::TempDir dir;
  const std::string jpeg = test::make_jpeg(16, 16);
  const std::string png = test::make_png(32, 32, PNG_FORMAT_RGBA);
  // In a lossless file byte 24 ends the picture header, with the version in its top three bits.
  // Setting 0xE0 there turns version 0 into 7.
  const std::string webp = test::make_webp(64, 64, true, false);
  const std::string tiff = tiff_file(dir);
  // The first body byte of this segment holds the table number in its low half, so 0x0F asks for
  // slot 15. In the frame header, body byte 8 is the first component's table number, after six
  // general bytes, an id and the sampling factors.
  const size_t dqt = jpeg_segment_body(jpeg, "\xFF\xDB");
  const size_t sof = jpeg_segment_body(jpeg, "\xFF\xC0");
  // This is the position of the chunk's type. Cutting at 12 past it keeps the 4 type bytes and 8
  // bytes of compressed data, so the header still reads and decoding fails.
  const size_t idat = png.find("IDAT");
  struct Case {
    const char* name;
    std::string bytes;
    ErrorCode code;
    std::string message;  // whole, or up to the library's text when `detail` is set
    std::string detail = {};
  } cases[] = {
      {"jpeg: a table slot past the four", with_byte(jpeg, dqt, '\x0F'), ErrorCode::unsupported,
       "The JPEG file is damaged: a quantisation table has an invalid number (libjpeg: Bogus DQT "
       "index 15)"},
      {"jpeg: a component's table never defined", with_byte(jpeg, sof + 8, '\x03'),
       ErrorCode::engine_failed,
       "The JPEG file is damaged: a quantisation table is missing (libjpeg: Quantization table "
       "0x03 was not defined)"},
      {"jpeg: lossless coding", with_byte(jpeg, sof - 3, '\xC3'), ErrorCode::unsupported,
       "The JPEG file uses a feature that cannot be read: a lossless or hierarchical coding process "
       "(libjpeg: Unsupported JPEG process: SOF type 0xc3)"},
      {"png: a colour type that does not exist", png_with_ihdr(png, 32, 32, 5), ErrorCode::unsupported,
       "The PNG file is damaged: its header holds invalid values (libpng: Invalid color type in "
       "IHDR; Invalid IHDR data)"},
      {"png: a side past libpng's limit", png_with_ihdr(png, 1, 17'000'000, 6),
       ErrorCode::engine_failed,
       "The PNG picture is too large to process: a side is over 1,000,000 pixels (libpng: Image "
       "height exceeds user limit in IHDR; Invalid IHDR data)"},
      {"png: a header failing its checksum", with_byte(png, 32, static_cast<char>(png[32] ^ 1)),
       ErrorCode::unsupported,
       "The PNG file is damaged: a chunk fails its checksum (libpng: IHDR: CRC error)"},
      {"png: cut in its picture data", png.substr(0, idat + 12), ErrorCode::engine_failed,
       "The PNG file is cut short (libpng: the file is cut short)"},
      {"webp: cut in half", webp.substr(0, webp.size() / 2), ErrorCode::unsupported,
       "The WebP file is cut short (libwebp: NOT_ENOUGH_DATA)"},
      {"webp: a bitstream version that does not exist",
       with_byte(webp, 24, static_cast<char>(webp[24] | 0xE0)), ErrorCode::unsupported,
       "The WebP file is damaged: its picture data is corrupt (libwebp: BITSTREAM_ERROR)"},
      {"tiff: a compression method libtiff lacks", tiff_with_field(tiff, 259, TIFF_SHORT, 99),
       ErrorCode::engine_failed,
       "The TIFF file uses a feature that cannot be read: its compression method (libtiff: ",
       "not implemented"},
      {"tiff: its strip past the end", tiff_with_field(tiff, 273, TIFF_LONG, 1'000'000),
       ErrorCode::engine_failed, "The TIFF file is cut short: its picture data ends early (libtiff: ",
       "error"},
  };
  for (const Case& c : cases) {
    const auto e = failure(c.bytes);
    ASSERT_TRUE(e) << c.name;
    EXPECT_EQ(e->code, c.code) << c.name << ": " << e->message;
    // With `detail` set, only the opening words and one fragment are compared, which leaves the
    // rest of libtiff's text free.
    if (c.detail.empty()) {
      EXPECT_EQ(e->message, c.message) << c.name;
    } else {
      EXPECT_TRUE(e->message.starts_with(c.message)) << c.name << ": " << e->message;
      EXPECT_NE(e->message.find(c.detail), std::string::npos) << c.name << ": " << e->message;
    }
  }
}

// libheif's codes and subcodes pick the words; its message stays the detail.
TEST(DecoderFault, LibheifByItsCodes) {
  // An empty string means that no HEVC picture could be encoded, and the test is then skipped.
  const std::string heic = test::make_heic_with_alpha(64, 64);
  if (heic.empty()) GTEST_SKIP() << "libheif has no HEVC encoder here";
  auto stating = [&](uint32_t w) { return test::heif_stating(heic, w, 64); };
  // libheif 1.15 refuses a side over 32,768 as it opens the file.
  const auto over = open_image_source(stating(32'769));
  ASSERT_FALSE(over.ok());
  EXPECT_TRUE(over.error().message.starts_with(
      "The HEIC picture is too large to process: it is over the decoder's limits (libheif: "))
      << over.error().message;
  EXPECT_FALSE(over.error().message.ends_with("\n)")) << "the detail is trimmed";
  // The two widths sit on either side of the limit: 32,768 opens and 32,769 does not. The accepted
  // one is only opened, since its stated size does not match the 64 pixels encoded.
  EXPECT_TRUE(open_image_source(stating(32'768)).ok());

  const auto cut = open_image_source(heic.substr(0, 40));
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().code, ErrorCode::unsupported);
  EXPECT_TRUE(cut.error().message.starts_with("The HEIC file "));
  EXPECT_NE(cut.error().message.find(" (libheif: "), std::string::npos) << cut.error().message;
}

TEST(DecoderFault, WordsAndRows) {
  using imgsrc::Fault;
  using imgsrc::FaultRow;
  using imgsrc::FaultWords;
  // Row order matters. The first case contains both "user limit" and "IHDR", and with the rows
  // swapped it would be called damaged instead of too large.
  constexpr FaultRow<std::string_view> rows[] = {
      {"user limit", FaultWords{Fault::too_large, "a side is over its limit"}},
      {"IHDR", FaultWords{Fault::damaged, "its header holds invalid values"}},
  };
  // The span only refers to the array, so `rows` has to outlive it.
  const std::span<const FaultRow<std::string_view>> table(rows);
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      // The first row found in the text words it.
      {"width exceeds user limit in IHDR",
       "The PNG picture is too large to process: a side is over its limit (libpng: width exceeds "
       "user limit in IHDR)"},
      {"Invalid IHDR data",
       "The PNG file is damaged: its header holds invalid values (libpng: Invalid IHDR data)"},
      {"something else", "The PNG file could not be read (libpng: something else)"},
      {"", "The PNG file could not be read"},
  };
  // Text that matches no row gets the general sentence with the text kept as detail. Empty text
  // drops the brackets and the library's name as well.
  for (const Case& c : cases)
    EXPECT_EQ(imgsrc::fault_message("PNG", imgsrc::fault_by_text(table, c.text), "libpng", c.text),
              c.message);
  // Empty words leave out the colon and what would follow it.
  EXPECT_EQ(imgsrc::fault_message("JPEG", FaultWords{Fault::cut_short, ""}, "libjpeg", "x"),
            "The JPEG file is cut short (libjpeg: x)");
  EXPECT_EQ(imgsrc::fault_message("HEIC", FaultWords{Fault::no_memory, ""}, "libheif", "y"),
            "There was not enough memory to read the HEIC file (libheif: y)");
  EXPECT_EQ(imgsrc::fault_message("TIFF", FaultWords{Fault::unsupported, "its sample layout"},
                                  "libtiff", "z"),
            "The TIFF file uses a feature that cannot be read: its sample layout (libtiff: z)");
}

}  // namespace
}  // namespace qm
