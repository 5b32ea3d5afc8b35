/*
 * Produces scored still WebP candidates, from single lossless encodes or from a search over lossy
 * qualities. A lossy candidate is encoded, decoded again for comparison with the reference, and
 * then given its metadata. search_webp_still hands that sequence to search_quality as a callback
 * and, for a Score goal, goes on below the winner by itself. Cancellation and engine failures both
 * travel up as a Stop, so callers test ok() before they use a result.
 */
#include "engine/image/webp/webp_candidates.h"

#include "engine/image/webp/webp_codec.h"

namespace qm {

namespace {

constexpr uint32_t kLow = 20, kLowBytes = 0, kHigh = 98, kStart = 75;
constexpr int kMaxStepsDown = 8;  // method-6 encodes below the winner, at most

// Replaces an empty cancel test with never_cancelled, so the comparison is handed a test it can
// call.
CancelTest test_of(const ImageEncodeOptions& options) {
  return options.cancel ? options.cancel : CancelTest(never_cancelled);
}

}  // namespace

StopOr<double> score_webp_output(const ImageEncodeOptions& options,
                                 const MetricReference& reference, std::string_view bytes) {
  if (options.cancelled()) return Stop::cancel();
  auto decoded = decode_webp(bytes);
  if (!decoded.ok()) return Stop::fail(std::move(decoded).error());
  const auto score = compare_images(reference, *decoded, test_of(options));
  // An empty score is taken as a cancelled comparison and not as an engine failure.
  if (!score) return Stop::cancel();
  return *score;
}

StopOr<Encoded> webp_candidate(const StillWebpSearchData& data, uint32_t quality, bool final) {
  auto bytes = encode_webp_still(
      data.image, WebPEncodeSettings::lossy(static_cast<float>(quality), final ? kWebpFinalMethod : kWebpProbeMethod),
      data.options.cancel);
  if (!bytes.ok()) return std::move(bytes).error();
  // The score is taken before the metadata goes in, which leaves the pixels alone. The returned
  // bytes include the metadata, so later size comparisons count it.
  auto score = score_webp_output(data.options, data.reference, *bytes);
  if (!score.ok()) return std::move(score).error();
  auto written = set_webp_metadata(*bytes, data.metadata);
  if (!written.ok()) return Stop::fail(std::move(written).error());
  return Encoded{std::move(*written), *score};
}

StopOr<Candidate> webp_lossless_encode(ImageEncodeOptions& options, const RgbaImage& image,
                                       const KeptMetadata& metadata, int level) {
  if (options.cancelled()) return Stop::cancel();
  auto bytes = encode_webp_still(image, WebPEncodeSettings::lossless_level(level), options.cancel);
  if (!bytes.ok()) return std::move(bytes).error();
  auto written = set_webp_metadata(*bytes, metadata);
  if (!written.ok()) return Stop::fail(std::move(written).error());
  // Eight-bit pixels survive a lossless encode exactly, so 100 needs no measuring. Sixteen-bit
  // pixels are narrowed by the encoder, and that loss has to be scored.
  double score = 100.0;
  if (image.sixteen_bit()) {
    const MetricReference reference = prepare_reference(image);
    auto scored = score_webp_output(options, reference, *written);
    if (!scored.ok()) return std::move(scored).error();
    score = *scored;
  }
  return Candidate{std::move(*written), score, kNoQuality};
}

StopOr<Candidate> webp_lossless_candidate(ImageEncodeOptions& options, const RgbaImage& image,
                                          const KeptMetadata& metadata) {
  auto candidate = webp_lossless_encode(options, image, metadata, 6);
  if (!candidate.ok()) return candidate;
  // webp_lossless_encode leaves the counting to its caller; here it is done once the encode has
  // succeeded.
  count_probe(options);
  candidate->quality = 100;
  return candidate;
}

StopOr<std::optional<Candidate>> search_webp_still(ImageEncodeOptions& options,
                                                   const RgbaImage& image,
                                                   const KeptMetadata& metadata) {
  if (options.goal.mode == QualityGoal::Mode::lossless) return std::optional<Candidate>{};
  // Prepared once and shared by the probes below, as is `data`, which holds references only and so
  // must not outlive this call.
  const MetricReference reference = prepare_reference(image);
  const StillWebpSearchData data{image, options, reference, metadata};
  const CandidateFunction candidate = [&](uint32_t quality, bool final) {
    return webp_candidate(data, quality, final);
  };
  const uint32_t lo = options.goal.mode == QualityGoal::Mode::bytes ? kLowBytes : kLow;
  auto found =
      search_quality(options, lo, kHigh, kStart, candidate, Finish{SearchFinish::reencode, {}});
  if (!found.ok() || !*found || options.goal.mode != QualityGoal::Mode::score) return found;
  // Method 6 scores apart from the method-4 probes, often higher: the qualities below the
  // winner are tried at method 6 while they pass in fewer bytes.
  Candidate& best = **found;
  // A winner at 60 leads to tries at 59, 58 and so on, down to 52 at the latest. Stopping at `lo`
  // also keeps the unsigned quality from wrapping below zero, and a winner without a quality has
  // nothing to step down from.
  for (int step = 0; step < kMaxStepsDown && best.quality > lo && best.quality != kNoQuality;
       ++step) {
    auto lower = candidate(best.quality - 1, true);
    if (!lower.ok()) return std::move(lower).error();
    count_probe(options);
    // The walk ends at the first quality that misses the goal or saves no bytes; an equal size
    // ends it too.
    if (!options.goal.passes(lower->score) || lower->bytes.size() >= best.bytes.size()) break;
    // `best` refers into `found`, so this assignment changes what the function returns and also
    // sets the next quality to try.
    best = Candidate{std::move(lower->bytes), lower->score, best.quality - 1};
  }
  return found;
}

}  // namespace qm
