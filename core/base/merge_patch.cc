/*
 * Merges the patch into the target in place, recursing only while both sides are objects.
 */
#include "base/merge_patch.h"

namespace qm {

void json_merge_patch(nlohmann::json& target, const nlohmann::json& patch) {
  if (!target.is_object() || !patch.is_object()) {
    target = patch;
    return;
  }
  for (auto it = patch.begin(); it != patch.end(); ++it) {
    if (it.value().is_null()) {
      target.erase(it.key());
      continue;
    }
    // An existing member is left as it is for merging; a new one starts as null, so the recursion
    // replaces it whole.
    auto [slot, inserted] = target.emplace(it.key(), nullptr);
    json_merge_patch(slot.value(), it.value());
  }
}

}  // namespace qm
