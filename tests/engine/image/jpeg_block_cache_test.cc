// The large blocks of libjpeg's pools kept for reuse while a search runs.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "engine/image/jpeg/jpeg_codec.h"
#include "engine/image/jpeg/jpeg_transcode.h"
#include "imagesource/jpeg_block_cache.h"
#include "support/png_images.h"

namespace qm {
namespace {

using imgsrc::JpegBlockCache;
using imgsrc::pool_free;
using imgsrc::pool_malloc;

TEST(JpegBlockCache, KeptBlocksServeTheNextRequestOfTheirSize) {
  constexpr size_t kBig = size_t{3} << 20;
  {
    JpegBlockCache cache(imgsrc::kCachedBytes);
    void* first = pool_malloc(kBig);
    ASSERT_NE(first, nullptr);
    std::memset(first, 0x5a, kBig);
    pool_free(first);
    // A little smaller still fits the kept block.
    void* again = pool_malloc(kBig - 4096);
    EXPECT_EQ(again, first);
    {
      // An inner scope leaves the keeping to the outer one.
      JpegBlockCache inner(0);
      pool_free(again);
    }
    void* third = pool_malloc(kBig);
    EXPECT_EQ(third, first);
    pool_free(third);
  }
  // Small blocks and blocks outside a scope go straight back; their bytes are theirs meanwhile.
  for (const size_t size : {size_t{64}, size_t{4096}, kBig}) {
    auto* block = static_cast<unsigned char*>(pool_malloc(size));
    ASSERT_NE(block, nullptr);
    block[0] = 1;
    block[size - 1] = 2;
    EXPECT_EQ(block[0] + block[size - 1], 3);
    pool_free(block);
  }
  pool_free(nullptr);
  EXPECT_EQ(pool_malloc(SIZE_MAX), nullptr);
}

// A job keeps about two 4:4:4 arrays of coefficients, up to the bound, and nothing on pictures
// whose peak is already near the job's bound.
TEST(JpegBlockCache, KeepsInProportionToThePicture) {
  using imgsrc::jpeg_block_cache_bytes;
  EXPECT_EQ(jpeg_block_cache_bytes(4032 * 3024), size_t{4032} * 3024 * 12);
  EXPECT_EQ(jpeg_block_cache_bytes(6000 * 4000), imgsrc::kCachedBytes);
  EXPECT_EQ(jpeg_block_cache_bytes(imgsrc::kCachedMaxPixels), imgsrc::kCachedBytes);
  EXPECT_EQ(jpeg_block_cache_bytes(imgsrc::kCachedMaxPixels + 1), 0u);
  EXPECT_EQ(jpeg_block_cache_bytes(10000 * 10000), 0u);
}

// Reused memory holds what the last encode left: encodes, decodes and rewrites made in a scope
// give the bytes and pixels made without one.
TEST(JpegBlockCache, EncodesAndDecodesInAScopeMatchThoseWithout) {
  const RgbaImage photo = test::rgba8_image(640, 480, test::grainy_photo(640, 480));
  std::string outside[2];
  for (int full = 0; full < 2; ++full)
    outside[full] = *encode_jpeg(photo, chroma_of(full == 1), {}, 80.0f, JpegProfile::best);
  const Bits8 pixels = *decode_jpeg(outside[0])->bits8();
  const std::string rewritten = *transcode_jpeg_lossless(outside[1], MetadataPolicy::strip, {});
  JpegBlockCache cache(imgsrc::jpeg_block_cache_bytes(640 * 480));
  for (int round = 0; round < 2; ++round)
    for (int full = 0; full < 2; ++full) {
      SCOPED_TRACE(full ? "4:4:4" : "4:2:0");
      EXPECT_EQ(*encode_jpeg(photo, chroma_of(full == 1), {}, 80.0f, JpegProfile::best), outside[full]);
      EXPECT_EQ(*decode_jpeg(outside[0])->bits8(), pixels);
      EXPECT_EQ(*transcode_jpeg_lossless(outside[1], MetadataPolicy::strip, {}), rewritten);
    }
}

}  // namespace
}  // namespace qm
