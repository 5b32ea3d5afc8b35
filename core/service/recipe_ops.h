// The operations recipeGet and recipeSet.
#pragma once

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace qm {

struct Core;

// The list recipe in its JSON form.
nlohmann::json get_recipe(Core& core);

// Applies `patch` to the list recipe under the state lock; in folder mode the folder becomes an
// allowed root first. Replies {recipe, plans}. On failure nothing changes.
Expected<nlohmann::json> set_recipe(Core& core, const nlohmann::json& patch);

}  // namespace qm
