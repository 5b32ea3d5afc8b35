// The PNG path: the same-format driver, and the still conversion's PNG branch and fallback.
#pragma once

#include <string_view>

#include "engine/image/image_codecs.h"
#include "engine/image/png/optimiser/png_optimiser.h"

namespace qm {

// A PNG source to a PNG: an animation comes back unchanged; otherwise the optimised source (or
// the re-encoded pixels when fitted, and a palette source's pixels in its own palette), in the
// thorough mode for small lossless graphics, and the palette candidates of 8-bit sources. A
// fitted palette source never grows when its own palette keeps it at most the source's size.
StopOr<ImageDriverResult> compress_png(ImageEncodeOptions& options, std::string_view source);

// The optimiser's effort for these pixels: thorough for a Lossless goal on graphics of at most
// 1,000,000 pixels (looks_like_graphics), else standard.
PngOptimiserMode png_effort(const ImageEncodeOptions& options, const RgbaImage& image);

// Still conversion to PNG: the re-encoded pixels at png_effort and the palette candidates.
StopOr<std::vector<Candidate>> png_still_candidates(ImageEncodeOptions& options, const StillInput& input);
// Still conversion's fallback: the re-encoded pixels, standard mode.
StopOr<Candidate> png_still_fallback(ImageEncodeOptions& options, const StillInput& input);

}  // namespace qm
