// SVG in, SVG out: the minified text when a render of it matches a render of the source (score
// 95 or more); otherwise, and on any bad input, the source unchanged with score 100. A text over
// the SVG caps fails with check_svg_size's error before anything parses it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/image/image_codecs.h"
#include "engine/image/svg/svg_render.h"

namespace qm {

StopOr<ImageDriverResult> compress_svg(ImageEncodeOptions& options, std::string_view source);

// The render check's scale: at most twice the picture's size, its canvas of 4-byte pixels under
// kOwnMappingBytes (platform/free_memory.h) and its layer pixels (the canvas times
// `layers_per_pixel`, svg_layers_per_pixel) under kMaxSvgLayerPixels. None when that leaves less
// than a 32 × 32 canvas: such a drawing is not checked.
std::optional<float> svg_check_scale(float width, float height, uint64_t layers_per_pixel = 1);

// The render check of a minified text against its source: 100 for identical renders, else the
// metric's score; 0 on any failure, a size change or once `cancel` answers true. The two texts
// are parsed one after the other, never held as two trees at once.
double svg_render_check(std::string_view source, std::string_view minified,
                        const CancelTest& cancel = {});

}  // namespace qm
