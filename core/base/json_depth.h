// Nesting limits for JSON that arrives from outside: copying, merging or destroying a deeply
// nested value recurses, so depth is checked before any of that happens.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace qm {

// Most nested arrays and objects a request value may hold.
inline constexpr int kMaxJsonDepth = 64;

// Nesting depth of arrays and objects in JSON text (brackets inside strings do not count), without
// building a value; stops counting once `limit` is passed. Malformed text is left to the parser.
bool json_text_depth_within(std::string_view text, int limit);

// "invalid_args": the refusal of a value nested deeper than kMaxJsonDepth.
CoreError nested_too_deep_error();

// The depth of a built value, walked without recursion. A scalar has depth 0, `[]` depth 1.
bool json_depth_within(const nlohmann::json& value, int limit);

}  // namespace qm
