#include "jobs/backup_store.h"

#include <limits>

namespace qm {

BackupStore backup_store_new(fs::path root, SharedRoots roots) {
  return BackupStore{std::move(root), std::move(roots), std::make_shared<std::mutex>()};
}

std::string format_backup_id(std::string_view batch_id, std::uint32_t index) {
  return std::string(batch_id) + "/" + std::to_string(index);
}

Expected<BackupId> parse_backup_id(std::string_view id) {
  auto bad = [&] { return core_error("invalid_args", "bad backup id " + std::string(id)); };
  const auto slash = id.rfind('/');
  if (slash == std::string_view::npos) return bad();
  const std::string_view batch = id.substr(0, slash);
  std::string_view digits = id.substr(slash + 1);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return bad();
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return bad();
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    if (n > std::numeric_limits<std::uint32_t>::max()) return bad();
  }
  if (batch.empty() || batch.find('/') != std::string_view::npos || batch.front() == '.')
    return bad();
  return BackupId{std::string(batch), static_cast<std::uint32_t>(n)};
}

fs::path backup_batch_dir(const BackupStore& store, std::string_view batch_id) {
  return store.root / std::string(batch_id);
}

fs::path backup_manifest_path(const BackupStore& store, std::string_view batch_id) {
  return backup_batch_dir(store, batch_id) / "manifest.json";
}

fs::path backup_entry_dir(const BackupStore& store, std::string_view batch_id,
                          std::uint32_t index) {
  return backup_batch_dir(store, batch_id) / std::to_string(index);
}

Expected<Manifest> read_manifest(const BackupStore& store, std::string_view batch_id) {
  auto text = read_allowed(*store.roots, backup_manifest_path(store, batch_id).string());
  if (!text.ok())
    return core_error("backup_missing", "no backup batch " + std::string(batch_id));
  auto manifest = decode_manifest(*text);
  if (!manifest.ok())
    return core_error("backup_missing", "unreadable manifest for " + std::string(batch_id) +
                                            ": " + manifest.error().message);
  return manifest;
}

// The operations below are completed once the guarded file calls are in the tree.
Status write_manifest(const BackupStore&, const Manifest&) {
  return core_error("not_implemented", "write_manifest");
}

Expected<std::string> backup_original(const BackupStore&, std::string_view, std::string_view,
                                      const fs::path&) {
  return core_error("not_implemented", "backup_original");
}

Status complete_backup_entry(const BackupStore&, std::string_view, const fs::path&,
                             std::uint64_t, std::int64_t) {
  return core_error("not_implemented", "complete_backup_entry");
}

Status remove_backup_entry(const BackupStore&, std::string_view) {
  return core_error("not_implemented", "remove_backup_entry");
}

std::vector<std::string> list_batches(const BackupStore&) { return {}; }

}  // namespace qm
