#include "engine/image/svg/svg_driver.h"

#include <libxml/tree.h>

#include <algorithm>
#include <cmath>

#include "base/lossy_utf8.h"
#include "base/work_clock.h"
#include "engine/image/quality_search.h"
#include "engine/image/svg/svg_minify.h"
#include "engine/image/svg/svg_xml.h"
#include "quality/metric.h"

namespace qm {

namespace {

constexpr double kCheckPixels = 4'000'000.0;
constexpr double kAcceptScore = 95.0;

ImageDriverResult unchanged(std::string_view source) {
  return ImageDriverResult{std::string(source), {}, {}, 100.0, FileFormat::svg};
}

// The minified text, or none when the source is kept as it is.
std::optional<std::string> minify_document(std::string_view source, bool strip) {
  const WorkClock clock(TimedWork::encode);
  if (!is_valid_utf8(source)) return std::nullopt;
  // Entity declarations could change what the text means once written again.
  if (source.find("<!ENTITY") != std::string_view::npos) return std::nullopt;
  const SvgXmlDoc doc = read_svg_xml(source);
  if (!doc) return std::nullopt;
  std::string out;
  out.reserve(source.size());
  for (const xmlNode* child = doc->children; child; child = child->next)
    if (!minify_svg(out, child, strip, false)) return std::nullopt;
  return out;
}

}  // namespace

float svg_check_scale(float width, float height) {
  const float area = std::max(width * height, 1.0f);
  return static_cast<float>(std::clamp(std::sqrt(kCheckPixels / area), 0.05, 2.0));
}

double svg_render_check(std::string_view source, std::string_view minified) {
  auto before = parse_svg_tree(source);
  if (!before.ok()) return 0.0;
  auto after = parse_svg_tree(minified);
  if (!after.ok()) return 0.0;
  if (before->width != after->width || before->height != after->height) return 0.0;
  const float scale = svg_check_scale(before->width, before->height);
  auto a = render_svg(*before, scale);
  if (!a.ok()) return 0.0;
  auto b = render_svg(*after, scale);
  if (!b.ok()) return 0.0;
  if (pixels_identical(*a, *b)) return 100.0;
  const MetricReference reference = prepare_reference(*a);
  return compare_images(reference, *b, never_cancelled).value_or(0.0);
}

StopOr<ImageDriverResult> compress_svg(ImageEncodeOptions& options, std::string_view source) {
  const auto minified = minify_document(source, options.metadata == MetadataPolicy::strip);
  if (!minified || minified->size() >= source.size()) return unchanged(source);
  count_probe(options);
  if (options.cancelled()) return Stop::cancel();
  report_progress_clamped(options, Phase::verify, 0.85);
  const double score = svg_render_check(source, *minified);
  if (score < kAcceptScore) return unchanged(source);
  return ImageDriverResult{std::move(*minified), {}, {}, score, FileFormat::svg};
}

}  // namespace qm
