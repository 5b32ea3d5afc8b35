/*
 * Turns start, redo, stop and override calls into changes of the core state and jobs on the queue.
 * redo_items clears old results and marks its ids as forced, then hands over to start_items, which
 * selects items, plans them and splits them into immediate skips and queued jobs. Results of
 * queued jobs come back through the hook set by install_result_recorder, which start_items
 * installs before it enqueues anything. Results, forced marks, plans and overrides all live in the
 * core state and are touched under its lock.
 */
#include "service/runs.h"

#include <mutex>
#include <set>

#include "base/same_path.h"
#include "fs/checked_file.h"
#include "jobs/job_queue.h"
#include "service/core.h"
#include "base/merge_patch.h"
#include "model/recipe_patch.h"
#include "service/replan.h"
#include "base/time_format.h"
#include "base/unique_suffix.h"
#include "service/worker_count.h"

namespace qm {

namespace {

using json = nlohmann::json;

CoreError no_item(const std::string& id) { return core_error(ErrorCode::not_found, "no item " + id); }

// The first id that names no item, as the error of the call.
Status check_ids(const CoreState& state, const std::vector<std::string>& ids) {
  // Callers run this before changing any item, so one unknown id refuses the call with nothing
  // half applied.
  for (const std::string& id : ids) {
    if (!find_item(state, id)) return no_item(id);
  }
  return {};
}

// Without force, a result that is neither failed nor cancelled, such as a skip, keeps the item
// from starting again; redo_items gets past this with force.
bool may_start(const CoreState& state, const std::string& id, bool force) {
  if (force) return true;
  auto it = state.results.find(id);
  return it == state.results.end() || it->second.state == JobState::failed ||
         it->second.state == JobState::cancelled;
}

}  // namespace

// Cuts the digits out of the timestamp by fixed position: 2031-04-05T16:07:08Z with suffix 0042
// gives 20310405-160708-0042.
std::string make_batch_id(std::chrono::system_clock::time_point now, std::string_view suffix) {
  const std::string t = format_utc(now);  // YYYY-MM-DDTHH:MM:SSZ
  // The substr offsets below need the 19 characters up to the seconds; a shorter text is used
  // whole, as substr would throw when its start lies past the end.
  if (t.size() < 19) return t + "-" + std::string(suffix);
  return t.substr(0, 4) + t.substr(5, 2) + t.substr(8, 2) + "-" + t.substr(11, 2) +
         t.substr(14, 2) + t.substr(17, 2) + "-" + std::string(suffix);
}

void results_insert(CoreState& state, Result result) {
  // The key is copied out first because the result that holds it is moved in the same call.
  std::string id = result.id;
  state.results.insert_or_assign(std::move(id), std::move(result));
}

void install_result_recorder(Core& core) {
  std::lock_guard lock(core.queue->lock);
  if (core.queue->result_hook) return;
  // The hook keeps its own copies of the state and roots pointers and does not refer to `core`.
  core.queue->result_hook = [state = core.state, roots = core.roots](const Result& result) {
    // An output that took the original's place is the item's file from then on (a redo reads
    // it); read before the lock is taken.
    std::optional<FileIdentity> placed;
    if (result.state == JobState::done && result.output_path) {
      if (auto file = CheckedFile::open(*roots, *result.output_path); file.ok())
        placed = file->identity();
    }
    std::lock_guard state_lock(state->lock);
    CoreState& s = state->state;
    // The item may have been removed while its job ran; its result is then dropped, so no result
    // is stored for an unlisted id.
    const auto at = s.item_index.find(result.id);
    if (at == s.item_index.end()) return;
    // An output written elsewhere leaves the identity alone, since the item still names its
    // original file.
    if (placed && at->second < s.items.size() &&
        same_path(s.items[at->second].path, *result.output_path))
      s.items[at->second].identity = placed;
    results_insert(s, result);
  };
}

Expected<QueueState> start_items(Core& core, const std::optional<std::vector<std::string>>& ids,
                                 bool force) {
  install_result_recorder(core);
  // Taken once, before the state lock, so both selections below judge by the same set of active
  // jobs.
  const std::set<std::string> active = active_job_ids(*core.queue);
  const std::string batch_id = make_batch_id(std::chrono::system_clock::now(), unique_suffix());

  // The items to start, in order; an id given twice is taken once.
  const auto select = [&](const CoreState& state, std::vector<std::string>& selected,
                          std::set<std::string>& selected_set) -> Status {
    selected.clear();
    selected_set.clear();
    if (ids) QM_TRY(check_ids(state, *ids));
    const auto consider = [&](const std::string& id) {
      // Force does not get past an active job: an item that is queued or running is left out
      // either way.
      if (active.count(id) > 0 || !may_start(state, id, force)) return;
      if (selected_set.insert(id).second) selected.push_back(id);
    };
    if (ids) {
      for (const std::string& id : *ids) consider(id);
    } else {
      for (const Item& item : state.items) consider(item.id);
    }
    return {};
  };

  // Their plans are made with the folder listings outside the state lock, and stored only over
  // the state they were made from; otherwise they are made again under the lock.
  std::vector<std::string> first_selected;
  std::set<std::string> first_set;
  ReplanPass pass;
  {
    std::lock_guard lock(core.state->lock);
    // First of two selections: this one tells which items to plan, the one after planning decides
    // what really starts.
    QM_TRY(select(core.state->state, first_selected, first_set));
    pass = prepare_replan(core.state->state, first_set);
  }
  run_replan(*core.roots, pass);

  std::vector<Result> immediate;
  std::vector<Job> jobs;
  {
    std::lock_guard lock(core.state->lock);
    CoreState& state = core.state->state;
    std::vector<std::string> selected;
    std::set<std::string> selected_set;
    QM_TRY(select(state, selected, selected_set));
    // The state lock was free during run_replan, so items or results may have changed. A different
    // selection, in content or order, rules the prepared plans out before commit_replan is even
    // tried.
    if (selected != first_selected || !commit_replan(state, pass))
      replan_items(core, state, &selected_set);

    for (const std::string& id : selected) {
      const Item* found = find_item(state, id);
      auto plan_it = state.plans.find(id);
      if (!found || plan_it == state.plans.end()) {
        return core_error(ErrorCode::internal, "no plan for item " + id);
      }
      Job job{*found, apply_override(state, id), plan_it->second, batch_id, nullptr};
      // The old result and the forced mark go once the plan has been taken, so a mark from
      // redo_items serves a single start.
      state.results.erase(id);
      state.forced.erase(id);

      std::optional<Result> now;
      // Three cases end here without a job: the plan itself says skip, its engine is not found, or
      // the engine reports why it cannot run. A skip plan that carries no reason is recorded as
      // "unsupported".
      if (job.plan.action == PlanAction::skip) {
        now = job_result_new(id, JobState::skipped, job.item.size,
                             job.plan.skip_reason
                                 ? std::string(skip_reason_name(*job.plan.skip_reason))
                                 : std::string("unsupported"));
      } else if (SharedEngine engine = engine_lookup(core, job.plan.engine); !engine) {
        now = job_result_new(id, JobState::skipped, job.item.size, "unsupported");
        now->message = "no `" + job.plan.engine + "` engine in this build";
      } else if (auto why = engine->unavailable_reason(job.item, job.plan, core.locator)) {
        now = job_result_new(id, JobState::skipped, job.item.size, "unsupported");
        now->message = std::move(*why);
      } else {
        job.engine = std::move(engine);
        jobs.push_back(std::move(job));
      }
      if (now) {
        results_insert(state, *now);
        immediate.push_back(std::move(*now));
      }
    }
  }
  // Called after the state lock's scope has closed, because the result hook takes that same lock.
  enqueue_jobs(*core.queue, immediate, std::move(jobs));
  return queue_state_snapshot(*core.queue);
}

Expected<QueueState> redo_items(Core& core, const std::vector<std::string>& ids) {
  const std::set<std::string> active = active_job_ids(*core.queue);
  {
    std::lock_guard lock(core.state->lock);
    CoreState& state = core.state->state;
    QM_TRY(check_ids(state, ids));
    for (const std::string& id : ids) {
      // An active item keeps its result and gets no forced mark, as start_items would leave it out
      // anyway.
      if (active.count(id) > 0) continue;
      state.results.erase(id);
      state.forced.insert(id);
    }
    ++state.revision;
  }
  return start_items(core, ids, true);
}

QueueState stop_items(Core& core, const std::optional<std::vector<std::string>>& ids) {
  // An empty list is not the same as an absent one: it passes an empty set, while null stands for
  // every job.
  if (ids) {
    const std::set<std::string> set(ids->begin(), ids->end());
    cancel_jobs(*core.queue, &set);
  } else {
    cancel_jobs(*core.queue, nullptr);
  }
  return queue_state_snapshot(*core.queue);
}

Expected<std::vector<Plan>> plans_for(Core& core,
                                      const std::optional<std::vector<std::string>>& ids) {
  std::lock_guard lock(core.state->lock);
  const CoreState& state = core.state->state;
  if (ids) return plans_for_ids_strict(state, *ids);
  return plans_in_item_order(state);
}

Expected<std::vector<Plan>> set_override(Core& core, const std::vector<std::string>& ids,
                                         const json& patch) {
  std::lock_guard lock(core.state->lock);
  CoreState& state = core.state->state;
  QM_TRY(check_ids(state, ids));
  // Merged overrides are gathered here and stored after every id has passed, so a patch refused
  // for one id changes no override.
  std::vector<std::pair<std::string, json>> kept;  // null: no override
  if (!ids.empty()) {
    if (!patch.is_null() && !patch.is_object()) {
      return core_error(ErrorCode::invalid_args, "an override patch must be an object or null");
    }
    for (const std::string& id : ids) {
      if (patch.is_null()) {
        kept.emplace_back(id, json(nullptr));
        continue;
      }
      auto stored = state.overrides.find(id);
      // Merging starts from a copy of the stored override. An id listed twice therefore merges
      // twice from the same value and ends up the same.
      json merged = stored != state.overrides.end() ? stored->second : json::object();
      json_merge_patch(merged, patch);
      // The merged patch is tried on the shared recipe to validate it; what gets stored is the
      // patch, not the resulting recipe.
      QM_ASSIGN_OR_RETURN(Recipe recipe, apply_recipe_patch(state.recipe, merged));
      if (recipe.output.mode == OutputMode::folder && recipe.output.folder) {
        QM_TRY(add_allowed_root(*core.roots, *recipe.output.folder));
      }
      kept.emplace_back(id, std::move(merged));
    }
  }
  for (auto& [id, merged] : kept) {
    // An override that merged down to an empty object is erased, just like a null one.
    if (merged.is_object() && !merged.empty()) {
      state.overrides[id] = std::move(merged);
    } else {
      state.overrides.erase(id);
    }
  }
  replan_items(core, state, nullptr);
  return plans_for_ids(state, ids);
}

Expected<std::uint32_t> set_light_limit(Core& core, std::optional<std::uint32_t> limit) {
  std::uint32_t value = 0;
  if (limit) {
    // 0 is refused rather than read as "default"; leaving the limit out is what selects
    // worker_count().
    if (*limit < 1 || *limit > 64) {
      return core_error(ErrorCode::invalid_args,
                        "light limit " + std::to_string(*limit) + " is outside 1\u201364");
    }
    value = *limit;
  } else {
    value = worker_count();
  }
  set_queue_light_limit(*core.queue, value);
  return value;
}

}  // namespace qm
