// The operation table: every operation name the dispatcher knows, with its argument record.
#pragma once

#include <optional>
#include <string_view>

namespace qm {

enum class Operation {
  itemsAdd, itemsList, itemsClear, itemsRemove, recipeGet, recipeSet, overrideSet, plans, start,
  stop, redo, restore, queueState, backupsInfo, backupsClear, housekeeping, previewEncode,
  lightLimitSet,
};

// Exact, case-sensitive match; none for any other name.
std::optional<Operation> find_operation(std::string_view name);
std::string_view operation_name(Operation op);

}  // namespace qm
