/*
 * Bounds nesting at two stages: one check counts brackets in raw text before a value exists, the
 * other walks a built value with a stack of its own, so neither recurses on its input.
 */
#include "base/json_depth.h"

#include <string>
#include <utility>
#include <vector>

namespace qm {

bool json_text_depth_within(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

bool json_depth_within(const nlohmann::json& value, int limit) {
  std::vector<std::pair<const nlohmann::json*, int>> todo{{&value, 0}};
  while (!todo.empty()) {
    auto [v, depth] = todo.back();
    todo.pop_back();
    if (!v->is_structured()) continue;
    // An empty container still counts as a level: with a limit of 1, `[]` passes as 0 + 1, while
    // in `[[]]` the inner array is stacked at depth 1 and fails as 2.
    if (depth + 1 > limit) return false;
    for (const auto& child : *v) todo.emplace_back(&child, depth + 1);
  }
  return true;
}

CoreError nested_too_deep_error() {
  return core_error(ErrorCode::invalid_args,
                    "arguments nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
}

}  // namespace qm
