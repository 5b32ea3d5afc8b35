// Applying a patch to a recipe and the recipe's validation.
#pragma once

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "model/recipe.h"

namespace qm {

// The checks a read recipe must pass, in order; the first failure is an "invalid_recipe" error.
Status validate_recipe(const Recipe& recipe);

// base -> JSON, merged with `patch`, read back and validated. The base is not changed.
// Errors: "invalid_args" "a recipe patch must be an object"; "invalid_args" "recipe: {reader
// message}"; "invalid_recipe" with the first failing check's message.
Expected<Recipe> apply_recipe_patch(const Recipe& base, const nlohmann::json& patch);

}  // namespace qm
