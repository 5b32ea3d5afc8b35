// Animated WebP candidates for any decoded animation (WebP, GIF, animated PNG, image sequences):
// a lossless encode when allowed and the quality search, scored frame by frame by display time.
#pragma once

#include <optional>
#include <vector>

#include "engine/image/encode_options.h"
#include "engine/image/metadata/image_metadata.h"
#include "engine/image/quality_search.h"
#include "quality/metric.h"

namespace qm {

// Lossless level 9 up to this many frame pixels (frames × width × height), else 6.
inline constexpr uint64_t kLosslessLevel9MaxPixels = 20'000'000;
int animation_lossless_level(const Animation& animation);

// The lossless candidate (when allowed) and, unless the goal is Lossless, the search's candidate
// (lo 0 for Bytes, else 30; hi 95; start 75; a final re-encode).
StopOr<std::vector<Candidate>> compress_animated_webp(ImageEncodeOptions& options,
                                                      const Animation& animation,
                                                      bool lossless_allowed,
                                                      const KeptMetadata& metadata);

// The lossless encode at animation_lossless_level, counted as a probe, scored 100.
StopOr<Candidate> animated_webp_lossless(ImageEncodeOptions& options, const Animation& animation,
                                         const KeptMetadata& metadata);

// When no candidate reaches the goal (needs_top_quality_fallback), the lossless encode is added
// to `candidates`; true when it was.
StopOr<bool> add_animated_lossless_fallback(ImageEncodeOptions& options, const Animation& animation,
                                            const KeptMetadata& metadata, std::vector<Candidate>& candidates);

struct AnimatedWebpSearchData {
  const Animation& animation;
  ImageEncodeOptions& options;
  const AnimationReference& reference;
  const KeptMetadata& metadata;
};

// Lossy at `quality`, method 6 when final else 4; decoded and scored by frame; the metadata
// written when it can be.
StopOr<Encoded> animated_webp_candidate(const AnimatedWebpSearchData& data, uint32_t quality,
                                        bool final);

// The lowest score of the sampled reference frames against the decoded frame on screen at each
// frame's start time; 0 for a canvas of another size; none when cancelled.
std::optional<double> compare_animation_frames(const AnimationReference& reference,
                                               const Animation& decoded, uint32_t width,
                                               uint32_t height, const CancelTest& cancel);

}  // namespace qm
