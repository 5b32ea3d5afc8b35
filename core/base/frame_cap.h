// The frame cap of one animation, whatever the size of its canvas (the canvases' own cap is
// kMaxAnimationBytes, base/size_caps.h), and its error.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace qm {

// gifsicle keeps about 1.3 KB a frame (2 GB measured for 1.5 million 1 × 1 frames, and over 120 s
// for 1 million), and every reader and encoder of a sequence keeps a record or a canvas per
// frame: 100,000 frames hold gifsicle near 130 MB, a tenth of the 1.5 GB one job may take, and
// its run near a tenth of those 120 s. The image sources list as many (SourceLimits::max_frames).
inline constexpr uint32_t kMaxAnimationFrames = 100'000;

// The error of an animation of more than `limit` frames: "engine_failed", "this animation has
// too many frames to process (the limit is 100000)".
inline CoreError animation_too_many_frames(uint64_t limit = kMaxAnimationFrames) {
  return core_error(ErrorCode::engine_failed,
                    "this animation has too many frames to process (the limit is " +
                        std::to_string(limit) + ")");
}

}  // namespace qm
