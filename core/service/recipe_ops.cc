/*
 * Reads and replaces the list recipe; a change validates the patch, admits the output folder,
 * stores the recipe and re-plans the list, all under one hold of the state lock.
 */
#include "service/recipe_ops.h"

#include <mutex>

#include "service/core.h"
#include "model/plan.h"
#include "model/recipe_patch.h"
#include "service/replan.h"

namespace qm {

nlohmann::json get_recipe(Core& core) {
  Recipe copy;
  {
    std::lock_guard lock(core.state->lock);
    // Copied out so that the JSON is built after the lock is released.
    copy = core.state->state.recipe;
  }
  return serialize_recipe(copy);
}

Expected<nlohmann::json> set_recipe(Core& core, const nlohmann::json& patch) {
  std::lock_guard lock(core.state->lock);
  CoreState& state = core.state->state;
  QM_ASSIGN_OR_RETURN(Recipe next, apply_recipe_patch(state.recipe, patch));
  if (next.output.mode == OutputMode::folder && next.output.folder) {
    QM_TRY(add_allowed_root(*core.roots, *next.output.folder));
  }
  // Comes after both steps that can fail, so an early return leaves the old recipe and its plans
  // in place.
  state.recipe = std::move(next);
  replan_items(core, state);  // even when nothing changed
  return nlohmann::json{{"recipe", serialize_recipe(state.recipe)},
                        {"plans", serialize_plan(plans_in_item_order(state))}};
}

}  // namespace qm
