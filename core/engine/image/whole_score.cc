#include "engine/image/whole_score.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "base/work_clock.h"
#include "engine/image/quality_search.h"
#include "engine/image/still_decode.h"
#include "quality/metric_coverage.h"

namespace qm {

namespace {

constexpr uint32_t kBandAlign = 32;
constexpr uint32_t kMinBandRows = 128;  // six scales in every band

// Per scale: the sums behind the norms and the samples counted.
struct ScaleSums {
  std::array<double, 6> ssim{};   // per channel: sum, sum of 4th powers
  std::array<double, 12> edge{};  // per channel: artifact sum, ^4 sum, lost sum, ^4 sum
  double count = 0.0;
};

double fourth(double v) { return (v * v) * (v * v); }

void add_stats(std::vector<ScaleSums>& sums, const Ssimulacra2Stats& stats, uint32_t width,
               uint32_t height) {
  if (sums.size() < stats.scales.size()) sums.resize(stats.scales.size());
  for (size_t s = 0; s < stats.scales.size(); ++s) {
    const double n = double(width) * double(height);
    const Ssimulacra2Scale& in = stats.scales[s];
    ScaleSums& out = sums[s];
    for (int c = 0; c < 3; ++c) {
      out.ssim[c * 2] += in.ssim[c * 2] * n;
      out.ssim[c * 2 + 1] += fourth(in.ssim[c * 2 + 1]) * n;
      for (int k = 0; k < 4; k += 2) {
        out.edge[c * 4 + k] += in.edge[c * 4 + k] * n;
        out.edge[c * 4 + k + 1] += fourth(in.edge[c * 4 + k + 1]) * n;
      }
    }
    out.count += n;
    width = (width + 1) / 2;
    height = (height + 1) / 2;
  }
}

double score_of(const std::vector<ScaleSums>& sums) {
  Ssimulacra2Stats stats;
  for (const ScaleSums& s : sums) {
    Ssimulacra2Scale out;
    const double inv = s.count > 0 ? 1.0 / s.count : 0.0;
    for (int c = 0; c < 3; ++c) {
      out.ssim[c * 2] = s.ssim[c * 2] * inv;
      out.ssim[c * 2 + 1] = std::sqrt(std::sqrt(s.ssim[c * 2 + 1] * inv));
      for (int k = 0; k < 4; k += 2) {
        out.edge[c * 4 + k] = s.edge[c * 4 + k] * inv;
        out.edge[c * 4 + k + 1] = std::sqrt(std::sqrt(s.edge[c * 4 + k + 1] * inv));
      }
    }
    stats.scales.push_back(out);
  }
  return ssimulacra2_from_stats(stats);
}

}  // namespace

std::vector<uint32_t> WholeScorer::band_starts(uint32_t width, uint32_t height) {
  const uint64_t per_row = std::max<uint64_t>(width, 1);
  uint64_t rows = kWholeBandPixels / per_row / kBandAlign * kBandAlign;
  rows = std::max<uint64_t>(rows, kMinBandRows);
  std::vector<uint32_t> starts;
  for (uint64_t top = 0; top < height; top += rows) {
    // A short last band joins the one before.
    if (!starts.empty() && height - top < kMinBandRows) break;
    starts.push_back(static_cast<uint32_t>(top));
  }
  if (starts.empty()) starts.push_back(0);
  return starts;
}

WholeScorer::WholeScorer(const RgbaImage& source, const MetricReference* prepared)
    : source_(source), prepared_(prepared) {
  if (metric_scores_whole(source.width, source.height)) return;  // prepared on first use
  has_alpha_ = has_translucent_pixel(source);
  const uint64_t pixels = uint64_t{source.width} * source.height;
  keep_ = pixels * (has_alpha_ ? 2 : 1) <= kWholeKeepPixels;
  const std::vector<uint32_t> starts = band_starts(source.width, source.height);
  for (size_t i = 0; i < starts.size(); ++i) {
    const uint32_t end = i + 1 < starts.size() ? starts[i + 1] : source.height;
    bands_.push_back(Band{starts[i], end - starts[i], {}, {}, {}});
  }
}

std::optional<double> WholeScorer::score(const RgbaImage& candidate, const CancelTest& cancel) {
  const CancelTest test = cancel ? cancel : CancelTest(never_cancelled);
  if (bands_.empty()) {
    if (!prepared_) prepared_ = &whole_.emplace(prepare_reference(source_));
    return compare_images(*prepared_, candidate, test);
  }
  const WorkClock clock(TimedWork::score);
  if (candidate.width != source_.width || candidate.height != source_.height) return 0.0;
  const bool composite = has_alpha_ || has_translucent_pixel(candidate);
  std::vector<ScaleSums> black, white;
  for (Band& band : bands_) {
    const RgbaImage src = crop_region(source_, 0, band.top, source_.width, band.height);
    const RgbaImage part = crop_region(candidate, 0, band.top, candidate.width, band.height);
    auto one = [&](std::optional<Ssimulacra2Source>& prepared, bool comp, float bg,
                   std::vector<ScaleSums>& sums) -> bool {
      if (test()) return false;
      if (!prepared) prepared = prepare_ssimulacra2_source(linear_planes(src, comp, bg));
      work_.scales.resize(std::max<size_t>(work_.scales.size(), 1));
      work_.scales[0] = linear_planes(part, comp, bg);
      add_stats(sums, ssimulacra2_stats(*prepared, work_), part.width, part.height);
      if (!keep_) prepared.reset();
      return true;
    };
    if (!composite) {
      if (!one(band.plain, false, 0.0f, black)) return std::nullopt;
    } else if (has_alpha_) {
      if (!one(band.over_black, true, 0.0f, black) || !one(band.over_white, true, 1.0f, white))
        return std::nullopt;
    } else {
      // An opaque source composites to itself: its plain planes serve both backgrounds.
      if (!one(band.plain, true, 0.0f, black) || !one(band.plain, true, 1.0f, white))
        return std::nullopt;
    }
  }
  double s = score_of(black);
  if (composite) s = std::fmin(s, score_of(white));
  if (std::isnan(s)) return s;
  return std::clamp(s, -100.0, 100.0);
}

StopOr<std::optional<double>> whole_picture_score(const ImageEncodeOptions& options,
                                                  const RgbaImage& source, std::string_view written) {
  using Found = std::optional<double>;
  if (metric_scores_whole(source.width, source.height)) return Found{};
  if (options.cancelled()) return Stop::cancel();
  auto decoded = decode_still(written, true, options.cancel);
  if (!decoded.ok()) {
    if (decoded.error().code == ErrorCode::cancelled) return Stop::cancel();
    return Found{};
  }
  if (decoded->image.width != source.width || decoded->image.height != source.height) return Found{};
  WholeScorer whole(source);
  auto score = whole.score(decoded->image, options.cancel);
  if (!score) return Stop::cancel();
  return Found{*score};
}

StopOr<bool> rescore_driver_result(const ImageEncodeOptions& options, FileFormat source,
                                   std::string_view input, ImageDriverResult& result) {
  const bool tiled_path = source == FileFormat::webp || source == FileFormat::png ||
                          source == FileFormat::avif || source == FileFormat::tiff;
  if (!tiled_path || result.format != source || !(result.score < 100.0)) return false;
  auto decoded = decode_still(input, false, options.cancel);
  if (!decoded.ok()) {
    if (decoded.error().code == ErrorCode::cancelled) return Stop::cancel();
    return false;
  }
  auto fitted = fit_within_max_edge(options.max_edge, std::move(decoded->image));
  if (!fitted.ok()) return false;
  auto whole = whole_picture_score(options, fitted->first, result.bytes);
  if (!whole.ok()) return std::move(whole).error();
  if (!*whole) return false;
  result.score = **whole;
  return true;
}

}  // namespace qm
