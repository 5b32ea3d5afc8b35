// backupsInfo and backupsClear: how much the backup store holds, and emptying it between runs.
#pragma once

#include <cstdint>

#include "jobs/backup_store.h"
#include "base/error.h"

namespace qm {

struct Core;

struct BackupsSize {
  std::uint64_t bytes = 0;    // regular files below the batch folders, manifests included
  std::uint64_t batches = 0;  // non-hidden folders of the backups folder
};

// Takes no lock: a batch being written or removed may be counted. Never fails.
BackupsSize backups_size(const BackupStore& store);

// Bytes of the regular files below `folder` (links count 0); an unlistable folder counts 0.
std::uint64_t folder_size(const AllowedRoots& roots, const fs::path& folder);

// Settles the entries left under way by ended processes, then removes every batch folder but
// those still holding an unsettled entry; returns how many went. "not_allowed" while the queue
// is busy, tested before and again after taking the store lock (a run started in between must
// not lose its batch); otherwise the first failed removal's error, earlier removals staying
// done.
Expected<std::uint32_t> clear_backups(Core& core);

}  // namespace qm
