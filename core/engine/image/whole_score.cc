#include "engine/image/whole_score.h"

#include <algorithm>
#include <cmath>

#include "base/work_clock.h"
#include "engine/image/quality_search.h"
#include "engine/image/still_decode.h"
#include "quality/banded_score.h"
#include "quality/metric_coverage.h"

namespace qm {

WholeScorer::WholeScorer(const RgbaImage& source, const MetricReference* prepared)
    : source_(source) {
  if (metric_scores_whole(source.width, source.height)) {
    prepared_ = prepared;  // the metric's own reference is already the whole picture's
    keep_ = true;
    return;
  }
  const uint64_t pixels = uint64_t{source.width} * source.height;
  translucent_ = has_translucent_pixel(source);
  keep_ = pixels * (translucent_ ? 2 : 1) <= kWholeKeepPixels;
}

std::optional<double> WholeScorer::score(const RgbaImage& candidate, const CancelTest& cancel) {
  const CancelTest test = cancel ? cancel : CancelTest(never_cancelled);
  if (prepared_) return compare_images(*prepared_, candidate, test);
  const WorkClock clock(TimedWork::score);
  if (candidate.width != source_.width || candidate.height != source_.height) return 0.0;
  if (test()) return std::nullopt;
  if (keep_) {
    if (!whole_) whole_.emplace(prepare_whole_reference(source_));
    return compare_images(*whole_, candidate, test);
  }
  // Clamped as compare_images clamps; a translucent source scores its worse background.
  auto score = banded_ssimulacra2(source_, candidate, translucent_, 0.0f, test);
  if (score && translucent_) {
    const auto white = banded_ssimulacra2(source_, candidate, true, 1.0f, test);
    score = white ? std::optional<double>(std::fmin(*score, *white)) : std::nullopt;
  }
  if (!score) return std::nullopt;
  return std::clamp(*score, -100.0, 100.0);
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
