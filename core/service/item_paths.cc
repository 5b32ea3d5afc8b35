/*
 * Answers two questions about listed items: whether a path is an item's own or one of its outputs,
 * looked up in the core state under its lock, and which file stands behind one side of an item,
 * worked out from the passed result, the backup manifests and the disk.
 */
#include "service/item_paths.h"

#include <mutex>
#include <string>

#include "fs/guarded_calls.h"
#include "service/core.h"
#include "base/lossy_utf8.h"

namespace qm {

namespace {

bool exists(const AllowedRoots& roots, std::string_view path) {
  auto found = guarded_lstat(roots, path);
  return found.ok() && *found;
}

}  // namespace

bool is_item_path(Core& core, std::string_view path) {
  const std::string key = lossy_utf8(path);
  std::lock_guard lock(core.state->lock);
  const CoreState& state = core.state->state;
  // Item paths are looked up by the lossy key; outputs have no such index here, so the loops below
  // convert and compare them one by one.
  if (state.path_index.count(key)) return true;
  for (const auto& [id, result] : state.results) {
    if (result.output_path && lossy_utf8(*result.output_path) == key) return true;
  }
  for (const auto& [id, plan] : state.plans) {
    if (plan.output_path && lossy_utf8(*plan.output_path) == key) return true;
  }
  return false;
}

std::optional<std::filesystem::path> resolve_side_path(const AllowedRoots& roots,
                                                       const BackupStore& backups,
                                                       std::string_view item_path,
                                                       const Result* result,
                                                       std::string_view side) {
  // A restored result gives no output side, and its original side is the item's path instead of
  // the backup.
  const bool restored = result && result->reason == "restored";
  if (side == "output") {
    if (!result || result->kept_original || restored || !result->output_path) return std::nullopt;
    if (!exists(roots, *result->output_path)) return std::nullopt;
    return std::filesystem::path(*result->output_path);
  }
  if (result && result->backup_id && !restored) {
    const std::string& id = *result->backup_id;
    // The id is split at its last slash: "b4/2" gives batch "b4" and index "2", which is compared
    // as text with the entries' numbers.
    const auto slash = id.rfind('/');
    if (slash == std::string::npos) return std::nullopt;
    const std::string batch = id.substr(0, slash);
    const std::string index = id.substr(slash + 1);
    auto manifest = read_manifest(backups, batch);
    if (!manifest.ok()) return std::nullopt;
    for (const BackupEntry& entry : manifest->entries) {
      if (std::to_string(entry.index) != index) continue;
      if (!exists(roots, entry.backup_path)) return std::nullopt;
      return std::filesystem::path(entry.backup_path);
    }
    // Once a result names a backup, a missing entry means no file; the item's own path is not
    // offered in its place.
    return std::nullopt;
  }
  return std::filesystem::path(item_path);
}

}  // namespace qm
