// The WebP path: the same-format driver (still and animated WebP), and the still conversion's
// WebP branch and fallback.
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/image/image_codecs.h"

namespace qm {

// A WebP source to a WebP: the metadata-rewritten source, lossless re-encodes and the quality
// search, by bitstream, resize and goal.
StopOr<ImageDriverResult> compress_webp(ImageEncodeOptions& options, std::string_view source);

// The lossless level of a drawn picture: libwebp's strongest (9) up to kStrongestLosslessPixels,
// whose time grows to seconds a megapixel, else 7.
inline constexpr uint64_t kStrongestLosslessPixels = 4'000'000;
int drawn_lossless_level(uint32_t width, uint32_t height);

// Still conversion to WebP: a lossless encode (level 9 for the Lossless goal, else
// drawn_lossless_level) for the Lossless goal, a picture that looks like graphics, or a PNG, GIF
// or BMP source of at most 4,096 colours (and one per 8 pixels); then the quality search (the
// smaller passing candidate is kept).
StopOr<std::vector<Candidate>> webp_still_candidates(ImageEncodeOptions& options, const StillInput& input);
// Still conversion's fallback: lossless level 6 (the caller counts it).
StopOr<Candidate> webp_still_fallback(ImageEncodeOptions& options, const StillInput& input);

}  // namespace qm
