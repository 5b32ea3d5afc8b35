// Nesting limits for JSON that arrives from outside: copying, merging or destroying a deeply
// nested value recurses, so depth is checked before any of that happens. The limit, the text
// check and the refusal are in the public surface.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "quillmark/text.h"

namespace qm {

// The depth of a built value, walked without recursion. A scalar has depth 0, `[]` depth 1.
bool json_depth_within(const nlohmann::json& value, int limit);

}  // namespace qm
