#include "engine/image/svg/svg_driver.h"

#include <libxml/tree.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "base/lossy_utf8.h"
#include "base/work_clock.h"
#include "engine/image/quality_search.h"
#include "engine/image/svg/svg_minify.h"
#include "engine/image/svg/svg_scan.h"
#include "engine/image/svg/svg_xml.h"
#include "platform/free_memory.h"
#include "quality/metric.h"

namespace qm {

namespace {

// librsvg draws each translucent, masked or filtered element on a layer the size of the canvas:
// under the allocator's own-mapping size, those layers are reused from the heap rather than
// mapped and faulted in afresh for every element (an 800×600 drawing of 400 translucent shapes
// took 45 s at 1600×1200, 0.4 s at 566×424).
constexpr double kCheckPixels = static_cast<double>(kOwnMappingBytes / 4) * 0.95;
constexpr double kMaxCheckScale = 2.0;
constexpr double kAcceptScore = 95.0;
// A drawing whose effects leave it less than this canvas (32 × 32) within kMaxSvgLayerPixels is
// not checked at all: its source is kept.
constexpr double kMinCheckPixels = 1024.0;

ImageDriverResult unchanged(std::string_view source) {
  return ImageDriverResult{std::string(source), {}, {}, 100.0, FileFormat::svg};
}

// The minified text, or none when the source is kept as it is or `cancel` answered true while
// the source was read.
std::optional<std::string> minify_document(std::string_view source, bool strip,
                                           const CancelTest& cancel) {
  const WorkClock clock(TimedWork::encode);
  if (!is_valid_utf8(source)) return std::nullopt;
  // Entity declarations could change what the text means once written again.
  if (source.find("<!ENTITY") != std::string_view::npos) return std::nullopt;
  const SvgXmlDoc doc = read_svg_xml(source, cancel);
  if (!doc) return std::nullopt;
  std::string out;
  out.reserve(source.size());
  for (const xmlNode* child = doc->children; child; child = child->next)
    if (!minify_svg(out, child, strip, false)) return std::nullopt;
  return out;
}

struct CheckDrawing {
  std::pair<float, float> size;  // the tree's, in user units
  RgbaImage pixels;
};

// The text parsed and drawn at the check's scale, its tree freed on return. None on any failure,
// or when the size differs from `expected`.
std::optional<CheckDrawing> draw_for_check(std::string_view text,
                                           std::optional<std::pair<float, float>> expected,
                                           uint64_t layers, const CancelTest& cancel) {
  auto tree = parse_svg_tree(text, cancel);
  if (!tree.ok()) return std::nullopt;
  const std::pair<float, float> size{tree->width, tree->height};
  if (expected && *expected != size) return std::nullopt;
  const auto scale = svg_check_scale(size.first, size.second, layers);
  if (!scale || (cancel && cancel())) return std::nullopt;
  auto pixels = render_svg(*tree, *scale, cancel);
  if (!pixels.ok()) return std::nullopt;
  return CheckDrawing{size, std::move(*pixels)};
}

}  // namespace

std::optional<float> svg_check_scale(float width, float height, uint64_t layers_per_pixel) {
  // The largest scale s with (w·s + 1)(h·s + 1) ≤ the canvas's pixels, which bounds the canvas of
  // ceil(w·s) × ceil(h·s) pixels (each side at least 1): under kCheckPixels, and under the
  // drawing's share of kMaxSvgLayerPixels.
  const double pixels = std::min(
      kCheckPixels, static_cast<double>(kMaxSvgLayerPixels) / std::max<uint64_t>(layers_per_pixel, 1));
  if (pixels < kMinCheckPixels) return std::nullopt;
  const double w = std::max(width, 1.0f), h = std::max(height, 1.0f);
  const double b = w + h, c = 1.0 - pixels;
  const double s = (-b + std::sqrt(b * b - 4.0 * w * h * c)) / (2.0 * w * h);
  return static_cast<float>(std::min(s, kMaxCheckScale));
}

double svg_render_check(std::string_view source, std::string_view minified,
                        const CancelTest& cancel) {
  const auto stopped = [&] { return cancel && cancel(); };
  // Both drawn at one scale, set by the costlier text.
  const uint64_t layers = std::max(svg_layers_per_pixel(source), svg_layers_per_pixel(minified));
  // Effects too costly for the smallest canvas at any size: neither text is parsed (librsvg's
  // parse cannot be stopped).
  if (!svg_check_scale(1.0f, 1.0f, layers)) return 0.0;
  // The source's tree is dropped once drawn, before the minified text is parsed.
  const auto before = draw_for_check(source, std::nullopt, layers, cancel);
  if (!before || stopped()) return 0.0;
  const auto after = draw_for_check(minified, before->size, layers, cancel);
  if (!after || stopped()) return 0.0;
  if (pixels_identical(before->pixels, after->pixels)) return 100.0;
  const MetricReference reference = prepare_reference(before->pixels);
  return compare_images(reference, after->pixels, cancel ? cancel : CancelTest(never_cancelled))
      .value_or(0.0);
}

StopOr<ImageDriverResult> compress_svg(ImageEncodeOptions& options, std::string_view source) {
  if (auto fits = check_svg_size(source); !fits.ok()) return Stop::fail(std::move(fits).error());
  const auto minified = minify_document(source, options.metadata == MetadataPolicy::strip, options.cancel);
  if (options.cancelled()) return Stop::cancel();
  if (!minified || minified->size() >= source.size()) return unchanged(source);
  count_probe(options);
  report_progress_clamped(options, Phase::verify, 0.85);
  const double score = svg_render_check(source, *minified, options.cancel);
  if (options.cancelled()) return Stop::cancel();
  if (score < kAcceptScore) return unchanged(source);
  return ImageDriverResult{std::move(*minified), {}, {}, score, FileFormat::svg};
}

}  // namespace qm
