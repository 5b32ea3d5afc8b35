// restore: moves replaced originals back from the backup store, item by item, refusing whenever
// what lies on disk is not what the batch's manifest expects, so that no file the user changed
// or created since is ever overwritten.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jobs/backup_store.h"
#include "model/job_result.h"
#include "base/error.h"

namespace qm {

struct Core;

// One entry moved back. Once the original is back, later failures (removing the output or its
// temporary name, rewriting the manifest) no longer fail the restore; they are noted.
struct RestoredEntry {
  std::string original_path;
  std::optional<std::string> note;
};

// Restores the entry named by `backup_id` ("<batch id>/<index>"). The caller holds the store
// lock. Errors leave files and manifest as they were (the same-path case steps back), except
// when the output moved aside cannot go back: the error names where it is, and the entry keeps
// the step for the next start's settlement. A later restore removes that file once the original
// is back.
Expected<RestoredEntry> restore_backup_entry(const BackupStore& store, std::string_view backup_id);

// One Result per id in the given order: "skipped"/"restored" (stored on the item, which is
// refreshed from the restored file) or "failed" with the refusal's code and message. Fails as a
// whole only with "not_found", "no item {id}", before anything is touched. Holds the core state
// lock throughout, the store lock around each entry; re-plans every listed id.
Expected<std::vector<Result>> restore_items(Core& core, const std::vector<std::string>& ids);

}  // namespace qm
