// WebP section:
//   - search precision: at targets 85 and 75, the still search's output bytes ÷ the smallest of
//     a sweep over qualities 20–98 at method 6 scoring ≥ target − 0.5; geometric mean beside the
//     same ratio for the search replayed over a sweep made at the probe settings (method 4, the
//     final re-encode taken from the method-6 sweep) (goal: ours ≤ replay + 0.01; every output
//     ≥ target − 0.5);
//   - bytes at target 85 of WebP ÷ JPEG 4:2:0 (the JPEG search) on the same pictures, printed.
#include <webp/encode.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <optional>

#include "../bench_common.h"
#include "engine/image/jpeg/jpeg_search.h"
#include "engine/image/quality_search.h"
#include "engine/image/webp/webp_candidates.h"
#include "engine/image/webp/webp_codec.h"
#include "search_precision.h"
#include "sections.h"

namespace qm::bench {

namespace {

constexpr uint32_t kLow = 20, kHigh = 98, kStart = 75;

Sweep sweep(const BenchImage& img, const MetricReference& reference, int method) {
  Sweep rows;
  for (uint32_t q = kLow; q <= kHigh; ++q) {
    auto bytes = encode_webp_still(img.image, WebPEncodeSettings::lossy(float(q), method), {});
    auto decoded = decode_webp(*bytes);
    rows[q] = {bytes->size(), *compare_images(reference, *decoded, never_cancelled)};
  }
  return rows;
}

}  // namespace

void webp_section(const std::vector<std::string>&) {
  std::printf("== WebP (libwebp %d.%d.%d)\n", WebPGetEncoderVersion() >> 16,
              (WebPGetEncoderVersion() >> 8) & 0xFF, WebPGetEncoderVersion() & 0xFF);
  const auto t0 = Clock::now();
  std::printf("search precision (bytes / smallest method-6 sweep output scoring >= target - 0.5)\n");
  PrecisionTable table;
  std::vector<double> vs_jpeg;
  for (const BenchImage& img : generated_images()) {
    const MetricReference reference = prepare_reference(img.image);
    auto final_rows = sweep(img, reference, 6);
    auto probe_rows = sweep(img, reference, 4);
    for (const double target : {85.0, 75.0}) {
      const std::string setting = "@" + std::to_string(int(target));
      const auto best = table.smallest_passing(final_rows, target, img.name, setting);
      if (!best) continue;
      ImageEncodeOptions ours_options;
      ours_options.goal = QualityGoal::target_score(target);
      auto ours = search_webp_still(ours_options, img.image, KeptMetadata{});
      const bool found = table.add(img.name, setting, target, *best, ours, ours_options.probes,
                                   replay_search(final_rows, probe_rows, target, {kLow, kHigh, kStart},
                                                 Finish{SearchFinish::reencode, {}}));
      if (found && target == 85.0) {
        ImageEncodeOptions jpeg_options;
        jpeg_options.goal = QualityGoal::target_score(target);
        const RgbaImage& image8 = img.image;
        const JpegSearchClosure closure{image8, KeptMetadata{}, jpeg_options, reference};
        auto jpeg = search_quality(
            jpeg_options, 40, 95, 78,
            [&](uint32_t q, bool) { return jpeg_candidate(closure, int32_t(q), JpegChroma::half); }, Finish{});
        if (jpeg.ok() && *jpeg) {
          const double r = double((*ours)->bytes.size()) / double((*jpeg)->bytes.size());
          vs_jpeg.push_back(r);
          std::printf("  %-20s @85 WebP %zu bytes / JPEG 4:2:0 %zu bytes = %.3f\n", img.name.c_str(),
                      (*ours)->bytes.size(), (*jpeg)->bytes.size(), r);
        }
      }
    }
  }
  table.print_summary();
  std::printf("  WebP / JPEG 4:2:0 bytes at 85, geomean %.4f\n", geomean(vs_jpeg));
  std::printf("  (section time %.1f s)\n", seconds_since(t0));
}

}  // namespace qm::bench
