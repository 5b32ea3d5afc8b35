// The score of a decoded animation against its sampled reference: each sampled start time is
// looked up in the decoded frames by display time, and the worst frame score counts.
#pragma once

#include <cstdint>
#include <optional>

#include "quality/metric.h"

namespace qm {

// 0 when the decoded canvas is not width × height; 100 when nothing was sampled; none when the
// cancel test answered true.
std::optional<double> compare_animation_frames(const AnimationReference& reference,
                                               const Animation& decoded, uint32_t width,
                                               uint32_t height, const CancelTest& cancel);

}  // namespace qm
