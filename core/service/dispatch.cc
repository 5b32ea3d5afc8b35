#include "service/dispatch.h"

#include <array>
#include <utility>

#include "quillmark/core.h"
#include "service/core.h"
#include "service/backups_ops.h"
#include "service/dispatch_args.h"
#include "service/housekeeping.h"
#include "service/items_add.h"
#include "base/json_depth.h"
#include "base/json_text.h"
#include "service/preview_encode.h"
#include "service/recipe_ops.h"
#include "service/restore.h"
#include "service/runs.h"

namespace qm {

namespace {

using json = nlohmann::json;

constexpr std::array<std::pair<std::string_view, Operation>, 18> kOperations{{
    {"stop", Operation::stop},
    {"redo", Operation::redo},
    {"plans", Operation::plans},
    {"start", Operation::start},
    {"restore", Operation::restore},
    {"itemsAdd", Operation::itemsAdd},
    {"itemsList", Operation::itemsList},
    {"recipeGet", Operation::recipeGet},
    {"recipeSet", Operation::recipeSet},
    {"itemsClear", Operation::itemsClear},
    {"queueState", Operation::queueState},
    {"itemsRemove", Operation::itemsRemove},
    {"overrideSet", Operation::overrideSet},
    {"backupsInfo", Operation::backupsInfo},
    {"housekeeping", Operation::housekeeping},
    {"backupsClear", Operation::backupsClear},
    {"previewEncode", Operation::previewEncode},
    {"lightLimitSet", Operation::lightLimitSet},
}};

// Operations whose handler this build does not have answer this error.
CoreError not_available(Operation op) {
  return core_error(ErrorCode::not_implemented,
                    "operation " + std::string(operation_name(op)) + " is not available");
}

// Reads the record (a failure ends the call before the handler) and answers not_available.
template <class Record>
Expected<json> unavailable_after_reading(Expected<Record> record, Operation op) {
  if (!record.ok()) return std::move(record).error();
  return not_available(op);
}

Expected<json> run(Core& core, Operation op, json args) {
  switch (op) {
    case Operation::itemsAdd: {
      QM_ASSIGN_OR_RETURN(PathsArgs a, read_paths_args(args));
      return items_add(core, a.paths);
    }
    case Operation::itemsList: {
      QM_TRY(read_no_args(args));
      return items_list(core);
    }
    case Operation::itemsClear: {
      QM_TRY(read_no_args(args));
      items_clear(core);
      return json(nullptr);
    }
    case Operation::itemsRemove: {
      QM_ASSIGN_OR_RETURN(IdsArgs a, read_ids_args(args));
      items_remove(core, a.ids);
      return json(nullptr);
    }
    case Operation::queueState: {
      QM_TRY(read_no_args(args));
      return serialize_queue_state(queue_state_snapshot(*core.queue));
    }
    case Operation::backupsInfo: {
      QM_TRY(read_no_args(args));
      const BackupsSize size = backups_size(core.backups);
      return json{{"bytes", size.bytes}, {"batches", size.batches}};
    }
    case Operation::backupsClear: {
      QM_TRY(read_no_args(args));
      QM_ASSIGN_OR_RETURN(std::uint32_t removed, clear_backups(core));
      return json{{"removed", removed}};
    }
    case Operation::redo: {
      QM_ASSIGN_OR_RETURN(IdsArgs a, read_ids_args(args));
      QM_ASSIGN_OR_RETURN(QueueState s, redo_items(core, a.ids));
      return serialize_queue_state(s);
    }
    case Operation::restore: {
      QM_ASSIGN_OR_RETURN(IdsArgs a, read_ids_args(args));
      QM_ASSIGN_OR_RETURN(std::vector<Result> results, restore_items(core, a.ids));
      json reply = json::array();
      for (const Result& r : results) reply.push_back(serialize_result(r));
      return reply;
    }
    case Operation::recipeGet: {
      QM_TRY(read_no_args(args));
      return get_recipe(core);
    }
    case Operation::recipeSet:
      return set_recipe(core, args);
    case Operation::overrideSet: {
      QM_ASSIGN_OR_RETURN(OverrideArgs a, read_override_args(args));
      QM_ASSIGN_OR_RETURN(std::vector<Plan> plans, set_override(core, a.ids, a.patch));
      return serialize_plan(plans);
    }
    case Operation::plans: {
      QM_ASSIGN_OR_RETURN(OptIdsArgs a, read_opt_ids_args(args));
      QM_ASSIGN_OR_RETURN(std::vector<Plan> plans, plans_for(core, a.ids));
      return serialize_plan(plans);
    }
    case Operation::start: {
      QM_ASSIGN_OR_RETURN(OptIdsArgs a, read_opt_ids_args(args));
      QM_ASSIGN_OR_RETURN(QueueState s, start_items(core, a.ids, false));
      return serialize_queue_state(s);
    }
    case Operation::stop: {
      QM_ASSIGN_OR_RETURN(OptIdsArgs a, read_opt_ids_args(args));
      return serialize_queue_state(stop_items(core, a.ids));
    }
    case Operation::housekeeping: {
      QM_ASSIGN_OR_RETURN(HousekeepingArgs a, read_housekeeping_args(args));
      QM_ASSIGN_OR_RETURN(std::uint32_t removed, run_housekeeping(core, a.days));
      return json{{"removed", removed}};
    }
    case Operation::previewEncode: {
      QM_ASSIGN_OR_RETURN(PreviewArgs a, read_preview_args(args));
      return preview_encode(core, a);
    }
    case Operation::lightLimitSet: {
      QM_ASSIGN_OR_RETURN(LightLimitArgs a, read_light_limit_args(args));
      QM_ASSIGN_OR_RETURN(std::uint32_t limit, set_light_limit(core, a.limit));
      return json{{"limit", limit}};
    }
  }
  return not_available(op);
}

}  // namespace

std::span<const std::string_view> operation_names() {
  static const auto names = [] {
    std::array<std::string_view, kOperations.size()> out{};
    for (std::size_t i = 0; i < kOperations.size(); ++i) out[i] = kOperations[i].first;
    return out;
  }();
  return names;
}

std::optional<Operation> find_operation(std::string_view name) {
  for (const auto& [n, op] : kOperations) {
    if (n.size() == name.size() && n == name) return op;
  }
  return std::nullopt;
}

std::string_view operation_name(Operation op) {
  for (const auto& [n, o] : kOperations) {
    if (o == op) return n;
  }
  return {};
}

Expected<json> dispatch(const SharedCore& core, std::string_view op, json args) {
  if (args.is_null()) args = json::object();
  auto found = find_operation(op);
  if (!found) return core_error(ErrorCode::unknown_method, "unknown method " + quote_text(op));
  // Before anything copies or walks the value: those recurse.
  if (!json_depth_within(args, kMaxJsonDepth)) return nested_too_deep_error();
  try {
    return run(*core, *found, std::move(args));
  } catch (const std::exception& e) {
    return core_error(ErrorCode::internal, e.what());
  }
}

}  // namespace qm
