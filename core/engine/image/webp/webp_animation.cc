/*
 * Builds the WebP candidates for an animation. The lossless encode, if allowed, comes first; then
 * search_quality calls back into animated_webp_candidate, which encodes at one quality, decodes
 * the result and scores it against frames sampled once from the original. The score is that of the
 * worst sampled frame, matched by display time and not by index, so the encoder may merge or split
 * frames. A separate fallback adds the lossless encode when the candidates miss the goal.
 */
#include "engine/image/webp/webp_animation.h"

#include <cmath>

#include "engine/image/webp/webp_codec.h"

namespace qm {

namespace {

constexpr uint32_t kAnimationLow = 30, kAnimationLowBytes = 0, kAnimationHigh = 95, kAnimationStart = 75;

}  // namespace

// The frame count is widened to 64 bits first, so the whole product is computed in 64 bits. 100
// frames of 500 × 400 make exactly 20,000,000 pixels and get level 9; 101 frames get level 6.
int animation_lossless_level(const Animation& animation) {
  const uint64_t pixels = uint64_t{animation.frames.size()} * animation.width * animation.height;
  return pixels <= kLosslessLevel9MaxPixels ? 9 : 6;
}

std::optional<double> compare_animation_frames(const AnimationReference& reference,
                                               const Animation& decoded, uint32_t width,
                                               uint32_t height, const CancelTest& cancel) {
  // The frames below are wrapped with the caller's width and height, so a canvas of another size
  // has to leave here.
  if (decoded.width != width || decoded.height != height) return 0.0;
  const size_t n = std::min(reference.frame_times.size(), reference.references.size());
  if (n == 0) return 100.0;
  if (decoded.frames.empty()) return 0.0;
  const CancelTest test = cancel ? cancel : CancelTest(never_cancelled);
  double score = 100.0;
  for (size_t i = 0; i < n; ++i) {
    const uint64_t t = reference.frame_times[i];
    // Stands when the sample time lies at or past the end of the decoded animation: the last frame
    // is then the one on screen.
    size_t shown = decoded.frames.size() - 1;
    uint64_t end = 0;
    for (size_t k = 0; k < decoded.frames.size(); ++k) {
      end += decoded.frames[k].delay_ms;
      // A frame is on screen until just before its end. With delays of 100 and 100 ms the ends are
      // 100 and 200, so a sample at 100 takes the second frame. A frame with no delay moves no end
      // and is passed over, unless it is the last one and stands as the default.
      if (end > t) {
        shown = k;
        break;
      }
    }
    const RgbaImage frame{decoded.frames[shown].pixels, width, height, false};
    const auto s = compare_images(reference.references[i], frame, test);
    if (!s) return std::nullopt;
    // A frame whose score is not a number leaves the lowest score as it was.
    if (!std::isnan(*s)) score = std::min(score, *s);
  }
  return score;
}

StopOr<Encoded> animated_webp_candidate(const AnimatedWebpSearchData& data, uint32_t quality,
                                        bool final) {
  auto bytes = encode_webp_animation(
      data.animation,
      WebPEncodeSettings::lossy(static_cast<float>(quality), final ? kWebpFinalMethod : kWebpProbeMethod),
      data.options.cancel);
  if (!bytes.ok()) return std::move(bytes).error();
  // Asked again because the decode that follows takes no cancel test.
  if (data.options.cancelled()) return Stop::cancel();
  auto decoded = decode_webp_animation(*bytes);
  if (!decoded.ok()) return Stop::fail(std::move(decoded).error());
  const auto score = compare_animation_frames(data.reference, *decoded, data.animation.width,
                                              data.animation.height, data.options.cancel);
  if (!score) return Stop::cancel();
  // Metadata goes in after scoring, and a failure to write it costs only the metadata: the bare
  // encode is still returned.
  auto written = set_webp_metadata(*bytes, data.metadata);
  return Encoded{written.ok() ? std::move(*written) : std::move(*bytes), *score};
}

StopOr<Candidate> animated_webp_lossless(ImageEncodeOptions& options, const Animation& animation,
                                         const KeptMetadata& metadata) {
  auto bytes = encode_webp_animation(
      animation, WebPEncodeSettings::lossless_level(animation_lossless_level(animation)), options.cancel);
  if (!bytes.ok()) return std::move(bytes).error();
  // Counted only once the encode has succeeded, so a failed or cancelled one adds no probe.
  count_probe(options);
  auto written = set_webp_metadata(*bytes, metadata);
  return Candidate{written.ok() ? std::move(*written) : std::move(*bytes), 100.0, kNoQuality};
}

StopOr<bool> add_animated_lossless_fallback(ImageEncodeOptions& options, const Animation& animation,
                                            const KeptMetadata& metadata, std::vector<Candidate>& candidates) {
  // Tested before encoding, so that candidates which already reach the goal cost no further
  // encode.
  if (!needs_top_quality_fallback(options, candidates)) return false;
  if (options.cancelled()) return Stop::cancel();
  auto lossless = animated_webp_lossless(options, animation, metadata);
  if (!lossless.ok()) return std::move(lossless).error();
  candidates.push_back(std::move(*lossless));
  return true;
}

StopOr<std::vector<Candidate>> compress_animated_webp(ImageEncodeOptions& options,
                                                      const Animation& animation,
                                                      bool lossless_allowed,
                                                      const KeptMetadata& metadata) {
  std::vector<Candidate> candidates;
  if (lossless_allowed) {
    auto lossless = animated_webp_lossless(options, animation, metadata);
    if (!lossless.ok()) return std::move(lossless).error();
    candidates.push_back(std::move(*lossless));
  }
  if (options.goal.mode != QualityGoal::Mode::lossless) {
    const AnimationReference reference = sample_gif_frames(animation);
    // Holds references only: the reference frames and the caller's arguments must outlive the
    // search, which they do as it ends within this block.
    const AnimatedWebpSearchData data{animation, options, reference, metadata};
    const CandidateFunction candidate = [&](uint32_t quality, bool final) {
      return animated_webp_candidate(data, quality, final);
    };
    const uint32_t lo = options.goal.mode == QualityGoal::Mode::bytes ? kAnimationLowBytes : kAnimationLow;
    auto found = search_quality(options, lo, kAnimationHigh, kAnimationStart, candidate,
                                Finish{SearchFinish::reencode, {}});
    if (!found.ok()) return std::move(found).error();
    // The search may succeed and still find nothing; with lossless not allowed the list then comes
    // back empty.
    if (*found) candidates.push_back(std::move(**found));
  }
  return candidates;
}

}  // namespace qm
