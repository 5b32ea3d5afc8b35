// The merge patch used for recipes, overrides and previews.
#pragma once

#include <nlohmann/json.hpp>

namespace qm {

// Objects merge member by member (a null member removes the target's member); any other patch
// replaces the target whole. Unlike RFC 7396, an object added where the target had none (or had
// a non-object) is copied with its null members, which later delete what they name.
void json_merge_patch(nlohmann::json& target, const nlohmann::json& patch);

}  // namespace qm
