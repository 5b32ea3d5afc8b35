#include "engine/image/avif/avif_driver.h"

#include <string>

#include "engine/image/avif/avif_codec.h"
#include "engine/image/heic/heic_driver.h"
#include "engine/image/jpeg/looks_like_graphics.h"

namespace qm {

namespace {

constexpr uint32_t kLow = 20, kLowBytes = 0, kHigh = 95, kStart = 60;
constexpr uint32_t kFinalSpeed = 6, kProbeSpeed = 8;

StopOr<Encoded> encode_and_score(const RgbaImage& image, const AvifSettings& settings,
                                 const KeptMetadata& kept, const CancelTest& cancel,
                                 const MetricReference& reference, AvifTuning& tuning,
                                 const AvifTransform* transform) {
  auto bytes = encode_avif(image, settings, kept, tuning, transform);
  if (!bytes.ok()) return Stop::fail(std::move(bytes).error());
  if (cancel && cancel()) return Stop::cancel();
  auto decoded = decode_avif(*bytes);
  if (!decoded.ok()) return Stop::fail(std::move(decoded).error());
  const CancelTest test = cancel ? cancel : CancelTest(never_cancelled);
  const auto score = compare_images(reference, *decoded, test);
  if (!score) return Stop::cancel();
  return Encoded{std::move(*bytes), *score};
}

bool looks_drawn(const RgbaImage& image) {
  if (image.bits8()) return looks_like_graphics(image);
  return looks_like_graphics(RgbaImage{pixels_to_8bit(image), image.width, image.height, image.grey});
}

ImageDriverResult unchanged(std::string_view bytes) {
  ImageDriverResult r;
  r.bytes = std::string(bytes);
  r.score = 100.0;
  r.format = FileFormat::avif;
  return r;
}

}  // namespace

StopOr<Encoded> avif_candidate(const AvifSearchClosure& c, uint32_t quality, bool final) {
  const AvifSettings settings{quality, final ? kFinalSpeed : kProbeSpeed, c.graphics, c.high_depth};
  return encode_and_score(c.image, settings, c.kept, c.options.cancel, c.reference, c.tuning, c.transform);
}

StopOr<std::vector<Candidate>> avif_candidates(ImageEncodeOptions& options, const RgbaImage& image,
                                               const KeptMetadata& kept, const AvifTransform* transform) {
  const MetricReference reference = prepare_reference(image);
  const AvifSearchClosure closure{image,     looks_drawn(image), image.sixteen_bit(), kept, options,
                                  reference, avif_tuning(),      transform};
  if (options.goal.mode == QualityGoal::Mode::lossless) {
    auto made = avif_candidate(closure, 100, true);
    if (!made.ok()) return std::move(made).error();
    return std::vector<Candidate>{Candidate{std::move(made->bytes), made->score, 100}};
  }
  const CandidateFunction probe = [&](uint32_t q, bool final) { return avif_candidate(closure, q, final); };
  const uint32_t low = options.goal.mode == QualityGoal::Mode::bytes ? kLowBytes : kLow;
  auto winner = search_quality(options, low, kHigh, kStart, probe, Finish{SearchFinish::reencode, {}});
  if (!winner.ok()) return std::move(winner).error();
  std::vector<Candidate> out;
  if (*winner) out.push_back(std::move(**winner));
  return out;
}

StopOr<Candidate> avif_q100_scored(ImageEncodeOptions& options, const RgbaImage& image,
                                   const KeptMetadata& kept, const AvifTransform* transform) {
  const MetricReference reference = prepare_reference(image);
  const AvifSettings settings{100, kFinalSpeed, true, image.sixteen_bit()};
  auto made = encode_and_score(image, settings, kept, options.cancel, reference, avif_tuning(), transform);
  if (!made.ok()) return std::move(made).error();
  return Candidate{std::move(made->bytes), made->score, 100};
}

StopOr<Candidate> avif_lossless_candidate(ImageEncodeOptions& options, const RgbaImage& image,
                                          const KeptMetadata& kept, const AvifTransform* transform) {
  auto made = avif_q100_scored(options, image, kept, transform);
  if (made.ok()) count_probe(options);
  return made;
}

StopOr<ImageDriverResult> compress_avif(ImageEncodeOptions& options, std::string_view bytes) {
  return compress_avif_with(options, bytes, [](ImageEncodeOptions& o, const RgbaImage& image,
                                               const KeptMetadata& kept, const AvifTransform* transform) {
    return avif_candidates(o, image, kept, transform);
  });
}

StopOr<ImageDriverResult> compress_avif_with(ImageEncodeOptions& options, std::string_view bytes,
                                             const AvifCandidateMaker& make_candidates) {
  const ImageMetadata metadata = read_image_metadata(FileFormat::avif, bytes);
  const KeptMetadata kept = apply_metadata_policy(metadata, options.metadata, false);
  // A sequence stays whole: its first image alone would lose the animation.
  if (auto count = avif_image_count(bytes); count && *count > 1) return unchanged(bytes);
  auto decoded = decode_avif(bytes);
  if (!decoded.ok()) return unchanged(bytes);
  const std::optional<AvifTransform> transform = avif_transform(bytes);
  const AvifTransform* boxes = transform ? &*transform : nullptr;
  auto fitted = fit_within_max_edge(options.max_edge, std::move(*decoded));
  if (!fitted.ok()) return Stop::fail(std::move(fitted).error());
  const RgbaImage& image = fitted->first;
  const bool resized = fitted->second;
  const Candidate source_copy{std::string(bytes), 100.0, kNoQuality};

  std::vector<Candidate> candidates;
  const bool copy_allowed = options.metadata == MetadataPolicy::keep || (!metadata.exif && !metadata.xmp);
  if (!resized && copy_allowed) {
    candidates.push_back(source_copy);
  } else if (!resized) {
    // The metadata items edited in the source, its coded image untouched (AVIF keeps its
    // orientation in boxes, so no EXIF orientation needs to stay).
    if (auto edited = heic_source_copy(bytes, options.metadata, 1))
      candidates.push_back(Candidate{std::move(*edited), 100.0, kNoQuality});
  }
  auto found = make_candidates(options, image, kept, boxes);
  if (!found.ok()) return std::move(found).error();
  for (auto& c : *found) candidates.push_back(std::move(c));

  if (!resized && candidates.empty()) candidates.push_back(source_copy);
  if (resized && needs_top_quality_fallback(options, candidates)) {
    if (options.cancelled()) return Stop::cancel();
    auto lossless = avif_lossless_candidate(options, image, kept, boxes);
    if (!lossless.ok()) return std::move(lossless).error();
    candidates.push_back(std::move(*lossless));
  }
  auto chosen = pick_candidate(options, std::move(candidates));
  if (!chosen.ok()) return Stop::fail(std::move(chosen).error());
  ImageDriverResult result;
  result.bytes = std::move(chosen->bytes);
  result.score = chosen->score;
  result.format = FileFormat::avif;
  return result;
}

}  // namespace qm
