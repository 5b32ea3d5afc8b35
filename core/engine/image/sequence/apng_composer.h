// Animated PNG composed by our own reader, since the system's libpng reads only the default
// image: each frame's fcTL region is decoded through libpng as a PNG of its own (its IDAT or fdAT
// data under the file's header chunks), then blended onto the canvas ("source" or "over") and
// disposed of ("none", "background" to transparent black, or "previous").
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "imagesource/raster/rgba_image.h"
#include "quality/metric.h"

namespace qm {

struct ApngFrameControl {
  uint32_t width = 0, height = 0, x = 0, y = 0;
  uint16_t delay_num = 0, delay_den = 0;
  uint8_t dispose = 0;  // 0 none, 1 background, 2 previous
  uint8_t blend = 0;    // 0 source, 1 over
};

// delay_num / delay_den seconds (a denominator of 0 means 100) in milliseconds, halves away from
// zero; 100 for a zero delay.
uint32_t apng_delay_ms(uint16_t delay_num, uint16_t delay_den);

// Full canvases in display order, loop count 0. None without an acTL chunk or with at most one
// frame. Errors ("engine_failed"): "the image decoder could not decode a frame" for a missing, misplaced
// or undecodable frame, "this animation is too large to process" when the canvases would take
// more than `max_bytes`, check_dimensions' messages; "cancelled" between frames.
Expected<std::optional<Animation>> compose_apng(std::string_view bytes, uint64_t max_bytes,
                                                const CancelTest& cancel = {});

}  // namespace qm
