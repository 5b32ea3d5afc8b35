// The BMP writer: what it writes reads back through our BMP reader sample for sample.
#include <gtest/gtest.h>

#include <cstring>

#include "imagesource/bmp_writer.h"
#include "imagesource/image_source.h"

namespace qm {
namespace {

// Reads four bytes as a little-endian number, starting from the highest: 28 00 00 00 in hex gives
// 40. The cast to uint8_t keeps a byte of 0x80 or more from being sign-extended into the upper
// bits. The caller must make sure that at + 4 bytes exist.
uint32_t le32(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
  return v;
}

// Fills the samples with a pattern that wraps at 256, so that swapped channels, rows or columns
// show up in a comparison. Each fourth sample is alpha: varied when asked for, otherwise 255.
DecodedFrame frame_of(uint32_t w, uint32_t h, bool alpha) {
  DecodedFrame f;
  f.width = w;
  f.height = h;
  f.pixels8.resize(size_t{w} * h * 4);
  for (size_t i = 0; i < f.pixels8.size(); ++i)
    f.pixels8[i] = i % 4 == 3 ? (alpha ? static_cast<uint8_t>(i * 13) : 255) : static_cast<uint8_t>(i * 7);
  return f;
}

// Records a failure and returns an empty frame when the bytes cannot be read, so the caller's
// comparison fails instead of reading a missing result.
DecodedFrame read_back(const std::string& bmp) {
  auto source = open_image_source(bmp);
  EXPECT_TRUE(source.ok());
  if (!source.ok()) return {};
  auto frame = decode_frame(*source, 0);
  EXPECT_TRUE(frame.ok());
  return frame.ok() ? std::move(*frame) : DecodedFrame{};
}

TEST(BmpWriter, RoundTrips) {
  struct Case {
    const char* name;
    uint32_t w, h;
    bool alpha;
    uint16_t bpp;
    uint32_t header;
  };
  // Five pixels of 3 bytes make 15, padded to 16 per row because BMP rows end on a 4-byte
  // boundary. Alpha needs 32 bits per pixel and the 108-byte V4 header, which has room for an
  // alpha mask.
  for (const Case& c : {Case{"opaque, odd width pads rows", 5, 3, false, 24, 40},
                        Case{"alpha mask", 4, 3, true, 32, 108}}) {
    const DecodedFrame in = frame_of(c.w, c.h, c.alpha);
    auto bmp = imgsrc::encode_bmp(in);
    ASSERT_TRUE(bmp.ok()) << c.name;
    EXPECT_EQ(bmp->substr(0, 2), "BM");
    // Offset 2 holds the file size, 14 the size of the info header and 28 the bits per pixel,
    // whose low byte is enough for 24 and 32.
    EXPECT_EQ(le32(*bmp, 2), bmp->size()) << c.name;
    EXPECT_EQ(le32(*bmp, 14), c.header) << c.name;
    EXPECT_EQ(static_cast<uint8_t>((*bmp)[28]), c.bpp) << c.name;
    const DecodedFrame out = read_back(*bmp);
    EXPECT_EQ(out.width, c.w);
    EXPECT_EQ(out.pixels8, in.pixels8) << c.name;
  }
}

TEST(BmpWriter, SixteenBitProfileAndErrors) {
  DecodedFrame in;
  in.width = 2;
  in.height = 1;
  in.sixteen_bit = true;
  // The reader returns 8-bit samples, and 65535 / 255 = 257, so 257 comes back as 1, 32896 as 128
  // and 65535 as 255.
  in.pixels16 = {65535, 257, 0, 65535, 32896, 0, 65535, 65535};
  in.icc = std::string(200, 'p');
  auto bmp = imgsrc::encode_bmp(in);
  ASSERT_TRUE(bmp.ok());
  EXPECT_EQ(le32(*bmp, 14), 124u);  // the profile needs the V5 header
  EXPECT_EQ(le32(*bmp, 14 + 56), 0x4D424544u);  // 'MBED'
  // The V5 header stores the profile's offset at 112 and its size at 116. The offset counts from
  // the start of that header, hence the 14 bytes of file header added to it.
  EXPECT_EQ(bmp->substr(14 + le32(*bmp, 14 + 112), le32(*bmp, 14 + 116)), *in.icc);
  EXPECT_EQ(read_back(*bmp).pixels8, (std::vector<uint8_t>{255, 1, 0, 255, 128, 0, 255, 255}));

  DecodedFrame empty;
  auto none = imgsrc::encode_bmp(empty);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), core_error(ErrorCode::engine_failed, "bmp: image has no pixels"));
  // A 2 x 2 frame needs 16 samples but is cut to 4. The writer must refuse it instead of reading
  // past the end.
  DecodedFrame short_samples = frame_of(2, 2, false);
  short_samples.pixels8.resize(4);
  EXPECT_FALSE(imgsrc::encode_bmp(short_samples).ok());
}

}  // namespace
}  // namespace qm
