// The encode options an image path's test starts from.
#pragma once

#include <cstdint>
#include <optional>

#include "engine/image/encode_options.h"

namespace qm::test {

// Aims at `goal`, is never cancelled, keeps or drops metadata by `policy` and fits `max_edge`.
inline ImageEncodeOptions encode_options(QualityGoal goal,
                                         MetadataPolicy policy = MetadataPolicy::keep,
                                         std::optional<uint32_t> max_edge = std::nullopt) {
  ImageEncodeOptions o;
  o.goal = goal;
  o.cancel = never_cancelled;
  o.metadata = policy;
  o.max_edge = max_edge;
  return o;
}

}  // namespace qm::test
