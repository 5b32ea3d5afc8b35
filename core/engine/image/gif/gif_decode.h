// A whole GIF as an animation: every frame a full 8-bit RGBA canvas, with its display time and
// the file's loop count.
#pragma once

#include <cstdint>
#include <string_view>

#include "imagesource/raster/rgba_image.h"

namespace qm {

struct GifDecodeLimits {
  uint64_t max_frame_bytes = kMaxGifFrameBytes;   // one frame's RGBA buffer
  uint64_t max_canvas_bytes = kMaxAnimationBytes;  // all kept canvases together
};

// Errors ("engine_failed"): "gif: {}" (giflib's text, or our own for a frame over the limit),
// those of check_dimensions, "this animation is too large to process", "GIF without frames".
Expected<Animation> decode_gif(std::string_view bytes, const GifDecodeLimits& limits = {});

// A delay in hundredths of a second as milliseconds: 0 and 1 show for 100 ms.
uint32_t gif_delay_ms(int delay_cs);

}  // namespace qm
