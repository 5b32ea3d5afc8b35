/*
 * Decides which WebP encodes are worth making for a source and picks among them. compress_webp
 * reads the bitstream features and the metadata, sends animations down their own path, and for
 * stills gathers the source itself, a lossless encode or a search result before pick_candidate
 * chooses. The still conversion functions at the end only return candidates and leave the choice
 * to their caller. The options are shared throughout, carrying the goal, the cancel test and the
 * probe count.
 */
#include "engine/image/webp/webp_driver.h"

#include <webp/decode.h>

#include <algorithm>

#include "engine/image/drawn_source.h"
#include "engine/image/jpeg/looks_like_graphics.h"
#include "engine/image/quality_search.h"
#include "engine/image/webp/webp_animation.h"
#include "engine/image/webp/webp_candidates.h"
#include "engine/image/webp/webp_codec.h"

namespace qm {

namespace {

ImageDriverResult webp_result(Candidate chosen) {
  return ImageDriverResult{std::move(chosen.bytes), {}, {}, chosen.score, FileFormat::webp};
}

// The source with its metadata rewritten, or unchanged when the rewrite fails.
Candidate source_candidate(std::string_view source, const KeptMetadata& kept) {
  auto rewritten = set_webp_metadata(source, kept);
  // Rewriting metadata leaves the pixels as they were, so the source scores 100 against itself
  // without a comparison, and it has no encoder quality to report.
  return Candidate{rewritten.ok() ? std::move(*rewritten) : std::string(source), 100.0, kNoQuality};
}

// Decodes and downscales the frames, gathers candidates and picks one. `fitted` pairs the frames
// with a flag telling whether they were resized.
StopOr<ImageDriverResult> compress_animated(ImageEncodeOptions& options, std::string_view source,
                                            const KeptMetadata& kept) {
  auto animation = decode_webp_animation(source);
  if (!animation.ok()) return Stop::fail(std::move(animation).error());
  auto fitted = downscale_frames(options, std::move(*animation));
  if (!fitted.ok()) return std::move(fitted).error();
  std::vector<Candidate> candidates;
  bool lossless_allowed = options.goal.mode == QualityGoal::Mode::lossless;
  // At its original size the source can stand as its own perfect candidate, so a lossless
  // re-encode is allowed only for a resized animation with the Lossless goal.
  if (!fitted->second) {
    candidates.push_back(source_candidate(source, kept));
    lossless_allowed = false;
  }
  auto made = compress_animated_webp(options, fitted->first, lossless_allowed, kept);
  if (!made.ok()) return std::move(made).error();
  for (Candidate& c : *made) candidates.push_back(std::move(c));
  // Comes after the other encodes because it is given the candidates gathered so far.
  auto fallback = add_animated_lossless_fallback(options, fitted->first, kept, candidates);
  if (!fallback.ok()) return std::move(fallback).error();
  auto chosen = pick_candidate(options, std::move(candidates));
  if (!chosen.ok()) return Stop::fail(std::move(chosen).error());
  // Downscaled yet larger than the source: the source stays.
  if (fitted->second) {
    Candidate own = source_candidate(source, kept);
    // The source wins only when it is strictly smaller; at equal size the downscaled result is
    // returned.
    if (chosen->bytes.size() > own.bytes.size()) {
      ImageDriverResult kept_source = webp_result(std::move(own));
      kept_source.notes.push_back(Note::animatedKeepsFormat);
      return kept_source;
    }
  }
  // Worked out before `chosen` is moved from on the next line.
  const bool lossless_chosen = *fallback && chosen->quality == kNoQuality;
  ImageDriverResult result = webp_result(std::move(*chosen));
  if (lossless_chosen) result.notes.push_back(Note::losslessFallback);
  return result;
}

}  // namespace

StopOr<ImageDriverResult> compress_webp(ImageEncodeOptions& options, std::string_view source) {
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(reinterpret_cast<const uint8_t*>(source.data()), source.size(), &features) !=
      VP8_STATUS_OK)
    return Stop::fail(core_error(ErrorCode::engine_failed, "not a WebP file"));
  const ImageMetadata metadata = read_image_metadata(FileFormat::webp, source);
  KeptMetadata kept = apply_metadata_policy(metadata, options.metadata, false);
  if (options.drop_icc) kept.icc.reset();
  // Animations branch off before decode_webp, since libwebp's plain decoder does not accept them.
  if (features.has_animation) return compress_animated(options, source, kept);

  auto decoded = decode_webp(source);
  if (!decoded.ok()) return Stop::fail(std::move(decoded).error());
  auto fitted = fit_within_max_edge(options.max_edge, std::move(*decoded));
  if (!fitted.ok()) return Stop::fail(std::move(fitted).error());
  const RgbaImage& image = fitted->first;
  const bool resized = fitted->second;
  // In libwebp's features, format 1 is lossy, 2 is lossless, and 0 is undefined or mixed.
  const bool lossless_source = features.format == 2;

  std::vector<Candidate> candidates;
  // After a resize the source no longer has the wanted dimensions, so it cannot compete.
  if (!resized) candidates.push_back(source_candidate(source, kept));
  // A lossless source is re-encoded losslessly whatever the goal. An unresized lossy source with
  // the Lossless goal takes the other branch, where the search returns nothing and the source
  // stays the sole candidate.
  if (lossless_source || (resized && options.goal.mode == QualityGoal::Mode::lossless)) {
    auto encoded = webp_lossless_encode(options, image, kept, 9);
    if (!encoded.ok()) return std::move(encoded).error();
    count_probe(options);
    candidates.push_back(std::move(*encoded));
  } else {
    auto found = search_webp_still(options, image, kept);
    if (!found.ok()) return std::move(found).error();
    if (*found) candidates.push_back(std::move(**found));
    // Needed only after a resize, because otherwise the source itself is already in the list.
    if (resized && needs_top_quality_fallback(options, candidates)) {
      if (options.cancelled()) return Stop::cancel();
      auto extra = webp_lossless_candidate(options, image, kept);
      if (!extra.ok()) return std::move(extra).error();
      candidates.push_back(std::move(*extra));
    }
  }
  auto chosen = pick_candidate(options, std::move(candidates));
  if (!chosen.ok()) return Stop::fail(std::move(chosen).error());
  return webp_result(std::move(*chosen));
}

int drawn_lossless_level(uint32_t width, uint32_t height) {
  // The product is taken in 64 bits so that large sides cannot overflow. 2000 by 2000 is exactly
  // 4,000,000 pixels and gets level 9; 2001 by 2000 gets level 7.
  return uint64_t{width} * height <= kStrongestLosslessPixels ? 9 : 7;
}

// Returns at most two candidates: a lossless encode and the winner of the quality search.
StopOr<std::vector<Candidate>> webp_still_candidates(ImageEncodeOptions& options, const StillInput& input) {
  const RgbaImage& image = input.image;
  std::vector<Candidate> candidates;
  const bool lossless = options.goal.mode == QualityGoal::Mode::lossless;
  bool drawn = false;
  // The picture is examined only when the goal leaves the choice open, which saves an 8-bit copy
  // for the Lossless goal.
  if (!lossless) {
    const RgbaImage copy8{pixels_to_8bit(image), image.width, image.height, image.grey};
    // Screenshots of antialiased text do not look like graphics, yet a lossless source of few
    // colours is usually far smaller lossless than at any lossy quality that passes.
    drawn = looks_like_graphics(copy8) || drawn_with_few_colours(copy8, input.source_format);
  }
  if (lossless || drawn) {
    auto encoded = webp_lossless_encode(options, image, input.kept,
                                        lossless ? 9 : drawn_lossless_level(image.width, image.height));
    if (!encoded.ok()) return std::move(encoded).error();
    count_probe(options);
    candidates.push_back(std::move(*encoded));
  }
  // For the Lossless goal this returns an empty optional, leaving the level 9 encode alone in the
  // list.
  auto found = search_webp_still(options, image, input.kept);
  if (!found.ok()) return std::move(found).error();
  if (*found) candidates.push_back(std::move(**found));
  return candidates;
}

StopOr<Candidate> webp_still_fallback(ImageEncodeOptions& options, const StillInput& input) {
  auto encoded = webp_lossless_encode(options, input.image, input.kept, 6);
  if (!encoded.ok()) return std::move(encoded).error();
  // Replaces the kNoQuality that the lossless encode sets, as webp_lossless_candidate does for the
  // same-format path.
  encoded->quality = 100;
  return encoded;
}

}  // namespace qm
