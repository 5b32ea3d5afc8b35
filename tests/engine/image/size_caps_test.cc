// Hostile and very large pictures are refused from their stated sizes before anything is
// decoded: a 34-byte lossless WebP stating 16383 × 16383, a HEIC whose `ispe` claims 20000 ×
// 20000 over a tiny image, and a GIF with more frames than the animation cap holds.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "base/frame_cap.h"
#include "base/size_caps.h"
#include "engine/image/gif/gif_decode.h"
#include "engine/image/image_engine.h"
#include "engine/image/jpeg/jpeg_codec.h"
#include "engine/image/jpeg/jpeg_transcode.h"
#include "support/gif_bytes.h"
#include "support/gif_frames.h"
#include "support/png_images.h"
#include "imagesource/image_writer.h"
#include "support/engine_job.h"

namespace qm {
namespace {

// RIFF + VP8L header stating 16383 × 16383 and a few bytes of data: 34 bytes.
std::string webp_lossless_34_bytes() {
  std::string b = "RIFF";
  auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) b += char((v >> (8 * i)) & 0xff); };
  u32(26);
  b += "WEBPVP8L";
  u32(14);
  b += char(0x2f);
  u32((16382u) | (16382u << 14));  // width − 1, height − 1; no alpha, version 0
  b += std::string(9, '\0');
  return b;
}

// A real 16 × 16 HEIC whose every `ispe` box states 20000 × 20000; empty without an encoder.
std::string heic_with_lying_ispe() {
  if (!heic_encoder_available()) return {};
  DecodedFrame frame;
  frame.width = frame.height = 16;
  frame.pixels8.assign(16 * 16 * 4, 200);
  auto made = encode_heic_samples(frame, 50, 1, WriterMetadata{});
  if (!made.ok()) return {};
  std::string b = std::move(*made);
  for (size_t at = b.find("ispe"); at != std::string::npos; at = b.find("ispe", at + 4)) {
    for (size_t k : {at + 8, at + 12}) {  // after version and flags: width, height (big-endian)
      const uint32_t v = 20000;
      for (int i = 0; i < 4; ++i) b[k + i] = char((v >> (24 - 8 * i)) & 0xff);
    }
  }
  return b;
}

TEST(SizeCaps, StatedSizesRefusedBeforeDecoding) {
  struct Case {
    const char* name;
    FileFormat format;
    std::string bytes;
    std::string message;
  } cases[] = {
      {"34-byte lossless WebP", FileFormat::webp, webp_lossless_34_bytes(),
       "image too large to process (16383\u00d716383; the limit is 120 megapixels)"},
      {"HEIC ispe lie", FileFormat::heic, heic_with_lying_ispe(),
       "image too large to process (20000\u00d720000; the limit is 120 megapixels)"},
  };
  ASSERT_EQ(webp_lossless_34_bytes().size(), 34u);
  ImageEngine engine;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.bytes.empty()) continue;  // no HEVC encoder here
    EXPECT_EQ(check_work_size(c.format, c.bytes).error(), core_error(ErrorCode::engine_failed, c.message));
    test::EngineJob job(c.format, c.format, c.bytes);
    const EngineOutcome out = engine.compress(job.ctx());
    ASSERT_TRUE(std::holds_alternative<EngineFailed>(out));
    EXPECT_EQ(std::get<EngineFailed>(out).error, core_error(ErrorCode::engine_failed, c.message));
  }
}

TEST(SizeCaps, WorkCapLeavesRealSizesAlone) {
  EXPECT_TRUE(check_work_size(FileFormat::webp, "not a picture").ok());
  DecodedFrame frame;
  frame.width = frame.height = 16;
  frame.pixels8.assign(16 * 16 * 4, 90);
  auto tiff = encode_tiff_samples(frame, 1, WriterMetadata{});
  ASSERT_TRUE(tiff.ok());
  EXPECT_TRUE(check_work_size(FileFormat::tiff, *tiff).ok());
}

// An SVG over its length cap is refused from its size: the 64 GiB sparse file here could not
// even be held in memory, so a read of it all would fail otherwise.
TEST(SizeCaps, SvgLengthRefusedBeforeReading) {
  for (const FileFormat target : {FileFormat::svg, FileFormat::png}) {
    SCOPED_TRACE(format_extension(target));
    test::EngineJob job(FileFormat::svg, target,
                        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"4\" height=\"4\"/>");
    std::filesystem::resize_file(job.item.path, uint64_t{64} << 30);
    const EngineOutcome out = ImageEngine().compress(job.ctx());
    ASSERT_TRUE(std::holds_alternative<EngineFailed>(out));
    EXPECT_EQ(std::get<EngineFailed>(out).error,
              core_error(ErrorCode::engine_failed,
                         "SVG too large to process (65536.0 MiB; the limit is 32.0 MiB)"));
  }
}

TEST(SizeCaps, AnimationFits) {
  EXPECT_TRUE(animation_fits(512, 512, 1024));   // exactly 1 GiB
  EXPECT_FALSE(animation_fits(512, 512, 1025));
  EXPECT_FALSE(animation_fits(512, 512, 20000));
  EXPECT_FALSE(animation_fits(65535, 65535, 1));  // one canvas over the cap
  EXPECT_FALSE(animation_fits(4, 4, UINT64_MAX));
}

// The frames are counted from the records before any is drawn: every image here is over the
// per-frame limit, so drawing even the first would fail with giflib's own message instead.
TEST(SizeCaps, GifFramesCountedBeforeAnyIsDrawn) {
  std::vector<test::GifImageSpec> images(3, test::gif_rect(0, 0, 8, 8));
  const std::string gif = test::make_test_gif(8, 8, images);
  GifDecodeLimits limits;
  limits.max_frame_bytes = 16;
  limits.max_canvas_bytes = 2 * 8 * 8 * 4;
  auto decoded = decode_gif(gif, limits);
  ASSERT_FALSE(decoded.ok());
  EXPECT_EQ(decoded.error(), core_error(ErrorCode::engine_failed, "this animation is too large to process"));
  limits.max_canvas_bytes = 3 * 8 * 8 * 4;
  decoded = decode_gif(gif, limits);
  ASSERT_FALSE(decoded.ok());
  EXPECT_NE(decoded.error().message, "this animation is too large to process");
}

// An animation of more frames than the cap fails at once with the coded reason, whatever its
// canvas: a 1 × 1 GIF is counted from its blocks, and a stop ends the count.
TEST(SizeCaps, AnimationFrameCountIsCapped) {
  const std::string bomb = test::many_frame_gif(kMaxAnimationFrames + 1);
  EXPECT_EQ(check_work_size(FileFormat::gif, bomb).error(), animation_too_many_frames());
  EXPECT_TRUE(check_work_size(FileFormat::gif, test::many_frame_gif(3)).ok());
  EXPECT_EQ(decode_gif(bomb).error(), animation_too_many_frames());
  CancelToken stopped;
  stopped.cancel();
  EXPECT_EQ(check_work_size(FileFormat::gif, bomb, &stopped).error().code, ErrorCode::cancelled);

  test::EngineJob job(FileFormat::gif, FileFormat::gif, bomb);
  const EngineOutcome out = ImageEngine().compress(job.ctx());
  ASSERT_TRUE(std::holds_alternative<EngineFailed>(out));
  EXPECT_EQ(std::get<EngineFailed>(out).error, animation_too_many_frames());
}

// A large candidate is scored from its decoded tiles alone: the same pixels as cropping the whole
// decode, and the same score.
TEST(SizeCaps, JpegRegionsMatchTheWholeDecode) {
  const RgbaImage source = test::rgba8_image(96, 80, test::photo_like(96, 80));
  auto bytes = encode_jpeg(source, JpegChroma::half, KeptMetadata{}, 80.0f);
  ASSERT_TRUE(bytes.ok());
  auto whole = decode_jpeg(*bytes);
  ASSERT_TRUE(whole.ok());
  const std::vector<MetricRegion> regions{{0, 0, 96, 80}, {5, 7, 40, 33}, {56, 47, 40, 33}};
  auto parts = decode_jpeg_regions(*bytes, regions, 96, 80);
  ASSERT_TRUE(parts.ok());
  ASSERT_EQ(parts->size(), 3u);
  for (size_t i = 0; i < regions.size(); ++i) {
    const MetricRegion& r = regions[i];
    EXPECT_EQ((*parts)[i].pixels, crop_region(*whole, r.x, r.y, r.width, r.height).pixels) << i;
  }
  auto other_size = decode_jpeg_regions(*bytes, regions, 96, 81);
  ASSERT_TRUE(other_size.ok());
  EXPECT_TRUE(other_size->empty());
  EXPECT_FALSE(decode_jpeg_regions(*bytes, {{60, 0, 40, 10}}, 96, 80).ok());  // past the right edge

  // Decoded into buffers kept from one probe to the next: the same pixels in the same memory.
  std::vector<RgbaImage> kept(1);  // a part with other sizes before the first decode
  kept[0] = crop_region(*whole, 0, 0, 8, 8);
  ASSERT_TRUE(decode_jpeg_regions_into(*bytes, regions, 96, 80, kept).ok());
  ASSERT_EQ(kept.size(), 3u);
  std::vector<const uint8_t*> held;
  for (size_t i = 0; i < regions.size(); ++i) {
    EXPECT_EQ(kept[i].pixels, (*parts)[i].pixels) << i;
    EXPECT_EQ(kept[i].width, regions[i].width);
    held.push_back(std::get<Bits8>(kept[i].pixels).data());
  }
  auto coarser = encode_jpeg(source, JpegChroma::half, KeptMetadata{}, 30.0f);
  ASSERT_TRUE(coarser.ok());
  ASSERT_TRUE(decode_jpeg_regions_into(*coarser, regions, 96, 80, kept).ok());
  auto coarser_whole = decode_jpeg(*coarser);
  ASSERT_TRUE(coarser_whole.ok());
  for (size_t i = 0; i < regions.size(); ++i) {
    const MetricRegion& r = regions[i];
    EXPECT_EQ(std::get<Bits8>(kept[i].pixels).data(), held[i]) << i;
    EXPECT_EQ(kept[i].pixels, crop_region(*coarser_whole, r.x, r.y, r.width, r.height).pixels) << i;
  }
  ASSERT_TRUE(decode_jpeg_regions_into(*bytes, regions, 96, 81, kept).ok());  // another canvas
  EXPECT_TRUE(kept.empty());
  kept.resize(2);
  EXPECT_FALSE(decode_jpeg_regions_into(*bytes, {{60, 0, 40, 10}}, 96, 80, kept).ok());
  EXPECT_TRUE(kept.empty());
  EXPECT_FALSE(decode_jpeg_regions_into("not a jpeg", regions, 96, 80, kept).ok());
  EXPECT_TRUE(kept.empty());

  const MetricReference reference = prepare_reference(source);
  ASSERT_EQ(reference.regions.size(), 1u);
  auto one = decode_jpeg_regions(*bytes, reference.regions, 96, 80);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(compare_region_images(reference, *one, never_cancelled),
            compare_images(reference, *whole, never_cancelled));
  EXPECT_EQ(compare_region_images(reference, {}, never_cancelled), 0.0);
}

// libjpeg's own loops ask the cancel test (through its progress monitor), so a stop does not wait
// for a whole 100-megapixel pass to finish.
TEST(SizeCaps, LibjpegWorkAsksTheCancelTest) {
  const RgbaImage source = test::rgba8_image(64, 64, test::photo_like(64, 64));
  auto bytes = encode_jpeg(source, JpegChroma::half, KeptMetadata{}, 80.0f);
  ASSERT_TRUE(bytes.ok());
  int asked = 0;
  const CancelTest stop_now = [&] { ++asked; return true; };
  const CoreError cancelled = core_error(ErrorCode::cancelled, "cancelled");
  EXPECT_EQ(encode_jpeg(source, JpegChroma::half, KeptMetadata{}, 80.0f, JpegProfile::best, stop_now).error(), cancelled);
  EXPECT_EQ(decode_jpeg(*bytes, stop_now).error(), cancelled);
  EXPECT_EQ(decode_jpeg_regions(*bytes, {{0, 0, 8, 8}}, 64, 64, stop_now).error(), cancelled);
  EXPECT_EQ(transcode_jpeg_lossless(*bytes, MetadataPolicy::keep, KeptMetadata{}, stop_now).error(), cancelled);
  EXPECT_GE(asked, 4);
  const CancelTest never = [] { return false; };
  EXPECT_TRUE(decode_jpeg(*bytes, never).ok());
  EXPECT_TRUE(transcode_jpeg_lossless(*bytes, MetadataPolicy::keep, KeptMetadata{}, never).ok());
}

}  // namespace
}  // namespace qm
