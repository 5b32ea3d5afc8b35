#include "service/backups_ops.h"

#include <algorithm>
#include <mutex>

#include "fs/guarded_calls.h"
#include "jobs/job_queue.h"
#include "service/core.h"
#include "service/settle_backups.h"
#include "fs/walk.h"

namespace qm {

namespace {

CoreError busy_error() {
  return core_error(ErrorCode::not_allowed,
                    "stored originals cannot be cleared while files are being compressed");
}

}  // namespace

std::uint64_t folder_size(const AllowedRoots& roots, const fs::path& folder) {
  auto listing = walk_allowed_dir(roots, folder.native());
  if (!listing.ok()) return 0;
  std::uint64_t total = 0;
  for (const WalkEntry& e : *listing) {
    if (e.is_dir) {
      total += folder_size(roots, e.path);
    } else if (e.is_file) {
      auto meta = guarded_lstat_entry(roots, e.path.native());
      if (meta.ok() && meta->type == FileType::kRegular) total += meta->size;
    }
  }
  return total;
}

BackupsSize backups_size(const BackupStore& store) {
  BackupsSize out;
  const std::vector<std::string> names = list_batches(store);
  for (const std::string& name : names) {
    out.bytes += folder_size(*store.roots, backup_batch_dir(store, name));
  }
  out.batches = names.size();
  return out;
}

Expected<std::uint32_t> clear_backups(Core& core) {
  if (!queue_is_idle(*core.queue)) return busy_error();
  // Steps left under way by ended processes are settled first: an original still on its way
  // back must never go with its batch.
  settle_backups(core);
  std::lock_guard lock(*core.backups.lock);
  // A start between the first test and the lock would otherwise lose this run's batch.
  if (!queue_is_idle(*core.queue)) return busy_error();
  std::uint32_t cleared = 0;
  for (const std::string& name : list_batches(core.backups)) {
    // A batch whose manifest is readable and still holds an unsettled entry is kept.
    if (auto manifest = read_manifest(core.backups, name); manifest.ok()) {
      const auto& entries = manifest->entries;
      if (std::any_of(entries.begin(), entries.end(), [](const BackupEntry& e) { return e.step; }))
        continue;
    }
    QM_TRY(guarded_remove_dir_all(*core.roots, backup_batch_dir(core.backups, name).native()));
    ++cleared;
  }
  return cleared;
}

}  // namespace qm
