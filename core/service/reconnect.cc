/*
 * Gives items with a done-marker their result back by matching them to the backup manifests. The
 * manifests become a map from output path to candidates, and each marked item takes the first
 * candidate whose recorded size and modification time equal its own. The results are returned, not
 * stored in the core state.
 */
#include "service/reconnect.h"

#include <map>
#include <string>

#include "fs/guarded_calls.h"
#include "jobs/backup_store.h"
#include "service/core.h"
#include "service/items_add.h"

namespace qm {

namespace {

// An earlier output whose original the backup store still keeps.
struct RestorableOutput {
  std::optional<std::uint64_t> original_size;
  std::string backup_id;
  std::string backup_path;
  std::uint64_t output_size = 0;
  std::int64_t output_modified_at = 0;
};

// Output path key -> restorable outputs, newest batch first and, within a batch, later entry
// first.
std::map<std::string, std::vector<RestorableOutput>> restorable_outputs(const Core& core) {
  std::map<std::string, std::vector<RestorableOutput>> by_path;
  const std::vector<std::string> batches = list_batches(core.backups);
  // The order relies on list_batches returning the oldest batch first.
  for (auto batch = batches.rbegin(); batch != batches.rend(); ++batch) {
    auto manifest = read_manifest(core.backups, *batch);
    // An unreadable manifest costs only its own batch.
    if (!manifest.ok()) continue;
    const std::vector<BackupEntry>& entries = manifest->entries;
    for (auto e = entries.rbegin(); e != entries.rend(); ++e) {
      // Without a recorded size and time an entry could not be matched, and a restored one has
      // nothing left to bring back.
      if (!e->output_path || !e->output_size || !e->output_modified_at || e->restored_at) continue;
      if (!check_allowed_path(*core.roots, e->backup_path).ok()) continue;
      auto there = guarded_lstat(*core.roots, e->backup_path);
      if (!there.ok() || !*there) continue;
      by_path[path_key(*e->output_path)].push_back(RestorableOutput{
          e->original_size, format_backup_id(*batch, e->index), e->backup_path, *e->output_size,
          *e->output_modified_at});
    }
  }
  return by_path;
}

}  // namespace

std::vector<Result> reconnect_earlier_outputs(Core& core, const std::vector<Item>& items) {
  std::vector<Result> results;
  bool any_marker = false;
  for (const Item& item : items) any_marker = any_marker || item.marker.has_value();
  // Spares reading every manifest when no item could match.
  if (!any_marker) return results;

  const auto by_path = restorable_outputs(core);
  for (const Item& item : items) {
    if (!item.marker) continue;
    auto found = by_path.find(path_key(item.path));
    if (found == by_path.end()) continue;
    for (const RestorableOutput& r : found->second) {
      // Both must be equal: an output recorded at 5000 bytes and now 5001 long was altered, so the
      // next candidate is tried.
      if (r.output_size != item.size || r.output_modified_at != item.modified_at) continue;
      Result result = job_result_new(item.id, JobState::done, 0, std::nullopt);
      result.kept_original = false;
      result.output_path = item.path;
      result.output_size = item.size;
      result.backup_id = r.backup_id;
      // The manifest's size comes first, then the size of the backup file itself; if neither is
      // available, the result is still returned.
      if (r.original_size) {
        result.original_size = *r.original_size;
      } else if (auto meta = guarded_metadata(*core.roots, r.backup_path); meta.ok()) {
        result.original_size = meta->size;
      }
      // The metric is chosen by the item's kind; kinds other than image and video get no score.
      if (item.marker->score && item.kind == FileKind::image) {
        result.score = Score{ScoreMetric::ssimulacra2, *item.marker->score};
      } else if (item.marker->score && item.kind == FileKind::video) {
        result.score = Score{ScoreMetric::vmaf, *item.marker->score};
      }
      results.push_back(std::move(result));
      break;
    }
  }
  return results;
}

}  // namespace qm
