// The quality search shared by every lossy path: a Score search that looks for the smallest
// output scoring in a window around the target in at most six encodes, a Bytes search that
// bisects for the best quality under a ceiling, the final choice among a path's candidates, and
// the maximum-edge fitting of stills and animations.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/image/encode_options.h"
#include "imagesource/raster/rgba_image.h"

namespace qm {

struct Encoded {
  std::string bytes;
  double score = 0.0;
};

// (quality, final) → the encoded bytes and their score. Score probes pass final = false; every
// other encode of the search final = true (a path may make those slower and better).
using CandidateFunction = std::function<StopOr<Encoded>(uint32_t quality, bool final)>;
using PostStep = std::function<StopOr<std::string>(std::string bytes)>;

enum class SearchFinish : uint8_t {
  use_probe,     // Score: the winning probe as made; Bytes: the final encode as made
  reencode,      // Score: a final encode at the winning quality when it passes and is not larger
  post_process,  // the post step on the winner (Score), on every probe and the final (Bytes)
};

// The score a search's winner is judged by when its probes see less than the whole picture
// (the metric's tiles of a large one): the whole picture's.
using Verdict = std::function<StopOr<double>(const std::string& bytes)>;

struct Finish {
  SearchFinish kind = SearchFinish::use_probe;
  PostStep post;  // post_process only
};

// None when no acceptable candidate was found (and always for the Lossless goal). `verdict`,
// when set, scores the winner (Bytes: only its reported score); for a Score goal the quality
// then steps up while that misses and down while a lower quality still passes more than a point
// over the goal.
StopOr<std::optional<Candidate>> search_quality(ImageEncodeOptions& options, uint32_t lo,
                                                uint32_t hi, uint32_t start,
                                                const CandidateFunction& candidate,
                                                const Finish& finish, const Verdict& verdict = {});

// The encoded size at `quality` (after the post step for post_process); the bytes are dropped.
StopOr<uint64_t> probe_size_at(ImageEncodeOptions& options, const CandidateFunction& candidate,
                               const Finish& finish, uint32_t quality);

// One more encode for this job; search progress min(0.1 + 0.7 × min(n / 10, 1), 1).
void count_probe(ImageEncodeOptions& options);
// Search progress while the next encode is `share` (0 to 1) done: the same curve at n + share.
void report_probe_share(const ImageEncodeOptions& options, double share);

// The final output among a path's candidates, by the goal. Errors: "engine_failed" "no candidate
// could be produced"; "target_unreachable" "the smallest this image gets is {} bytes".
Expected<Candidate> pick_candidate(const ImageEncodeOptions& options,
                                   std::vector<Candidate> candidates);

// True when nothing was made, or the goal is a Score target and no candidate passes it: the
// highest-quality encode is then added.
bool needs_top_quality_fallback(const ImageEncodeOptions& options, const std::vector<Candidate>& candidates);

// The image fitted within `max_edge` (resized = true), or unchanged.
Expected<std::pair<RgbaImage, bool>> fit_within_max_edge(std::optional<uint32_t> max_edge,
                                                         RgbaImage image);

// Every frame fitted within options.max_edge (downscaled = true), or unchanged.
StopOr<std::pair<Animation, bool>> downscale_frames(const ImageEncodeOptions& options,
                                                    Animation animation);

}  // namespace qm
