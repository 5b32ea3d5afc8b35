// The frames of an animated source that the image-source layer opens (animated PNG, AVIF and
// HEIC sequences), for the animated road to WebP.
#pragma once

#include <optional>
#include <string_view>

#include "engine/image/encode_options.h"
#include "imagesource/raster/rgba_image.h"

namespace qm {

// Full 8-bit canvases in display order, loop count 0; none when the layer cannot open the bytes
// or finds at most one image. Errors ("engine_failed"): "the image decoder could not decode a frame"
// ("libavif decode: {}" for AVIF), "frames of different sizes", "this animation is too large to
// process" (more than `max_bytes` of canvases, counted frame by frame).
StopOr<std::optional<Animation>> decode_image_sequence(std::string_view bytes,
                                                       uint64_t max_bytes = kMaxAnimationBytes,
                                                       const CancelTest& cancel = {});

}  // namespace qm
