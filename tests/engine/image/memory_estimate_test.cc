// The image engine's job memory estimates against the peaks bench/job_memory_bench.py measured
// (one job alone, release build, MiB over the idle harness, its child processes included): never
// below a peak, and within 3.5 times it plus 64 MiB (the base dominates the smallest jobs).
#include <gtest/gtest.h>

#include <string>

#include "engine/image/image_engine.h"
#include "engine/image/jpeg/jpeg_sample.h"
#include "imagesource/jpeg_block_cache.h"

namespace qm {
namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

struct Measured {
  const char* name;
  FileFormat format;
  FileFormat target;
  std::uint32_t width, height;
  std::uint64_t size;  // bytes of the input
  bool animated;
  std::uint64_t peak_mib;
  bool whole;  // false: the run was stopped, the peak is a floor
};

TEST(ImageMemoryEstimate, CoversTheMeasuredPeaks) {
  using F = FileFormat;
  const Measured rows[] = {
      {"JPEG 1600x1200", F::jpeg, F::jpeg, 1600, 1200, 568'657, false, 226, true},
      {"JPEG 4032x3024", F::jpeg, F::jpeg, 4032, 3024, 3'476'603, false, 804, true},
      {"JPEG 6000x4000", F::jpeg, F::jpeg, 6000, 4000, 6'805'306, false, 547, true},
      {"JPEG photo 10000x10000", F::jpeg, F::jpeg, 10000, 10000, 8'400'000, false, 1261, true},
      {"drawing to JPEG 10000x10000", F::jpeg, F::jpeg, 10000, 10000, 1'300'000, false, 1519, true},
      {"WebP 1600x1200", F::webp, F::webp, 1600, 1200, 471'984, false, 219, true},
      {"WebP 4032x3024", F::webp, F::webp, 4032, 3024, 3'052'988, false, 363, true},
      {"HEIC 2048x2048", F::heic, F::heic, 2048, 2048, 44'999, false, 318, true},
      {"HEIC 4096x4096", F::heic, F::heic, 4096, 4096, 47'063, false, 652, true},
      {"TIFF 2480x3508", F::tiff, F::tiff, 2480, 3508, 20'447'716, false, 220, true},
      {"PNG screenshot 1280x800", F::png, F::png, 1280, 800, 25'024, false, 156, true},
      {"PNG screenshot 2880x1800", F::png, F::png, 2880, 1800, 70'309, false, 503, true},
      {"PNG photo 2000x1500", F::png, F::png, 2000, 1500, 324'342, false, 524, true},
      {"JPEG XL to JPEG 1600x1200", F::jxl, F::jpeg, 1600, 1200, 276'491, false, 222, true},
      {"JPEG XL to JPEG 4032x3024", F::jxl, F::jpeg, 4032, 3024, 1'630'899, false, 388, true},
      {"AVIF 1600x1200", F::avif, F::avif, 1600, 1200, 82'822, false, 263, true},
      {"AVIF 4032x3024", F::avif, F::avif, 4032, 3024, 426'013, false, 593, true},
      {"BMP 1600x1200", F::bmp, F::bmp, 1600, 1200, 5'760'054, false, 5, true},
      {"BMP 4032x3024", F::bmp, F::bmp, 4032, 3024, 36'578'358, false, 64, true},
      {"BMP to PNG 1600x1200", F::bmp, F::png, 1600, 1200, 5'760'054, false, 308, true},
      {"Photoshop to JPEG 2000x1500", F::psd, F::jpeg, 2000, 1500, 9'000'040, false, 364, true},
      {"Photoshop to JPEG 4032x3024", F::psd, F::jpeg, 4032, 3024, 36'578'344, false, 447, true},
      {"camera raw to JPEG 4000x3000", F::raw, F::jpeg, 4000, 3000, 24'000'406, false, 532, true},
      {"camera raw to JPEG 6000x4000", F::raw, F::jpeg, 6000, 4000, 48'000'406, false, 877, true},
      {"GIF 30 x 480x270", F::gif, F::gif, 480, 270, 190'000, true, 105, true},
      {"GIF 60 x 640x360", F::gif, F::gif, 640, 360, 2'728'372, true, 260, true},
      {"GIF 100 x 1280x720", F::gif, F::gif, 1280, 720, 16'813'026, true, 1301, false},
      {"animated WebP 30 x 480x270", F::webp, F::webp, 480, 270, 199'738, true, 98, true},
      {"animated WebP 60 x 1280x720", F::webp, F::webp, 1280, 720, 1'549'262, true, 552, false},
      {"animated PNG 30 x 480x270", F::png, F::png, 480, 270, 5'374'641, true, 13, true},
      {"animated PNG 60 x 1280x720", F::png, F::png, 1280, 720, 71'935'656, true, 263, true},
      {"GIF to WebP 60 x 640x360", F::gif, F::webp, 640, 360, 2'728'372, true, 249, true},
      {"animated PNG to WebP 30 x 480x270", F::png, F::webp, 480, 270, 5'374'641, true, 119, true},
      {"SVG 800x600", F::svg, F::svg, 0, 0, 115'675, false, 8, true},
      {"SVG 4000x3000", F::svg, F::svg, 0, 0, 119'031, false, 8, true},
  };
  const ImageEngine engine;
  for (const Measured& m : rows) {
    Item item;
    item.format = m.format;
    item.size = m.size;
    if (m.width != 0) item.info.width = m.width;  // a drawing is probed without a size
    if (m.height != 0) item.info.height = m.height;
    item.info.animated = m.animated;
    Plan plan;
    plan.target_format = m.target;
    const std::uint64_t estimate = engine.memory_estimate(item, plan);
    EXPECT_GE(estimate, m.peak_mib * kMiB) << m.name << ": " << estimate / kMiB << " MiB";
    if (m.whole)
      EXPECT_LE(estimate, m.peak_mib * kMiB * 7 / 2 + 64 * kMiB)
          << m.name << ": " << estimate / kMiB << " MiB";
  }
}

// A JPEG target's search holds, past what another target's does, libjpeg's large blocks and the
// picture's bands for its whole length: its estimate counts both at every size.
TEST(ImageMemoryEstimate, JpegTargetCountsItsBlocksAndBands) {
  const struct {
    std::uint32_t width, height;
  } sizes[] = {{1600, 1200}, {4032, 3024}, {6000, 4000}, {10000, 6400}, {8000, 8000}, {16000, 4000}};
  const ImageEngine engine;
  for (const auto& s : sizes) {
    SCOPED_TRACE(std::to_string(s.width) + "x" + std::to_string(s.height));
    Item item;
    item.format = FileFormat::jpeg;
    item.size = std::uint64_t{s.width} * s.height / 4;
    item.info.width = s.width;
    item.info.height = s.height;
    item.info.animated = false;
    Plan to_jpeg, to_webp;
    to_jpeg.target_format = FileFormat::jpeg;
    to_webp.target_format = FileFormat::webp;
    const std::uint64_t pixels = std::uint64_t{s.width} * s.height;
    const std::uint64_t held = imgsrc::jpeg_block_cache_bytes(pixels) + jpeg_bands_bytes(s.width, s.height);
    EXPECT_GE(jpeg_bands_bytes(s.width, s.height), pixels * 4 / 9);  // an eighth of the rows, 4 bytes each
    EXPECT_GE(engine.memory_estimate(item, to_jpeg), engine.memory_estimate(item, to_webp) + held);
  }
}

// A thin picture's job holds what a square picture's of about the same pixels holds (its
// probes score thin tiles, its whole-picture verdict cells bounded like a square's): so is its
// estimate, whichever side is long, translucent or not.
TEST(ImageMemoryEstimate, ThinPicturesLikeSquareOnes) {
  using F = FileFormat;
  const struct {
    F format;
    std::uint32_t width, height, square;
    bool alpha;
  } cases[] = {{F::png, 65535, 257, 4104, true},   {F::png, 257, 65535, 4104, true},
               {F::jpeg, 65500, 301, 4440, false}, {F::jpeg, 301, 65500, 4440, false},
               {F::webp, 40000, 400, 4000, false}, {F::png, 9000, 500, 2122, false}};
  const ImageEngine engine;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    const auto estimate = [&](std::uint32_t w, std::uint32_t h) {
      Item item;
      item.format = c.format;
      item.size = std::uint64_t{w} * h;
      item.info.width = w;
      item.info.height = h;
      item.info.animated = false;
      item.info.has_alpha = c.alpha;
      Plan plan;
      plan.target_format = c.format;
      return engine.memory_estimate(item, plan);
    };
    const std::uint64_t thin = estimate(c.width, c.height), square = estimate(c.square, c.square);
    EXPECT_LE(thin, square * 3 / 2) << thin / kMiB << " MiB against " << square / kMiB;
    EXPECT_GE(thin, square * 2 / 3) << thin / kMiB << " MiB against " << square / kMiB;
  }
}

}  // namespace
}  // namespace qm
