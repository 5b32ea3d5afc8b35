// The Deflate facility, SipHash and the image encoders: predictor output decoded back by qpdf.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "engine/pdf/image_encoding.h"
#include "engine/pdf/siphash.h"
#include "support/pdf_fixture.h"
#include "platform/deflate.h"

namespace qm::pdf {
namespace {

// A fixed seed gives the same bytes on each run and platform, as the standard defines the output
// of mt19937 exactly.
std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

TEST(ZlibFormat, RoundTripCapAndDamage) {
  const std::string text(100000, 'q');
  const std::string packed = zlib_compress_best(text);
  EXPECT_LT(packed.size(), 1000u);
  // Bytes after the end of the stream are ignored, and a cap equal to the real size is enough; one
  // byte less, below, is over the cap.
  Inflated back = zlib_inflate_capped(packed + "trailing", text.size());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.bytes, text);
  EXPECT_EQ(zlib_inflate_capped(packed, text.size() - 1).status, Inflated::Status::over_cap);
  // The cap of 1 << 20 is far above the 100000 bytes of text, so only the damage can be the cause
  // of the failure.
  EXPECT_EQ(zlib_inflate_capped(packed.substr(0, packed.size() / 2), 1 << 20).status,
            Inflated::Status::corrupt);
  EXPECT_EQ(zlib_inflate_capped("not zlib at all", 1 << 20).status, Inflated::Status::corrupt);
  // Empty input still packs to a valid stream, and its zero bytes fit a cap of 0.
  EXPECT_TRUE(zlib_inflate_capped(zlib_compress_best(""), 0).ok());
}

TEST(SipHash, PublishedVectorsAndTheOneThreeVariant) {
  // SipHash-2-4, key 00..0F, message 00 01 .. (n-1).
  const uint64_t expect[] = {
      0x726fdb47dd0e0e31, 0x74f839c593dc67fd, 0x0d6c8009d9a94f5a, 0x85676696d7fb7e2d,
      0xcf2794e0277187b7, 0x18765564cd99a68d, 0xcbc9466e58fee3ce, 0xab0200f58b01d137,
      0x93f5f5799a932462, 0x9e0082df0ba9e4b0, 0x7a5dbbc594ddb9f3, 0xf4b32f46226bada7,
      0x751e8fbc860ee5fb, 0x14ea5627c0843d90, 0xf723ca908e7af2ee, 0xa129ca6149be45e5,
      0x3f2acc7f57c29bdb, 0x699ae9f52cbe4794, 0x4bc1b3f0968dd39c, 0xbb6dc91da77961bd};
  std::string message;
  for (size_t n = 0; n < std::size(expect); ++n) {
    // The two numbers are the key bytes 00..07 and 08..0F read as little-endian words, which is
    // why their digits appear reversed.
    SipHasher h(0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull, 2, 4);
    h.write(message);
    EXPECT_EQ(h.finish(), expect[n]) << n;
    // Byte at a time gives the same.
    SipHasher pieces(0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull, 2, 4);
    // Bytes that do not fill an 8-byte word have to be carried over between writes; the lengths up
    // to 19 cross a word boundary twice.
    for (char c : message) pieces.write(std::string_view(&c, 1));
    EXPECT_EQ(pieces.finish(), expect[n]) << n;
    // Appended after the checks, so round n hashes exactly the n bytes 0 to n-1 and round 0 the
    // empty message.
    message.push_back(static_cast<char>(n));
  }
  SipHasher a = fingerprint_hasher();
  SipHasher b = fingerprint_hasher();
  a.write("fingerprint");
  b.write("finger");
  b.write("print");
  EXPECT_EQ(a.finish(), b.finish());
  SipHasher two_four(0, 0, 2, 4);
  two_four.write("fingerprint");
  // The fingerprint must not match what 2 and 4 rounds give for the same text, so changing the
  // variant would show here.
  EXPECT_NE(a.finish(), two_four.finish());
}

// The stream as qpdf decodes it through Flate and the predictor.
std::string qpdf_decoded(const FlateImage& img) {
  test::PdfMaker m;
  QPDFObjectHandle s = m.stream(img.bytes, "<< /Filter /FlateDecode >>");
  // The parameters are set only when a predictor was used; with them on a plain stream, qpdf would
  // take sample bytes for filter bytes.
  if (img.decode_parms) s.getDict().replaceKey("/DecodeParms", decode_parms_dictionary(*img.decode_parms));
  auto buf = s.getStreamData(qpdf_dl_generalized);
  return std::string(reinterpret_cast<const char*>(buf->getBuffer()), buf->getSize());
}

TEST(PngPredictor, ChoiceAndRoundTrip) {
  // Sums above 255 wrap when cast to a byte, but neighbouring bytes still differ by a constant
  // modulo 256, which is what a predictor exploits.
  std::string gradient;  // 64 rows of 64 grey bytes, smooth
  for (int r = 0; r < 64; ++r)
    for (int j = 0; j < 64; ++j) gradient.push_back(static_cast<char>(j * 3 + r * 5));
  // 512 pixels of one bit are 64 bytes, so a row is as long as in the grey gradient.
  std::string bits;  // 64 rows of 512 one-bit pixels
  for (int r = 0; r < 64; ++r)
    for (int j = 0; j < 64; ++j) bits.push_back(static_cast<char>(j + r * 7));
  // 48 pixels of three bytes give rows of 144 bytes, 4608 in all, which is above the 4096 that the
  // table shows to be enough.
  std::string rgb;  // 32 rows of 48 RGB pixels, smooth per channel
  for (int r = 0; r < 32; ++r)
    for (int j = 0; j < 48; ++j) {
      rgb.push_back(static_cast<char>(j * 2 + r));
      rgb.push_back(static_cast<char>(200 - j));
      rgb.push_back(static_cast<char>(r * 7));
    }
  struct Case {
    const char* name;
    std::string samples;
    uint32_t width, spp, bpc;
    bool predicted;
  } cases[] = {
      {"4095 bytes: never", gradient.substr(0, 4095), 64, 1, 8, false},
      {"4096 grey bytes, 64 × 64", gradient, 64, 1, 8, true},
      {"not a whole number of rows", gradient + "x", 64, 1, 8, false},
      {"no bits per row", gradient, 0, 1, 8, false},
      {"1-bit samples", bits, 512, 1, 1, true},
      {"RGB", rgb, 48, 3, 8, true},
      {"noise stays plain", random_bytes(8192, 7), 64, 1, 8, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The predictor is kept only if the stream comes out strictly smaller than plain Flate. The
    // noise case has enough bytes and whole rows but gains nothing, so it must equal the plain
    // encoding.
    FlateImage img = encode_with_png_predictor(c.samples, c.width, c.spp, c.bpc);
    EXPECT_EQ(img.decode_parms.has_value(), c.predicted);
    if (img.decode_parms) {
      EXPECT_EQ(img.decode_parms->colors, c.spp);
      EXPECT_EQ(img.decode_parms->bits_per_component, c.bpc);
      EXPECT_EQ(img.decode_parms->columns, c.width);
      EXPECT_LT(img.bytes.size(), flate_encode_best(c.samples).size());
    } else {
      EXPECT_EQ(img.bytes, flate_encode_best(c.samples));
    }
    // Checked for both outcomes: whichever form was chosen, a PDF reader has to get the samples
    // back.
    EXPECT_EQ(qpdf_decoded(img), c.samples);
  }
  // The fields are in the order colours, bits, columns. Predictor 15 tells a PDF reader that each
  // row names its own PNG filter.
  QPDFObjectHandle parms = decode_parms_dictionary({3, 8, 48});
  EXPECT_EQ(parms.unparse(), "<< /BitsPerComponent 8 /Colors 3 /Columns 48 /Predictor 15 >>");
}

TEST(PngPredictor, RowFilterTies) {
  const std::string row = random_bytes(16, 3);
  const std::string zeros(16, '\0');
  // A repeated row scores 0 under Up; a zero row under a zero row scores 0 under None too.
  const std::string samples = row + row + zeros + zeros;
  const std::string out = png_predict_rows(samples, 16, 1);
  // Each 16-byte row gains a filter byte in front, so row r starts at r × 17: out[17] is the
  // filter of row 1 and out[51] that of row 3.
  ASSERT_EQ(out.size(), 4u * 17);
  EXPECT_EQ(out[17], 2);       // Up
  EXPECT_EQ(out[3 * 17], 0);   // None wins the tie
  // Row 1 repeats row 0, so each difference under Up is zero.
  for (int i = 1; i <= 16; ++i) EXPECT_EQ(out[17 + i], 0);
}

TEST(Samples, ToAndFromRgba) {
  const std::string grey = "\x01\x02\x03\x04\x05\x06";
  RgbaImage g = samples_to_rgba(grey, 3, 2, SampleColour::grey);
  EXPECT_TRUE(g.grey);
  ASSERT_NE(g.bits8(), nullptr);
  // Pixel 4 of a 3 × 2 image is row 1, column 1, and holds the fifth sample. Red and blue both
  // repeat it, and alpha is filled in as opaque.
  EXPECT_EQ((*g.bits8())[4 * 4 + 0], 5);
  EXPECT_EQ((*g.bits8())[4 * 4 + 2], 5);
  EXPECT_EQ((*g.bits8())[4 * 4 + 3], 255);
  EXPECT_EQ(rgba_to_samples(g, SampleColour::grey), grey);

  const std::string rgb = "\x0a\x0b\x0c\x0d\x0e\x0f";
  RgbaImage c = samples_to_rgba(rgb, 2, 1, SampleColour::rgb);
  // The channels of each pixel differ, so the image must not be marked grey.
  EXPECT_FALSE(c.grey);
  EXPECT_EQ(rgba_to_samples(c, SampleColour::rgb), rgb);

  RgbaImage wide;  // 16-bit samples narrow first
  // 257 × 10 is 0x0A0A, the 16-bit form of 10, so it narrows to exactly 0x0A, as 65535 does to
  // 0xFF.
  wide.pixels = Bits16{65535, 0, 257 * 10, 65535};
  wide.width = 1;
  wide.height = 1;
  // The length 3 is given because the middle byte is NUL and would otherwise end the string after
  // one byte.
  EXPECT_EQ(rgba_to_samples(wide, SampleColour::rgb), std::string("\xff\x00\x0a", 3));
}

}  // namespace
}  // namespace qm::pdf
