/*
 * Plans items one after another against a shared record of claimed names, so an item earlier in
 * the list gets its name first and later ones avoid it. replan_items does this in one go on the
 * live state, while prepare, run and commit split the same work so that folders are listed without
 * the state lock. state.revision links the split steps: storing a pass raises it, and a commit
 * whose number no longer matches is refused. The ordered reads walk state.items and look up each
 * id, so their order comes from the list and not from the maps.
 */
#include "service/replan.h"

#include "service/core.h"
#include "model/recipe_patch.h"
#include "base/same_path.h"
#include "fs/walk.h"
#include "base/lossy_utf8.h"

namespace qm {

namespace {

// The effective recipe without a copy when the item has no override; `scratch` holds a patched
// one.
const Recipe& effective_recipe(const CoreState& state, const std::string& id, Recipe& scratch) {
  // The returned reference points into the state or at `scratch`, so it must not be used after the
  // next call with the same `scratch`.
  const auto it = state.overrides.find(id);
  if (it == state.overrides.end()) return state.recipe;
  auto patched = apply_recipe_patch(state.recipe, it->second);
  if (!patched.ok()) return state.recipe;
  scratch = std::move(patched).value();
  return scratch;
}

}  // namespace

void NameClaims::claim(const std::optional<std::string>& path) {
  if (path) claimed_.insert(*path);
}

bool NameClaims::taken(const std::filesystem::path& candidate) {
  const std::string text = path_text(candidate);
  if (claimed_.count(text)) return true;
  // A path with no folder part, such as "a.webp", or a bare root has no folder to list, so only
  // the claimed names count for it.
  if (!candidate.has_relative_path() || !candidate.has_parent_path()) return false;
  const std::filesystem::path parent = candidate.parent_path();
  const std::string folder = path_text(parent);
  auto it = folders_.find(folder);
  if (it == folders_.end()) {
    std::unordered_set<std::string> names;
    auto listing = walk_allowed_dir(roots_, parent.native());
    if (listing.ok()) {
      names.reserve(listing->size());
      for (WalkEntry& e : *listing) names.insert(std::move(e.name));
    }
    // A failed listing is cached as an empty set too, so the folder is not tried again in this
    // pass.
    it = folders_.emplace(folder, std::move(names)).first;
  }
  return it->second.count(path_text(candidate.filename())) > 0;
}

Recipe apply_override(const CoreState& state, const std::string& id) {
  Recipe scratch;
  // Returned by value, since the reference may point at the local `scratch`.
  return effective_recipe(state, id, scratch);
}

void replan_items(const AllowedRoots& roots, CoreState& state, const std::set<std::string>* ids) {
  NameClaims claims(roots);
  // Names of plans outside the set are claimed before anything is planned. In a full pass nothing
  // is claimed up front, because every listed item gets its name anew.
  if (ids) {
    for (const auto& [id, plan] : state.plans)
      if (!ids->count(id)) claims.claim(plan.output_path);
  }
  const TakenTest taken = [&claims](const std::filesystem::path& c) { return claims.taken(c); };
  std::vector<Plan> fresh;
  fresh.reserve(ids ? ids->size() : state.items.size());
  Recipe scratch;
  for (const Item& item : state.items) {
    if (ids && !ids->count(item.id)) continue;
    const Recipe& recipe = effective_recipe(state, item.id, scratch);
    const bool forced = state.forced.count(item.id) > 0;
    Plan plan = plan_item(item, recipe, taken, forced);
    // Claimed at once, before the next item is planned: if two items would both become
    // /out/a.webp, the second finds that name taken.
    claims.claim(plan.output_path);
    fresh.push_back(std::move(plan));
  }
  for (Plan& plan : fresh) {
    // The id is copied first because the plan that holds it is moved in the same call.
    std::string id = plan.id;
    state.plans.insert_or_assign(std::move(id), std::move(plan));
  }
  // Raised even when the plans come out the same, so a split pass prepared earlier can no longer
  // be committed.
  ++state.revision;
}

ReplanPass prepare_replan(const CoreState& state, const std::set<std::string>& ids) {
  ReplanPass pass;
  pass.revision = state.revision;
  for (const auto& [id, plan] : state.plans)
    if (!ids.count(id) && plan.output_path) pass.claimed.push_back(*plan.output_path);
  pass.owned.reserve(ids.size());
  for (const Item& item : state.items) {
    if (!ids.count(item.id)) continue;
    pass.owned.push_back(item);
    pass.recipes.push_back(apply_override(state, item.id));
    pass.forced.push_back(state.forced.count(item.id) > 0);
  }
  // Pointers are taken only once `owned` is complete, as a growing vector may move its elements.
  // They survive a move of the pass, but in a copy they would still point into the source's
  // `owned`.
  for (const Item& item : pass.owned) pass.items.push_back(&item);
  return pass;
}

ReplanPass prepare_replan_new(const CoreState& state, const std::vector<Item>& items) {
  ReplanPass pass;
  pass.revision = state.revision;
  for (const auto& [id, plan] : state.plans)
    if (plan.output_path) pass.claimed.push_back(*plan.output_path);
  pass.items.reserve(items.size());
  for (const Item& item : items) pass.items.push_back(&item);
  // New items carry no override and no redo mark.
  pass.recipes.assign(items.empty() ? 0 : 1, state.recipe);
  pass.forced.assign(items.size(), false);
  return pass;
}

void run_replan(const AllowedRoots& roots, ReplanPass& pass) {
  NameClaims claims(roots);
  for (std::string& path : pass.claimed) claims.claim(std::move(path));
  // The claimed paths are used up by this run, so a pass has to be prepared again before it is run
  // again.
  pass.claimed.clear();
  const TakenTest taken = [&claims](const std::filesystem::path& c) { return claims.taken(c); };
  pass.plans.clear();
  pass.plans.reserve(pass.items.size());
  for (std::size_t i = 0; i < pass.items.size(); ++i) {
    // prepare_replan_new stores a single recipe for the whole block, prepare_replan one for each
    // item. With one recipe index 0 serves all items; with three, item 2 uses index 2.
    const Recipe& recipe = pass.recipes[pass.recipes.size() == 1 ? 0 : i];
    Plan plan = plan_item(*pass.items[i], recipe, taken, pass.forced[i]);
    claims.claim(plan.output_path);
    pass.plans.push_back(std::move(plan));
  }
}

bool commit_replan(CoreState& state, ReplanPass& pass) {
  // Compared before anything is stored, so a refused pass leaves the state untouched. A pass
  // prepared at revision 7 is refused once another has made it 8.
  if (state.revision != pass.revision) return false;
  for (Plan& plan : pass.plans) {
    std::string id = plan.id;
    state.plans.insert_or_assign(std::move(id), std::move(plan));
  }
  // Of two passes prepared from the same revision, this lets only the first be committed.
  ++state.revision;
  return true;
}

void replan_items(Core& core, CoreState& state, const std::set<std::string>* ids) {
  replan_items(*core.roots, state, ids);
}

std::vector<Plan> plans_in_item_order(const CoreState& state) {
  std::vector<Plan> out;
  out.reserve(state.plans.size());
  for (const Item& item : state.items) {
    const auto it = state.plans.find(item.id);
    // An item without a plan is left out, so positions here need not match those in state.items.
    if (it != state.plans.end()) out.push_back(clone_plan(it->second));
  }
  return out;
}

std::vector<Result> results_in_item_order(const CoreState& state) {
  std::vector<Result> out;
  if (state.results.empty()) return out;
  for (const Item& item : state.items) {
    const auto it = state.results.find(item.id);
    if (it != state.results.end()) out.push_back(it->second);
  }
  return out;
}

std::vector<std::pair<std::string, nlohmann::json>> overrides_in_item_order(
    const CoreState& state) {
  std::vector<std::pair<std::string, nlohmann::json>> out;
  if (state.overrides.empty()) return out;
  for (const Item& item : state.items) {
    const auto it = state.overrides.find(item.id);
    if (it != state.overrides.end()) out.emplace_back(item.id, it->second);
  }
  return out;
}

std::vector<Plan> plans_for_ids(const CoreState& state, const std::vector<std::string>& ids) {
  std::vector<Plan> out;
  // An id given twice yields its plan twice.
  for (const std::string& id : ids) {
    const auto it = state.plans.find(id);
    if (it != state.plans.end()) out.push_back(clone_plan(it->second));
  }
  return out;
}

Expected<std::vector<Plan>> plans_for_ids_strict(const CoreState& state,
                                                 const std::vector<std::string>& ids) {
  std::vector<Plan> out;
  for (const std::string& id : ids) {
    const auto it = state.plans.find(id);
    if (it == state.plans.end()) return core_error(ErrorCode::not_found, "no item " + id);
    out.push_back(clone_plan(it->second));
  }
  return out;
}

const Item* find_item(const CoreState& state, const std::string& id) {
  const auto it = state.item_index.find(id);
  // An index past the end counts as not found, but the item's id is not compared, so item_index
  // must be rebuilt whenever positions in the list change. The returned pointer is good only while
  // state.items is unchanged.
  if (it == state.item_index.end() || it->second >= state.items.size()) return nullptr;
  return &state.items[it->second];
}

nlohmann::json serialize_overrides(
    const std::vector<std::pair<std::string, nlohmann::json>>& overrides) {
  // Made an array explicitly, so that no overrides serialize as [] and not null.
  nlohmann::json out = nlohmann::json::array();
  for (const auto& [id, patch] : overrides) out.push_back({{"id", id}, {"patch", patch}});
  return out;
}

std::string file_name_text(const std::filesystem::path& path) {
  const std::filesystem::path name = path.filename();
  // A path ending in a slash, such as "/a/", has an empty last component and gives the empty text,
  // as "." and ".." do.
  if (name.empty() || name == "." || name == "..") return {};
  return lossy_utf8(name.native());
}

}  // namespace qm
